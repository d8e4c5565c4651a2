// The upgrade ladder from stored versions 1 to 68 to version 69. Steps run on
// the handle they are given, inside the opener's exclusive transaction.
#include "storage/app_db_schema_p.h"
#include "storage/schema_sql_p.h"

#include <functional>
#include <map>

namespace quorvell {

namespace sql = schema_sql;

namespace {

using app_db_schema::ensureCol;
using app_db_schema::run;

// Steps 2 to 14, 16 and the column adds of 18 are plain statements: they
// fail when their object already exists.

void step2(SqlDatabase& db)
{
    run(db,
        "CREATE TABLE inbox_seen (msg_id TEXT PRIMARY KEY, seen_at_ms INTEGER NOT NULL);"
        "CREATE INDEX inbox_seen_seen_at_idx ON inbox_seen(seen_at_ms);");
}

void step3(SqlDatabase& db)
{
    run(db,
        "CREATE TABLE attachments (blob_id TEXT PRIMARY KEY, file_key_b64 TEXT NOT NULL, mime TEXT, "
        "plaintext_size_bytes INTEGER NOT NULL, ciphertext_size_bytes INTEGER NOT NULL, "
        "expires_at_ms INTEGER NOT NULL, created_at_ms INTEGER NOT NULL);"
        "CREATE INDEX attachments_expires_idx ON attachments(expires_at_ms);");
}

void step4(SqlDatabase& db)
{
    run(db,
        "CREATE TABLE sessions (peer_device_id TEXT PRIMARY KEY, root_key_b64 TEXT NOT NULL, "
        "send_chain_key_b64 TEXT NOT NULL, recv_chain_key_b64 TEXT NOT NULL, send_count INTEGER NOT NULL, "
        "recv_count INTEGER NOT NULL, created_at_ms INTEGER NOT NULL, updated_at_ms INTEGER NOT NULL);"
        "CREATE INDEX sessions_updated_idx ON sessions(updated_at_ms);");
}

void step5(SqlDatabase& db)
{
    run(db,
        "CREATE TABLE contacts (contact_profile_id TEXT PRIMARY KEY, display_name TEXT, "
        "created_at_ms INTEGER NOT NULL, updated_at_ms INTEGER NOT NULL);"
        "CREATE INDEX contacts_updated_idx ON contacts(updated_at_ms);"
        "CREATE TABLE conversations (convo_id TEXT PRIMARY KEY, kind TEXT NOT NULL, peer_profile_id TEXT, "
        "title TEXT, last_event_at_ms INTEGER NOT NULL, created_at_ms INTEGER NOT NULL, "
        "updated_at_ms INTEGER NOT NULL);"
        "CREATE INDEX conversations_last_event_idx ON conversations(last_event_at_ms);"
        "CREATE TABLE device_profiles (device_id TEXT PRIMARY KEY, profile_id TEXT NOT NULL, "
        "updated_at_ms INTEGER NOT NULL);"
        "CREATE INDEX device_profiles_profile_idx ON device_profiles(profile_id);");
}

void step6(SqlDatabase& db)
{
    run(db,
        "CREATE TABLE requests (contact_profile_id TEXT PRIMARY KEY, status TEXT NOT NULL, "
        "created_at_ms INTEGER NOT NULL, updated_at_ms INTEGER NOT NULL);");
    run(db, sql::kRecentStickers);
    run(db,
        "CREATE TABLE IF NOT EXISTS blocked_profiles (blocked_profile_id TEXT PRIMARY KEY, "
        "created_at_ms INTEGER NOT NULL);");
    run(db, "CREATE INDEX requests_status_updated_idx ON requests(status, updated_at_ms);");
}

void step7(SqlDatabase& db)
{
    run(db,
        "ALTER TABLE events ADD COLUMN local_state TEXT NOT NULL DEFAULT 'received';"
        "CREATE INDEX events_convo_created_state_idx ON events(convo_id, created_at_ms, local_state);"
        "ALTER TABLE outbox ADD COLUMN event_id_ref TEXT;"
        "CREATE INDEX outbox_event_ref_idx ON outbox(event_id_ref);");
}

void step8(SqlDatabase& db)
{
    run(db,
        "ALTER TABLE events ADD COLUMN payload_event_id TEXT;"
        "CREATE INDEX events_payload_id_idx ON events(payload_event_id);");
}

void step9(SqlDatabase& db)
{
    run(db,
        "ALTER TABLE events ADD COLUMN read_at_ms INTEGER;"
        "CREATE INDEX events_convo_read_idx ON events(convo_id, read_at_ms);");
}

void step10(SqlDatabase& db)
{
    run(db,
        "CREATE TABLE contact_devices (contact_profile_id TEXT NOT NULL, device_id TEXT NOT NULL, "
        "identity_key_pub_b64 TEXT NOT NULL, signed_prekey_pub_b64 TEXT NOT NULL, "
        "signed_prekey_sig_b64 TEXT NOT NULL, updated_at_ms INTEGER NOT NULL, verified_at_ms INTEGER, "
        "PRIMARY KEY (contact_profile_id, device_id));"
        "CREATE INDEX contact_devices_profile_idx ON contact_devices(contact_profile_id);");
}

void step11(SqlDatabase& db)
{
    run(db,
        "CREATE TABLE sessions_v3 (peer_device_id TEXT PRIMARY KEY, root_key_b64 TEXT NOT NULL, "
        "dh_self_seed_b64 TEXT NOT NULL, dh_self_pub_b64 TEXT NOT NULL, dh_remote_pub_b64 TEXT, "
        "send_chain_key_b64 TEXT, recv_chain_key_b64 TEXT, ns INTEGER NOT NULL, nr INTEGER NOT NULL, "
        "pn INTEGER NOT NULL, updated_at_ms INTEGER NOT NULL, created_at_ms INTEGER NOT NULL);"
        "CREATE INDEX sessions_v3_updated_idx ON sessions_v3(updated_at_ms);"
        "CREATE TABLE skipped_message_keys (peer_device_id TEXT NOT NULL, dh_pub_b64 TEXT NOT NULL, "
        "msg_num INTEGER NOT NULL, mk_b64 TEXT NOT NULL, created_at_ms INTEGER NOT NULL, "
        "PRIMARY KEY (peer_device_id, dh_pub_b64, msg_num));"
        "CREATE INDEX skipped_message_keys_peer_idx ON skipped_message_keys(peer_device_id);");
}

void step12(SqlDatabase& db)
{
    run(db,
        "ALTER TABLE events ADD COLUMN local_ciphertext_b64 TEXT;"
        "CREATE INDEX events_convo_created_local_idx ON events(convo_id, created_at_ms, local_ciphertext_b64);");
}

void step13(SqlDatabase& db)
{
    run(db,
        "ALTER TABLE conversations ADD COLUMN pinned_at_ms INTEGER;"
        "ALTER TABLE conversations ADD COLUMN muted INTEGER NOT NULL DEFAULT 0;"
        "CREATE INDEX conversations_pinned_idx ON conversations(pinned_at_ms);"
        "CREATE INDEX conversations_muted_idx ON conversations(muted);");
}

void step14(SqlDatabase& db)
{
    run(db,
        "ALTER TABLE conversations ADD COLUMN archived_at_ms INTEGER;"
        "CREATE INDEX conversations_archived_idx ON conversations(archived_at_ms);");
}

void step15(SqlDatabase& db)
{
    run(db, sql::kBlockedProfiles);
}

void step16(SqlDatabase& db)
{
    run(db, "ALTER TABLE contacts ADD COLUMN avatar_path TEXT;");
}

void step17(SqlDatabase& db)
{
    run(db,
        "CREATE TABLE IF NOT EXISTS profile_meta (profile_id TEXT PRIMARY KEY, nickname TEXT, avatar_path TEXT, "
        "bio TEXT, privacy_audience_json TEXT, frame_id TEXT, cover_id TEXT, updated_at_ms INTEGER NOT NULL, "
        "cover_path TEXT, emoji_status TEXT);");
    run(db, sql::kProfileMetaIdx);
}

void step18(SqlDatabase& db)
{
    run(db,
        "ALTER TABLE contacts ADD COLUMN contact_emoji TEXT;"
        "ALTER TABLE conversations ADD COLUMN auto_delete_seconds INTEGER;"
        "CREATE INDEX IF NOT EXISTS conversations_auto_delete_idx ON conversations(auto_delete_seconds);");
}

void step19(SqlDatabase& db)
{
    run(db, sql::kMessageReactions);
}

void step20(SqlDatabase& db)
{
    run(db, sql::kGroupMembers);
}

void step21(SqlDatabase& db)
{
    ensureCol(db, "profile_meta", "last_seen_at_ms", "INTEGER");
}

void step22(SqlDatabase& db)
{
    run(db,
        "CREATE TABLE IF NOT EXISTS group_settings (group_id TEXT PRIMARY KEY, owner_profile_id TEXT NOT NULL, "
        "description TEXT, reactions_mode TEXT NOT NULL DEFAULT 'all', "
        "allow_text INTEGER NOT NULL DEFAULT 1, allow_media INTEGER NOT NULL DEFAULT 1, "
        "allow_add_members INTEGER NOT NULL DEFAULT 1, allow_pin_messages INTEGER NOT NULL DEFAULT 1, "
        "allow_change_group_info INTEGER NOT NULL DEFAULT 1, allow_change_tag INTEGER NOT NULL DEFAULT 0, "
        "join_approval_required INTEGER NOT NULL DEFAULT 0, slow_mode_seconds INTEGER NOT NULL DEFAULT 0, "
        "chat_history_visible INTEGER NOT NULL DEFAULT 0, pinned_message_event_id TEXT, "
        "membership_version INTEGER NOT NULL DEFAULT 0, created_at_ms INTEGER NOT NULL, "
        "updated_at_ms INTEGER NOT NULL);");
    run(db, sql::kGroupSettingsOwnerIdx);
    run(db, sql::kGroupMemberships);
    run(db, sql::kGroupMembershipsIndexes);
    run(db, sql::kGroupAdmins);
    run(db, sql::kGroupInviteLinks);
}

void step23(SqlDatabase& db)
{
    run(db, sql::kPendingNoDeviceSend);
}

void step24(SqlDatabase& db)
{
    ensureCol(db, "outbox", "correlation_id", "TEXT");
    ensureCol(db, "outbox", "payload_event_id", "TEXT");
    ensureCol(db, "outbox", "convo_id", "TEXT");
    ensureCol(db, "outbox", "last_attempt_at_ms", "INTEGER");
    ensureCol(db, "outbox", "last_error_code", "TEXT");
    ensureCol(db, "outbox", "last_error_message_redacted", "TEXT");
    ensureCol(db, "outbox", "server_acked_at_ms", "INTEGER");
    ensureCol(db, "outbox", "device_delivered_at_ms", "INTEGER");
    ensureCol(db, "outbox", "expires_at_ms", "INTEGER");
    ensureCol(db, "outbox", "priority", "INTEGER NOT NULL DEFAULT 0");
    ensureCol(db, "outbox", "transport_hint", "TEXT");
    ensureCol(db, "outbox", "retry_bucket", "TEXT NOT NULL DEFAULT ''");
    ensureCol(db, "outbox", "locked_by_worker", "TEXT");
    ensureCol(db, "outbox", "locked_at_ms", "INTEGER");
    run(db, sql::kMessageAttemptLog);
    run(db, sql::kMessageStateLog);
    run(db, sql::kMessageDiagSnapshot);
    run(db, sql::kDeliveryReceiptsPending);
    run(db,
        "CREATE TABLE IF NOT EXISTS call_journal (call_id TEXT NOT NULL, call_attempt_id TEXT PRIMARY KEY, "
        "convo_id TEXT NOT NULL, peer_profile_id TEXT NOT NULL, direction TEXT NOT NULL, scope TEXT NOT NULL, "
        "media_type TEXT NOT NULL, result TEXT NOT NULL, started_at_ms INTEGER NOT NULL, "
        "connected_at_ms INTEGER, ended_at_ms INTEGER NOT NULL, duration_ms INTEGER NOT NULL DEFAULT 0, "
        "end_reason TEXT, peer_display_name TEXT, peer_avatar_path TEXT, "
        "did_connect INTEGER NOT NULL DEFAULT 0, had_video INTEGER NOT NULL DEFAULT 0, "
        "had_screen_share INTEGER NOT NULL DEFAULT 0, quality_summary_json TEXT, created_local_event_id TEXT, "
        "synced_chat_event_id TEXT, created_at_ms INTEGER NOT NULL, updated_at_ms INTEGER NOT NULL, "
        "failure_code TEXT);"
        "CREATE INDEX IF NOT EXISTS call_journal_convo_ended_idx ON call_journal(convo_id, ended_at_ms DESC);"
        "CREATE INDEX IF NOT EXISTS call_journal_peer_ended_idx ON call_journal(peer_profile_id, ended_at_ms "
        "DESC);");
    run(db,
        "CREATE INDEX IF NOT EXISTS outbox_state_retry_idx ON outbox(state, next_retry_at_ms);"
        "CREATE INDEX IF NOT EXISTS outbox_to_device_state_retry_idx ON outbox(to_device_id, state, "
        "next_retry_at_ms);"
        "CREATE INDEX IF NOT EXISTS outbox_correlation_idx ON outbox(correlation_id);");
}

void step25(SqlDatabase& db)
{
    run(db,
        "CREATE TABLE IF NOT EXISTS call_journal (call_id TEXT NOT NULL, call_attempt_id TEXT PRIMARY KEY, "
        "convo_id TEXT NOT NULL, peer_profile_id TEXT NOT NULL, direction TEXT NOT NULL, scope TEXT NOT NULL, "
        "media_type TEXT NOT NULL, result TEXT NOT NULL, started_at_ms INTEGER NOT NULL, "
        "connected_at_ms INTEGER, ended_at_ms INTEGER NOT NULL, duration_ms INTEGER NOT NULL DEFAULT 0, "
        "end_reason TEXT, peer_display_name TEXT, peer_avatar_path TEXT, "
        "did_connect INTEGER NOT NULL DEFAULT 0, had_video INTEGER NOT NULL DEFAULT 0, "
        "had_screen_share INTEGER NOT NULL DEFAULT 0, quality_summary_json TEXT, created_local_event_id TEXT, "
        "synced_chat_event_id TEXT, created_at_ms INTEGER NOT NULL, updated_at_ms INTEGER NOT NULL);"
        "CREATE INDEX IF NOT EXISTS call_journal_convo_ended_idx ON call_journal(convo_id, ended_at_ms DESC);"
        "CREATE INDEX IF NOT EXISTS call_journal_peer_ended_idx ON call_journal(peer_profile_id, ended_at_ms "
        "DESC);");
}

void step26(SqlDatabase& db)
{
    ensureCol(db, "call_journal", "acknowledged_at_ms", "INTEGER");
    run(db, sql::kCallJournalAckIdx);
}

void step27(SqlDatabase& db)
{
    ensureCol(db, "outbox", "transport_meta_json", "TEXT");
}

void step29(SqlDatabase& db)
{
    ensureCol(db, "events", "scheduled_at_ms", "INTEGER");
}

void step30(SqlDatabase& db)
{
    ensureCol(db, "attachments", "access_token_b64", "TEXT NOT NULL DEFAULT ''");
}

void step31(SqlDatabase& db)
{
    ensureCol(db, "call_journal", "failure_code", "TEXT");
}

void step32(SqlDatabase& db)
{
    ensureCol(db, "group_settings", "state_version", "INTEGER NOT NULL DEFAULT 0");
}

void step33(SqlDatabase& db)
{
    ensureCol(db, "group_settings", "join_approval_required", "INTEGER NOT NULL DEFAULT 0");
    ensureCol(db, "group_settings", "membership_version", "INTEGER NOT NULL DEFAULT 0");
    run(db, sql::kGroupMemberships);
    ensureCol(db, "group_memberships", "role", "TEXT NOT NULL DEFAULT 'member'");
    ensureCol(db, "group_memberships", "tag", "TEXT");
    run(db, sql::kGroupMembershipsIndexes);
}

void step34(SqlDatabase& db)
{
    ensureCol(db, "group_settings", "avatar_path", "TEXT");
    ensureCol(db, "group_settings", "avatar_hash", "TEXT");
}

void step35(SqlDatabase& db)
{
    ensureCol(db, "group_invite_links", "expires_at_ms", "INTEGER");
    ensureCol(db, "group_invite_links", "max_uses", "INTEGER");
    ensureCol(db, "group_invite_links", "use_count", "INTEGER NOT NULL DEFAULT 0");
    ensureCol(db, "group_invite_links", "requires_approval", "INTEGER NOT NULL DEFAULT 0");
    ensureCol(db, "group_invite_links", "allowed_role", "TEXT NOT NULL DEFAULT 'member'");
}

void step36(SqlDatabase& db)
{
    run(db, sql::kRoomMessageReceipts);
}

void step37(SqlDatabase& db)
{
    run(db, sql::kGroupPostingState);
}

void step38(SqlDatabase& db)
{
    ensureCol(db, "group_settings", "pinned_message_event_id", "TEXT");
}

void step39(SqlDatabase& db)
{
    ensureCol(db, "group_memberships", "tag", "TEXT");
}

void step40(SqlDatabase& db)
{
    run(db, sql::kRoomCallSessions);
}

void step41(SqlDatabase& db)
{
    ensureCol(db, "profile_meta", "bio", "TEXT");
    ensureCol(db, "profile_meta", "privacy_audience_json", "TEXT");
}

void step43(SqlDatabase& db)
{
    run(db, sql::kStickerPacks);
    run(db, sql::kStickerPacksIdx);
    run(db, sql::kStickerPackStickers);
    run(db, sql::kStickerPackStickersIdx);
}

void step44(SqlDatabase& db)
{
    ensureCol(db, "contacts", "display_name_is_custom", "INTEGER NOT NULL DEFAULT 0");
    run(db, R"(UPDATE contacts
SET display_name_is_custom = CASE
  WHEN TRIM(COALESCE(display_name, '')) = '' THEN 0
  WHEN updated_at_ms > created_at_ms THEN 1
  ELSE 0
END
WHERE COALESCE(display_name_is_custom, 0) = 0;)");
}

void step45(SqlDatabase& db)
{
    app_db_schema::_createPendingReceiptsSchema(db);
}

void step46(SqlDatabase& db)
{
    ensureCol(db, "conversations", "muted_until_ms", "INTEGER NOT NULL DEFAULT 0");
    ensureCol(db, "conversations", "muted_mentions_only", "INTEGER NOT NULL DEFAULT 0");
}

void step47(SqlDatabase& db)
{
    run(db,
        "CREATE TABLE IF NOT EXISTS inbox_quarantine (msg_id TEXT PRIMARY KEY, sender_device_id TEXT, "
        "ciphertext_b64 TEXT NOT NULL, created_at_ms INTEGER NOT NULL, attempts INTEGER NOT NULL DEFAULT 0, "
        "last_attempt_at_ms INTEGER NOT NULL DEFAULT 0);"
        "CREATE INDEX IF NOT EXISTS inbox_quarantine_sender_idx ON inbox_quarantine(sender_device_id);");
    run(db, sql::kInboxQuarantineCreatedIdx);
}

void step48(SqlDatabase& db)
{
    run(db, sql::kSessionsV3ArchiveBase);
    run(db, sql::kSessionsV3ArchiveIdx);
}

void step49(SqlDatabase& db)
{
    ensureCol(db, "sessions_v3", "initiator_pending_at_ms", "INTEGER NOT NULL DEFAULT 0");
}

void step50(SqlDatabase& db)
{
    run(db, sql::kPendingAcks);
}

void step51(SqlDatabase& db)
{
    ensureCol(db, "profile_meta", "frame_id", "TEXT");
    ensureCol(db, "profile_meta", "cover_id", "TEXT");
}

void step52(SqlDatabase& db)
{
    ensureCol(db, "profile_meta", "cover_path", "TEXT");
}

void step53(SqlDatabase& db)
{
    ensureCol(db, "profile_meta", "emoji_status", "TEXT");
}

void step55(SqlDatabase& db)
{
    run(db, sql::kChatFolders);
}

void step56(SqlDatabase& db)
{
    run(db, sql::kDeferredRoomInbound);
}

void step57(SqlDatabase& db)
{
    ensureCol(db, "outbox", "deliver_at_ms", "INTEGER NOT NULL DEFAULT 0");
}

void step58(SqlDatabase& db)
{
    ensureCol(db, "sessions_v3", "epoch", "INTEGER NOT NULL DEFAULT 0");
}

void step59(SqlDatabase& db)
{
    run(db,
        "CREATE TABLE IF NOT EXISTS room_send_keys (room_id TEXT PRIMARY KEY, epoch INTEGER NOT NULL, "
        "chain_key BLOB NOT NULL, counter INTEGER NOT NULL, created_at_ms INTEGER NOT NULL);"
        "CREATE TABLE IF NOT EXISTS room_recv_keys (room_id TEXT NOT NULL, sender_device_id TEXT NOT NULL, "
        "epoch INTEGER NOT NULL, chain_key BLOB NOT NULL, counter INTEGER NOT NULL, "
        "updated_at_ms INTEGER NOT NULL, PRIMARY KEY (room_id, sender_device_id, epoch));");
    run(db, sql::kRoomSkippedKeys);
    run(db, sql::kRoomKeyDelivery);
    run(db, sql::kRoomMemberSnapshot);
}

void step60(SqlDatabase& db)
{
    ensureCol(db, "room_key_delivery", "confirmed_epoch", "INTEGER NOT NULL DEFAULT -1");
    ensureCol(db, "room_key_delivery", "confirmed_at_ms", "INTEGER NOT NULL DEFAULT 0");
}

void step61(SqlDatabase& db)
{
    ensureCol(db, "sessions_v3", "handshake_base_pub_b64", "TEXT");
    ensureCol(db, "sessions_v3", "pending_prekey_header_json", "TEXT");
    ensureCol(db, "sessions_v3_archive", "handshake_base_pub_b64", "TEXT");
}

void step62(SqlDatabase& db)
{
    run(db, sql::kContactVerification);
    if (db.hasTable(QStringLiteral("contact_devices"))) {
        ensureCol(db, "contact_devices", "approved_at_ms", "INTEGER");
    }
}

void step63(SqlDatabase& db)
{
    run(db, sql::kDeletions);
}

void step64(SqlDatabase& db)
{
    if (db.hasTable(QStringLiteral("contact_verification"))) {
        ensureCol(db, "contact_verification", "account_identity_pub_b64", "TEXT");
        ensureCol(db, "contact_verification", "account_identity_pinned_at_ms", "INTEGER");
    }
}

void step65(SqlDatabase& db)
{
    if (db.hasTable(QStringLiteral("sticker_packs"))) {
        ensureCol(db, "sticker_packs", "share_mode", "TEXT NOT NULL DEFAULT 'sent_only'");
    }
}

void step66(SqlDatabase& db)
{
    if (db.hasTable(QStringLiteral("sticker_pack_stickers"))) {
        ensureCol(db, "sticker_pack_stickers", "blob_id", "TEXT NOT NULL DEFAULT ''");
        ensureCol(db, "sticker_pack_stickers", "blob_file_key_b64", "TEXT NOT NULL DEFAULT ''");
        ensureCol(db, "sticker_pack_stickers", "blob_access_token_b64", "TEXT NOT NULL DEFAULT ''");
        ensureCol(db, "sticker_pack_stickers", "blob_expires_at_ms", "INTEGER");
    }
}

void step67(SqlDatabase& db)
{
    app_db_schema::_createPendingCallSignalsTable(db);
}

// Best effort: any failure ends the step quietly; what it already removed
// stays removed (inside the upgrade transaction).
void step68(SqlDatabase& db, std::optional<int64_t>* dedupeRemoved)
{
    try {
        if (!db.hasTable(QStringLiteral("events"))) {
            return;
        }
        bool hasColumn = false;
        auto st = db.prepare("PRAGMA table_info(events);");
        while (st.step()) {
            if (st.text(1) == QLatin1String("payload_event_id")) {
                hasColumn = true;
            }
        }
        if (!hasColumn) {
            return;
        }
        const int64_t removed = app_db_schema::dedupeEventsByPayload(db);
        if (dedupeRemoved) {
            *dedupeRemoved = removed;
        }
    } catch (const std::exception&) {
    }
}

void step69(SqlDatabase& db)
{
    const std::pair<const char*, const char*> columns[]
        = {{"conversations", "disappear_seconds"}, {"events", "disappear_seconds"}, {"events", "expires_at_ms"}};
    for (const auto& [table, column] : columns) {
        try {
            if (db.hasTable(QLatin1String(table))) {
                ensureCol(db, table, column, "INTEGER");
            }
        } catch (const std::exception&) {
        }
    }
    try {
        run(db, sql::kDisappearedEvents);
        run(db, sql::kDisappearedEventsIdx);
    } catch (const std::exception&) {
    }
    try {
        if (db.hasTable(QStringLiteral("events"))) {
            run(db, sql::kEventsExpiresIdx);
            run(db,
                "UPDATE events SET expires_at_ms = read_at_ms + disappear_seconds * 1000 "
                "WHERE expires_at_ms IS NULL AND disappear_seconds IS NOT NULL AND disappear_seconds > 0 "
                "AND read_at_ms IS NOT NULL AND read_at_ms > 0");
        }
    } catch (const std::exception&) {
    }
}

} // namespace

int64_t app_db_schema::dedupeEventsByPayload(SqlDatabase& db)
{
    struct Group {
        QString convoId;
        QString payloadEventId;
        QString type;
        int64_t keepRowid;
        std::optional<int64_t> maxRead;
    };
    std::vector<Group> groups;
    {
        auto st = db.prepare("SELECT convo_id, payload_event_id, type, MIN(rowid) AS keep_rowid, "
                             "MAX(read_at_ms) AS max_read FROM events "
                             "WHERE payload_event_id IS NOT NULL AND payload_event_id <> '' "
                             "GROUP BY convo_id, payload_event_id, type HAVING COUNT(*) > 1;");
        while (st.step()) {
            groups.push_back({st.text(0), st.text(1), st.text(2), st.int64(3), st.optInt64(4)});
        }
    }
    int64_t total = 0;
    for (const auto& g : groups) {
        if (g.maxRead) {
            db.exec(
                "UPDATE events SET read_at_ms = ? WHERE rowid = ? AND read_at_ms IS NULL;", *g.maxRead, g.keepRowid);
        }
        total += db.exec("DELETE FROM events WHERE convo_id = ? AND payload_event_id = ? AND type = ? AND rowid <> ?;",
            g.convoId, g.payloadEventId, g.type, g.keepRowid);
    }
    return total;
}

void app_db_schema::runUpgradeLadder(SqlDatabase& db, int oldVersion, std::optional<int64_t>* dedupeRemoved)
{
    using Step = std::function<void(SqlDatabase&)>;
    const std::map<int, Step> steps = {
        {2, step2},
        {3, step3},
        {4, step4},
        {5, step5},
        {6, step6},
        {7, step7},
        {8, step8},
        {9, step9},
        {10, step10},
        {11, step11},
        {12, step12},
        {13, step13},
        {14, step14},
        {15, step15},
        {16, step16},
        {17, step17},
        {18, step18},
        {19, step19},
        {20, step20},
        {21, step21},
        {22, step22},
        {23, step23},
        {24, step24},
        {25, step25},
        {26, step26},
        {27, step27},
        {29, step29},
        {30, step30},
        {31, step31},
        {32, step32},
        {33, step33},
        {34, step34},
        {35, step35},
        {36, step36},
        {37, step37},
        {38, step38},
        {39, step39},
        {40, step40},
        {41, step41},
        {43, step43},
        {44, step44},
        {45, step45},
        {46, step46},
        {47, step47},
        {48, step48},
        {49, step49},
        {50, step50},
        {51, step51},
        {52, step52},
        {53, step53},
        {55, step55},
        {56, step56},
        {57, step57},
        {58, step58},
        {59, step59},
        {60, step60},
        {61, step61},
        {62, step62},
        {63, step63},
        {64, step64},
        {65, step65},
        {66, step66},
        {67, step67},
        {68, [dedupeRemoved](SqlDatabase& d) { step68(d, dedupeRemoved); }},
        {69, step69},
    };
    // Not strictly ascending: every step runs after the steps that make its
    // tables, and the expiry backfill (69) runs before de-duplication (68).
    std::vector<int> order;
    for (int n = 2; n <= 21; ++n) {
        order.push_back(n);
    }
    order.push_back(41);
    for (int n = 51; n <= 57; ++n) {
        order.push_back(n);
    }
    for (int n = 22; n <= 27; ++n) {
        order.push_back(n);
    }
    for (int n = 29; n <= 40; ++n) {
        order.push_back(n);
    }
    for (int n = 43; n <= 49; ++n) {
        order.push_back(n);
    }
    for (int n : {58, 59, 50, 60, 61, 63, 62, 69, 68, 67, 66, 65, 64}) {
        order.push_back(n);
    }
    for (int n : order) {
        auto it = steps.find(n);
        if (it != steps.end() && oldVersion < n) {
            it->second(db);
        }
    }
}

} // namespace quorvell
