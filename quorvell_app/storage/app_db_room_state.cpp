// Room posting state, topics, deferred inbound items, group-call snapshots
// and the deletion of a room's local data.
#include "storage/app_db_rooms.h"

#include "storage/app_db_sql_p.h"

namespace quorvell {

using namespace app_db_sql;

namespace {

constexpr const char* kPostingPut
    = "INSERT OR REPLACE INTO group_posting_state(group_id, profile_id, last_admitted_at_ms, next_allowed_at_ms, "
      "updated_at_ms) VALUES(?, ?, ?, ?, ?);";
constexpr const char* kPostingNext
    = "SELECT next_allowed_at_ms FROM group_posting_state WHERE group_id = ? AND profile_id = ? LIMIT 1;";
constexpr const char* kLatestOwnPost
    = "SELECT created_at_ms FROM events WHERE convo_id = ? AND sender_device_id = ? AND event_id LIKE ? AND type IN "
      "(?, ?) ORDER BY created_at_ms DESC, rowid DESC LIMIT 1";
constexpr const char* kTopicsGet = "SELECT topics_json, synced_at_ms FROM room_topics WHERE room_id = ? LIMIT 1;";
constexpr const char* kTopicsPut
    = "INSERT OR REPLACE INTO room_topics(room_id, topics_json, synced_at_ms) VALUES(?, ?, ?);";
constexpr const char* kDeferredPut
    = "INSERT OR IGNORE INTO deferred_room_inbound(synthetic_event_id, group_id, sender_profile_id, sender_device_id, "
      "command_text, msg_id, ciphertext_b64, created_at_ms) VALUES(?, ?, ?, ?, ?, ?, ?, ?);";
constexpr const char* kDeferredDelete = "DELETE FROM deferred_room_inbound WHERE synthetic_event_id = ?;";
constexpr const char* kDeferredForGroup = "SELECT * FROM deferred_room_inbound WHERE group_id = ? "
                                          "ORDER BY created_at_ms ASC, synthetic_event_id ASC;";
constexpr const char* kDeferredGroups = "SELECT DISTINCT group_id FROM deferred_room_inbound;";
constexpr const char* kDeferredPrune = "DELETE FROM deferred_room_inbound WHERE created_at_ms <= ?;";
constexpr const char* kCallParticipantsDelete = "DELETE FROM room_call_participants WHERE group_id = ?;";
constexpr const char* kCallSessionDelete = "DELETE FROM room_call_sessions WHERE group_id = ?;";
constexpr const char* kCallSessionPut
    = "INSERT OR REPLACE INTO room_call_sessions(group_id, call_id, state, media_type, created_by_profile_id, "
      "created_by_device_id, state_version, started_at_ms, updated_at_ms, ended_at_ms, expires_at_ms) "
      "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";
constexpr const char* kCallParticipantPut
    = "INSERT OR REPLACE INTO room_call_participants(group_id, call_id, profile_id, device_id, join_state, "
      "supports_video, supports_screen_share, muted, deafened, video_enabled, screen_share_enabled, speaking, "
      "joined_at_ms, left_at_ms, updated_at_ms) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";
constexpr const char* kCallSessionGet = "SELECT * FROM room_call_sessions WHERE group_id = ? LIMIT 1;";
constexpr const char* kCallParticipantsGet = "SELECT * FROM room_call_participants WHERE group_id = ? AND call_id = ? "
                                             "ORDER BY joined_at_ms ASC, profile_id ASC, device_id ASC;";
constexpr const char* kCallActive = "SELECT group_id FROM room_call_sessions WHERE state = ? AND ended_at_ms IS NULL "
                                    "ORDER BY updated_at_ms DESC, group_id ASC;";
// The order of the room's deletion: outbox rows and reactions of its events
// before the events; the room tables; then the conversation.
constexpr const char* kDeleteRoom[] = {
    "DELETE FROM outbox WHERE event_id_ref IN (SELECT event_id FROM events WHERE convo_id = ?)",
    "DELETE FROM message_reactions WHERE convo_id = ?",
    "DELETE FROM group_members WHERE group_id = ?",
    "DELETE FROM events WHERE convo_id = ?",
    "DELETE FROM group_admins WHERE group_id = ?",
    "DELETE FROM group_memberships WHERE group_id = ?",
    "DELETE FROM group_invite_links WHERE group_id = ?",
    "DELETE FROM room_call_participants WHERE group_id = ?",
    "DELETE FROM room_call_sessions WHERE group_id = ?",
    "DELETE FROM group_settings WHERE group_id = ?",
    "DELETE FROM conversations WHERE convo_id = ?",
};

QString trimmedOr(const QString& v, const char* fallback)
{
    const QString t = v.trimmed();
    return t.isEmpty() ? QString::fromUtf8(fallback) : t;
}

} // namespace

QCoro::Task<void> AppDbRooms::groupPostingStateUpsert(QString groupId, QString profileId,
    std::optional<int64_t> lastAdmittedAtMs, std::optional<int64_t> nextAllowedAtMs, int64_t updatedAtMs)
{
    const QString group = groupId.trimmed();
    const QString profile = profileId.trimmed();
    if (group.isEmpty() || profile.isEmpty()) {
        co_return;
    }
    auto put = run("group_posting_state_upsert",
        [=](SqlDatabase& db) { db.exec(kPostingPut, group, profile, lastAdmittedAtMs, nextAllowedAtMs, updatedAtMs); });
    co_await std::move(put);
}

QCoro::Task<std::optional<int64_t>> AppDbRooms::groupPostingStateNextAllowedAtMs(QString groupId, QString profileId)
{
    const QString group = groupId.trimmed();
    const QString profile = profileId.trimmed();
    if (group.isEmpty() || profile.isEmpty()) {
        co_return std::nullopt;
    }
    auto next = run("group_posting_state_next",
        [group, profile](SqlDatabase& db) { return db.queryInt(kPostingNext, group, profile); });
    co_return co_await std::move(next);
}

QCoro::Task<std::optional<int64_t>> AppDbRooms::groupLatestOwnPostAtMs(QString roomConvoId, QString thisDeviceId)
{
    return run("group_latest_own_post", [roomConvoId, thisDeviceId](SqlDatabase& db) {
        return db.queryInt(kLatestOwnPost, roomConvoId, thisDeviceId, QStringLiteral("local:%"), QStringLiteral("msg"),
            QStringLiteral("att"));
    });
}

QCoro::Task<std::optional<RoomTopics>> AppDbRooms::roomTopicsGet(QString roomId)
{
    const auto alive = guard(); // this area may go while we wait
    const QString room = roomId.trimmed();
    if (room.isEmpty()) {
        co_return std::nullopt;
    }
    co_await ensureRoomTopics();
    if (!alive) {
        co_return std::nullopt;
    }
    auto topics = run("room_topics_get", [room](SqlDatabase& db) -> std::optional<RoomTopics> {
        const auto row = queryRow(db, QLatin1String(kTopicsGet), room);
        if (!row) {
            return std::nullopt;
        }
        return RoomTopics{row->integer(u"synced_at_ms"), row->text(u"topics_json")};
    });
    co_return co_await std::move(topics);
}

QCoro::Task<void> AppDbRooms::roomTopicsSet(QString roomId, int64_t syncedAtMs, QString topicsJson)
{
    const auto alive = guard(); // this area may go while we wait
    const QString room = roomId.trimmed();
    if (room.isEmpty()) {
        co_return;
    }
    co_await ensureRoomTopics();
    if (!alive) {
        co_return;
    }
    auto set = run("room_topics_set", [room, syncedAtMs, topicsJson](SqlDatabase& db) {
        const auto stored = queryRow(db, QLatin1String(kTopicsGet), room);
        if (stored && syncedAtMs < stored->integer(u"synced_at_ms")) {
            return;
        }
        db.exec(kTopicsPut, room, topicsJson, syncedAtMs);
    });
    co_await std::move(set);
}

QCoro::Task<void> AppDbRooms::deferredRoomInboundUpsert(DeferredRoomInbound item)
{
    return run("deferred_room_inbound_upsert", [i = std::move(item)](SqlDatabase& db) {
        const QString device = i.senderDeviceId.value_or(QString()).trimmed();
        const QString msgId = i.msgId.trimmed();
        // The column is NOT NULL: a ciphertext item without a command keeps
        // an empty command text.
        db.exec(kDeferredPut, i.syntheticEventId, i.groupId, i.senderProfileId,
            device.isEmpty() ? std::nullopt : std::optional<QString>(device), i.commandText.value_or(QString()),
            msgId.isEmpty() ? std::nullopt : std::optional<QString>(msgId), i.ciphertextB64, i.createdAtMs);
    });
}

QCoro::Task<void> AppDbRooms::deferredRoomInboundDelete(QString syntheticEventId)
{
    return run("deferred_room_inbound_delete",
        [syntheticEventId](SqlDatabase& db) { db.exec(kDeferredDelete, syntheticEventId); });
}

QCoro::Task<DbRows> AppDbRooms::deferredRoomInboundListForGroup(QString groupId)
{
    const QString group = groupId.trimmed();
    if (group.isEmpty()) {
        co_return DbRows{};
    }
    auto rows = run("deferred_room_inbound_list",
        [group](SqlDatabase& db) { return queryRows(db, QLatin1String(kDeferredForGroup), group); });
    co_return co_await std::move(rows);
}

QCoro::Task<QStringList> AppDbRooms::deferredRoomInboundGroupIds()
{
    return run("deferred_room_inbound_groups", [](SqlDatabase& db) {
        auto st = db.prepare(kDeferredGroups);
        return trimmedUnique(trimmedNonEmptyColumn(st));
    });
}

QCoro::Task<int64_t> AppDbRooms::deferredRoomInboundPrune(int64_t cutoffMs)
{
    return run(
        "deferred_room_inbound_prune", [cutoffMs](SqlDatabase& db) { return db.exec(kDeferredPrune, cutoffMs); });
}

QCoro::Task<void> AppDbRooms::roomCallSnapshotReplace(RoomCallSnapshot snapshot)
{
    const QString group = snapshot.groupId.trimmed();
    const QString call = snapshot.callId.trimmed();
    if (group.isEmpty()) {
        co_return;
    }
    if (call.isEmpty()) {
        co_await roomCallSnapshotDelete(group);
        co_return;
    }
    std::vector<RoomCallParticipant> participants;
    QHash<QString, size_t> position;
    for (auto p : snapshot.participants) {
        p.profileId = p.profileId.trimmed();
        p.deviceId = p.deviceId.trimmed();
        if (p.profileId.isEmpty() || p.deviceId.isEmpty()) {
            continue;
        }
        p.joinState = trimmedOr(p.joinState, "joined");
        p.joinedAtMs = std::max<int64_t>(0, p.joinedAtMs);
        p.updatedAtMs = std::max<int64_t>(0, p.updatedAtMs);
        const QString key = p.profileId + QLatin1Char('|') + p.deviceId;
        if (const auto it = position.constFind(key); it != position.cend()) {
            participants[*it] = std::move(p);
        } else {
            position.insert(key, participants.size());
            participants.push_back(std::move(p));
        }
    }
    snapshot.participants.clear();
    auto replace = transact("room_call_snapshot_replace",
        [group, call, s = std::move(snapshot), participants = std::move(participants)](Txn& txn) {
            auto& db = txn.db();
            db.exec(kCallParticipantsDelete, group);
            db.exec(kCallSessionDelete, group);
            const auto nonNegative = [](int64_t v) { return std::max<int64_t>(0, v); };
            auto st = db.prepare(kCallSessionPut);
            st.bindAll(group, call, trimmedOr(s.state, "active"), trimmedOr(s.mediaType, "audio"),
                s.createdByProfileId.trimmed(), s.createdByDeviceId.trimmed(), nonNegative(s.stateVersion),
                nonNegative(s.startedAtMs), nonNegative(s.updatedAtMs), s.endedAtMs, nonNegative(s.expiresAtMs));
            st.run();
            for (const auto& p : participants) {
                auto pst = db.prepare(kCallParticipantPut);
                pst.bindAll(group, call, p.profileId, p.deviceId, p.joinState, p.supportsVideo, p.supportsScreenShare,
                    p.muted, p.deafened, p.videoEnabled, p.screenShareEnabled, p.speaking, p.joinedAtMs, p.leftAtMs,
                    p.updatedAtMs);
                pst.run();
            }
        });
    co_await std::move(replace);
}

QCoro::Task<std::optional<RoomCallSnapshot>> AppDbRooms::roomCallSnapshotGet(QString groupId)
{
    const QString group = groupId.trimmed();
    if (group.isEmpty()) {
        co_return std::nullopt;
    }
    auto get = run("room_call_snapshot_get", [group](SqlDatabase& db) -> std::optional<RoomCallSnapshot> {
        const auto row = queryRow(db, QLatin1String(kCallSessionGet), group);
        if (!row) {
            return std::nullopt;
        }
        RoomCallSnapshot s;
        s.groupId = group;
        s.callId = row->text(u"call_id").trimmed();
        s.state = trimmedOr(row->text(u"state"), "active");
        s.mediaType = trimmedOr(row->text(u"media_type"), "audio");
        s.createdByProfileId = row->text(u"created_by_profile_id").trimmed();
        s.createdByDeviceId = row->text(u"created_by_device_id").trimmed();
        s.stateVersion = row->integer(u"state_version");
        s.startedAtMs = row->integer(u"started_at_ms");
        s.updatedAtMs = row->integer(u"updated_at_ms");
        s.expiresAtMs = row->integer(u"expires_at_ms");
        s.endedAtMs = row->optInt(u"ended_at_ms");
        if (!s.callId.isEmpty()) {
            for (const auto& p : queryRows(db, QLatin1String(kCallParticipantsGet), group, s.callId)) {
                RoomCallParticipant r;
                r.profileId = p.text(u"profile_id").trimmed();
                r.deviceId = p.text(u"device_id").trimmed();
                if (r.profileId.isEmpty() || r.deviceId.isEmpty()) {
                    continue;
                }
                r.joinState = trimmedOr(p.text(u"join_state"), "joined");
                r.supportsVideo = p.integer(u"supports_video") != 0;
                r.supportsScreenShare = p.integer(u"supports_screen_share") != 0;
                r.muted = p.integer(u"muted") != 0;
                r.deafened = p.integer(u"deafened") != 0;
                r.videoEnabled = p.integer(u"video_enabled") != 0;
                r.screenShareEnabled = p.integer(u"screen_share_enabled") != 0;
                r.speaking = p.integer(u"speaking") != 0;
                r.joinedAtMs = p.integer(u"joined_at_ms");
                r.updatedAtMs = p.integer(u"updated_at_ms");
                r.leftAtMs = p.optInt(u"left_at_ms");
                s.participants.push_back(std::move(r));
            }
        }
        return s;
    });
    co_return co_await std::move(get);
}

QCoro::Task<void> AppDbRooms::roomCallSnapshotDelete(QString groupId)
{
    const QString group = groupId.trimmed();
    if (group.isEmpty()) {
        co_return;
    }
    auto del = transact("room_call_snapshot_delete", [group](Txn& txn) {
        txn.db().exec(kCallParticipantsDelete, group);
        txn.db().exec(kCallSessionDelete, group);
    });
    co_await std::move(del);
}

QCoro::Task<QStringList> AppDbRooms::roomCallActiveGroupIdsList()
{
    return run("room_call_active_groups", [](SqlDatabase& db) {
        auto st = db.prepare(kCallActive);
        st.bindAll(QStringLiteral("active"));
        return trimmedNonEmptyColumn(st);
    });
}

QCoro::Task<void> AppDbRooms::deleteRoomLocalData(QString roomConvoId)
{
    const QString room = roomConvoId.trimmed();
    if (room.isEmpty()) {
        co_return;
    }
    auto del = transact("delete_room_local_data", [room](Txn& txn) {
        for (const char* sql : kDeleteRoom) {
            txn.db().exec(sql, room);
        }
    });
    co_await std::move(del);
}

} // namespace quorvell
