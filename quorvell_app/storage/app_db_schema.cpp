// Schema creation at version 69 and the repair that runs on every new
// physical connection.
#include "storage/app_db_schema_p.h"
#include "storage/schema_sql_p.h"

#include <QSet>

namespace quorvell {

namespace sql = schema_sql;

namespace {

using app_db_schema::run;

// Runs fn and ignores any failure: for the repair steps that must never fail
// the open.
template <class F> void ignoringFailure(F fn)
{
    try {
        fn();
    } catch (const std::exception&) {
    }
}

using app_db_schema::ensureCol;

void heal(SqlDatabase& db, const char* table, const char* column, const char* type)
{
    app_db_schema::healColumn(db, QLatin1String(table), QLatin1String(column),
        QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 %3")
            .arg(QLatin1String(table), QLatin1String(column), QLatin1String(type)));
}

} // namespace

void app_db_schema::_ensureColumnExists(
    SqlDatabase& db, const QString& alterSql, const QString& column, const QString& table)
{
    const QStringList cols = db.tableColumnsLower(table);
    if (cols.contains(column.toLower())) {
        return;
    }
    db.execScript(alterSql.toStdString());
}

void app_db_schema::healColumn(SqlDatabase& db, const QString& table, const QString& column, const QString& alterSql)
{
    ignoringFailure([&] { _ensureColumnExists(db, alterSql, column, table); });
}

bool app_db_schema::_pendingReceiptsIndexesPresent(SqlDatabase& db)
{
    try {
        auto st = db.prepare("PRAGMA index_list('pending_receipts');");
        QSet<QString> names;
        const int nameCol = [&] {
            for (int i = 0; i < st.columnCount(); ++i) {
                if (st.columnName(i) == QLatin1String("name")) {
                    return i;
                }
            }
            return -1;
        }();
        while (st.step()) {
            names.insert(nameCol >= 0 && !st.isNull(nameCol) ? st.text(nameCol).toLower() : QString());
        }
        return names.contains(QStringLiteral("pending_receipts_updated_idx"))
            && names.contains(QStringLiteral("pending_receipts_profile_idx"));
    } catch (const std::exception&) {
        return true;
    }
}

void app_db_schema::_createPendingReceiptsSchema(SqlDatabase& db)
{
    run(db, sql::kPendingReceipts);
    if (_pendingReceiptsIndexesPresent(db)) {
        return;
    }
    // Rebuild the table with its indexes. Queued receipts are carried over:
    // they are owed to peers, and dropping them would silently lose them.
    run(db,
        "DROP TABLE IF EXISTS temp.pending_receipts_carry;"
        "CREATE TEMP TABLE pending_receipts_carry AS SELECT peer_device_id, payload_event_id, peer_profile_id, "
        "convo_id, status, created_at_ms, updated_at_ms FROM main.pending_receipts;");
    run(db, "DROP TABLE IF EXISTS pending_receipts;");
    run(db, sql::kPendingReceipts);
    run(db,
        "INSERT OR IGNORE INTO main.pending_receipts(peer_device_id, payload_event_id, peer_profile_id, convo_id, "
        "status, created_at_ms, updated_at_ms) SELECT peer_device_id, payload_event_id, peer_profile_id, "
        "convo_id, status, created_at_ms, updated_at_ms FROM temp.pending_receipts_carry;"
        "DROP TABLE temp.pending_receipts_carry;");
}

void app_db_schema::_createPendingCallSignalsTable(SqlDatabase& db)
{
    run(db, sql::kPendingCallSignals);
}

void app_db_schema::_createSchema(SqlDatabase& db)
{
    // Conversations and timeline.
    run(db, sql::kConversations);
    run(db, sql::kConversationsIndexes);
    run(db, sql::kEvents);
    run(db, sql::kEventsIndexes);
    run(db, sql::kEventsExpiresIdx);
    run(db, sql::kMessageReactions);
    run(db, sql::kDisappearedEvents);
    run(db, sql::kDisappearedEventsIdx);
    run(db, sql::kDeletions);
    run(db, sql::kChatFolders);
    // Delivery and inbox.
    run(db, sql::kOutbox);
    run(db, sql::kOutboxLockedIdx);
    run(db, sql::kOutboxDueIdx);
    run(db, sql::kPendingNoDeviceSend);
    run(db, sql::kMessageAttemptLog);
    run(db, sql::kMessageStateLog);
    run(db, sql::kMessageDiagSnapshot);
    run(db, sql::kInboxSeen);
    run(db, sql::kInboxQuarantine);
    run(db, sql::kInboxQuarantineCreatedIdx);
    run(db, sql::kPendingAcks);
    _createPendingReceiptsSchema(db);
    run(db, sql::kDeliveryReceiptsPending);
    _createPendingCallSignalsTable(db);
    // Ratchet sessions.
    run(db, sql::kSessionsV3);
    run(db, sql::kSessionsV3Archive);
    run(db, sql::kSessionsV3ArchiveIdx);
    run(db, sql::kSkippedMessageKeys);
    run(db, sql::kSessions);
    // Rooms.
    run(db, sql::kGroupSettings);
    run(db, sql::kGroupSettingsOwnerIdx);
    run(db, sql::kGroupMembers);
    run(db, sql::kGroupAdmins);
    run(db, sql::kGroupMemberships);
    run(db, sql::kGroupInviteLinks);
    run(db, sql::kGroupPostingState);
    run(db, sql::kRoomCallSessions);
    run(db, sql::kRoomMessageReceipts);
    run(db, sql::kRoomSendKeys);
    run(db, sql::kRoomRecvKeys);
    run(db, sql::kRoomSkippedKeys);
    run(db, sql::kRoomKeyDelivery);
    run(db, sql::kRoomMemberSnapshot);
    // Contacts and profiles.
    run(db, sql::kContacts);
    run(db, sql::kContactDevices);
    run(db, sql::kContactVerification);
    run(db, sql::kProfileMeta);
    run(db, sql::kProfileMetaIdx);
    run(db, sql::kRequests);
    run(db, sql::kBlockedProfiles);
    run(db, sql::kDeviceProfiles);
    // Stickers, attachments, calls.
    run(db, sql::kStickerPacks);
    run(db, sql::kStickerPackStickers);
    run(db, sql::kRecentStickers);
    run(db, sql::kAttachments);
    run(db, sql::kCallJournal);
    run(db, sql::kCallJournalAckIdx);
}

void app_db_schema::_repairOnOpen(SqlDatabase& db)
{
    _ensureCriticalTables(db);
    // Each column routine is wrapped as a whole: its first failure ends that
    // routine only.
    ignoringFailure([&] { _ensureProfileMetaColumns(db); });
    ignoringFailure([&] { _ensureGroupSettingsCosmeticColumns(db); });
    ignoringFailure([&] { _ensureInboxQuarantineColumns(db); });
    ignoringFailure([&] { _ensureRoomKeySigningColumns(db); });
    ignoringFailure([&] {
        run(db, sql::kOutboxLockedIdx);
        run(db, sql::kOutboxDueIdx);
    });
}

void app_db_schema::_ensureCriticalTables(SqlDatabase& db)
{
    // 1-3
    _createPendingCallSignalsTable(db);
    run(db, sql::kPendingUploadsAndOfficial);
    run(db, sql::kRoomOutboundTables);
    // 4-5
    run(db, sql::kEvents);
    ensureCol(db, "events", "scheduled_at_ms", "INTEGER");
    // 6-9: never fail the open.
    heal(db, "events", "disappear_seconds", "INTEGER");
    heal(db, "events", "expires_at_ms", "INTEGER");
    heal(db, "conversations", "disappear_seconds", "INTEGER");
    ignoringFailure([&] { run(db, sql::kEventsExpiresIdx); });
    ignoringFailure([&] {
        run(db, sql::kDisappearedEvents);
        run(db, sql::kDisappearedEventsIdx);
    });
    heal(db, "sessions_v3", "handshake_base_pub_b64", "TEXT");
    heal(db, "sessions_v3", "pending_prekey_header_json", "TEXT");
    // 10-14
    run(db, sql::kContactVerification);
    heal(db, "contact_devices", "approved_at_ms", "INTEGER");
    heal(db, "sticker_pack_stickers", "blob_id", "TEXT NOT NULL DEFAULT ''");
    heal(db, "sticker_pack_stickers", "blob_file_key_b64", "TEXT NOT NULL DEFAULT ''");
    heal(db, "sticker_pack_stickers", "blob_access_token_b64", "TEXT NOT NULL DEFAULT ''");
    heal(db, "sticker_pack_stickers", "blob_expires_at_ms", "INTEGER");
    heal(db, "sticker_packs", "share_mode", "TEXT NOT NULL DEFAULT 'sent_only'");
    heal(db, "contact_verification", "account_identity_pub_b64", "TEXT");
    heal(db, "contact_verification", "account_identity_pinned_at_ms", "INTEGER");
    // 15-16
    run(db, sql::kInboxQuarantine);
    run(db, sql::kInboundJournal);
    run(db, sql::kSessionsV3ArchiveBase);
    run(db, sql::kSessionsV3ArchiveIdx);
    heal(db, "sessions_v3_archive", "handshake_base_pub_b64", "TEXT");
    // 17-18
    run(db, sql::kPendingAcks);
    run(db, sql::kProfileMetaRepair);
    run(db, sql::kProfileMetaIdx);
    ensureCol(db, "profile_meta", "last_seen_at_ms", "INTEGER");
    ensureCol(db, "profile_meta", "bio", "TEXT");
    ensureCol(db, "profile_meta", "privacy_audience_json", "TEXT");
    ensureCol(db, "profile_meta", "frame_id", "TEXT");
    ensureCol(db, "profile_meta", "cover_id", "TEXT");
    // 19-21
    run(db, sql::kBlockedProfiles);
    run(db, sql::kMessageReactions);
    run(db, sql::kRecentStickers);
    run(db, sql::kStickerPacks);
    run(db, sql::kStickerPacksIdx);
    run(db, sql::kStickerPackStickers);
    run(db, sql::kStickerPackStickersIdx);
    run(db, sql::kGroupMembers);
    // 22-24
    run(db, sql::kGroupSettingsRepair);
    ensureCol(db, "group_settings", "avatar_path", "TEXT");
    ensureCol(db, "group_settings", "avatar_hash", "TEXT");
    ensureCol(db, "group_settings", "join_approval_required", "INTEGER NOT NULL DEFAULT 0");
    ensureCol(db, "group_settings", "state_version", "INTEGER NOT NULL DEFAULT 0");
    ensureCol(db, "group_settings", "membership_version", "INTEGER NOT NULL DEFAULT 0");
    ensureCol(db, "group_settings", "pinned_message_event_id", "TEXT");
    ensureCol(db, "group_settings", "cover_id", "TEXT");
    ensureCol(db, "group_settings", "frame_id", "TEXT");
    ensureCol(db, "group_settings", "name_emoji", "TEXT");
    ensureCol(db, "group_settings", "parent_room_id", "TEXT");
    ensureCol(db, "group_settings", "room_kind", "TEXT NOT NULL DEFAULT 'room'");
    ensureCol(db, "group_settings", "allow_members_create_topics", "INTEGER NOT NULL DEFAULT 0");
    run(db, sql::kGroupSettingsParentIdx);
    run(db, sql::kGroupMemberships);
    ensureCol(db, "group_memberships", "role", "TEXT NOT NULL DEFAULT 'member'");
    ensureCol(db, "group_memberships", "tag", "TEXT");
    run(db, sql::kGroupMembershipsIndexes);
    run(db, sql::kGroupSettingsOwnerIdx);
    // 25-30
    run(db, sql::kGroupAdmins);
    run(db, sql::kGroupInviteLinks);
    run(db, sql::kPendingNoDeviceSend);
    run(db, sql::kDeferredRoomInbound);
    run(db, sql::kGroupPostingState);
    run(db, sql::kRoomCallSessions);
    run(db, sql::kChatFolders);
    run(db, sql::kDeferredRoomInbound);
}

void app_db_schema::_ensureProfileMetaColumns(SqlDatabase& db)
{
    ensureCol(db, "profile_meta", "frame_id", "TEXT");
    ensureCol(db, "profile_meta", "cover_id", "TEXT");
    ensureCol(db, "profile_meta", "cover_path", "TEXT");
    ensureCol(db, "profile_meta", "emoji_status", "TEXT");
    ensureCol(db, "profile_meta", "last_seen_at_ms", "INTEGER");
    ensureCol(db, "profile_meta", "bio", "TEXT");
    ensureCol(db, "profile_meta", "privacy_audience_json", "TEXT");
}

void app_db_schema::_ensureGroupSettingsCosmeticColumns(SqlDatabase& db)
{
    ensureCol(db, "group_settings", "cover_id", "TEXT");
    ensureCol(db, "group_settings", "frame_id", "TEXT");
    ensureCol(db, "group_settings", "name_emoji", "TEXT");
    ensureCol(db, "group_settings", "parent_room_id", "TEXT");
    ensureCol(db, "group_settings", "room_kind", "TEXT NOT NULL DEFAULT 'room'");
    ensureCol(db, "group_settings", "allow_members_create_topics", "INTEGER NOT NULL DEFAULT 0");
    run(db, sql::kGroupSettingsParentIdx);
}

void app_db_schema::_ensureInboxQuarantineColumns(SqlDatabase& db)
{
    ensureCol(db, "inbox_quarantine", "nacked_at_ms", "INTEGER NOT NULL DEFAULT 0");
    ensureCol(db, "inbox_quarantine", "attested_from_device_id", "TEXT");
}

void app_db_schema::_ensureRoomKeySigningColumns(SqlDatabase& db)
{
    ensureCol(db, "room_send_keys", "signing_seed", "BLOB");
    ensureCol(db, "room_recv_keys", "signing_pub", "BLOB");
    ensureCol(db, "room_key_delivery", "raw_epoch", "INTEGER NOT NULL DEFAULT -1");
}

} // namespace quorvell
