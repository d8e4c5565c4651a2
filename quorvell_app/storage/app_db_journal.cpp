// Call journal, official feed and notices, desktop notes and the attachment
// signature.
#include "storage/app_db_journal.h"

#include "core/json.h"
#include "storage/app_db_sql_p.h"

#include <nlohmann/json.hpp>

namespace quorvell {

using namespace app_db_sql;

namespace {

constexpr const char* kCallJournalAll = "SELECT * FROM call_journal ORDER BY ended_at_ms DESC LIMIT ?;";
constexpr const char* kCallJournalConvo
    = "SELECT * FROM call_journal WHERE convo_id = ? ORDER BY ended_at_ms DESC LIMIT ?;";
constexpr const char* kCallJournalGet = "SELECT * FROM call_journal WHERE call_attempt_id = ? LIMIT 1;";
constexpr const char* kCallJournalKept
    = "SELECT created_at_ms, acknowledged_at_ms FROM call_journal WHERE call_attempt_id = ? LIMIT 1;";
constexpr const char* kCallJournalPut
    = "INSERT OR REPLACE INTO call_journal(call_id, call_attempt_id, convo_id, peer_profile_id, direction, scope, "
      "media_type, result, started_at_ms, connected_at_ms, ended_at_ms, duration_ms, end_reason, failure_code, "
      "peer_display_name, peer_avatar_path, did_connect, had_video, had_screen_share, quality_summary_json, "
      "created_local_event_id, synced_chat_event_id, acknowledged_at_ms, created_at_ms, updated_at_ms) "
      "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";
constexpr const char* kAckAll
    = "UPDATE call_journal SET acknowledged_at_ms = ?, updated_at_ms = ? WHERE result = 'missed' "
      "AND (acknowledged_at_ms IS NULL OR acknowledged_at_ms <= 0);";
constexpr const char* kAckConvo
    = "UPDATE call_journal SET acknowledged_at_ms = ?, updated_at_ms = ? WHERE result = 'missed' "
      "AND (acknowledged_at_ms IS NULL OR acknowledged_at_ms <= 0) AND convo_id = ?;";
constexpr const char* kFeedAll = "SELECT * FROM official_feed ORDER BY seq ASC;";
constexpr const char* kFeedInsert
    = "INSERT OR IGNORE INTO official_feed(seq, post_id, raw, sig, read_at_ms) VALUES(?, ?, ?, ?, ?);";
constexpr const char* kFeedMax = "SELECT MAX(seq) FROM official_feed;";
constexpr const char* kFeedRead = "UPDATE official_feed SET read_at_ms = ? WHERE read_at_ms IS NULL;";
constexpr const char* kNoticesAll = "SELECT * FROM official_notices ORDER BY created_at_ms ASC, id ASC;";
constexpr const char* kNoticePut = "INSERT OR REPLACE INTO official_notices(id, kind, created_at_ms, read_at_ms, "
                                   "resolved_at_ms, detail) VALUES(?, ?, ?, ?, ?, ?);";
constexpr const char* kNoticesRead = "UPDATE official_notices SET read_at_ms = ? WHERE read_at_ms IS NULL;";
constexpr const char* kNotePut
    = "INSERT OR REPLACE INTO desktop_room_notes(convo_id, body, updated_at_ms) VALUES(?, ?, ?);";
constexpr const char* kNoteDelete = "DELETE FROM desktop_room_notes WHERE convo_id = ?;";
constexpr const char* kNoteGet = "SELECT body FROM desktop_room_notes WHERE convo_id = ? LIMIT 1;";
constexpr const char* kAttachmentSignature
    = "SELECT count(*), COALESCE(MAX(created_at_ms), 0), COALESCE(SUM(rowid), 0) "
      "FROM events WHERE convo_id = ? AND type = 'att';";

// A JSON member as a bound value: absent or null binds NULL.
void bindMember(SqlStatement& st, int index, const Json& row, const char* key)
{
    const Json* v = json::member(row, key);
    if (!v || v->is_null()) {
        st.bind(index, SqlNull{});
    } else if (v->is_boolean()) {
        st.bind(index, v->get<bool>());
    } else if (v->is_number_integer()) {
        st.bind(index, v->get<int64_t>());
    } else if (v->is_number_float()) {
        st.bind(index, v->get<double>());
    } else if (v->is_string()) {
        st.bind(index, QString::fromStdString(v->get<std::string>()));
    } else {
        st.bind(index, QString::fromStdString(v->dump()));
    }
}

void runRows(SqlDatabase& db, const char* sql, const std::vector<Json>& rows, std::initializer_list<const char*> keys)
{
    auto st = db.prepare(sql);
    for (const auto& row : rows) {
        st.reset();
        int i = 1;
        for (const char* k : keys) {
            bindMember(st, i++, row, k);
        }
        st.run();
    }
}

} // namespace

CallJournalRecord CallJournalRecord::fromDbRow(const DbRow& row)
{
    CallJournalRecord r;
    r.callId = row.text(u"call_id");
    r.callAttemptId = row.text(u"call_attempt_id");
    r.convoId = row.text(u"convo_id");
    r.peerProfileId = row.text(u"peer_profile_id");
    r.direction = row.text(u"direction");
    r.scope = row.text(u"scope");
    r.mediaType = row.text(u"media_type");
    r.result = row.text(u"result");
    r.startedAtMs = row.integer(u"started_at_ms");
    r.connectedAtMs = row.optInt(u"connected_at_ms");
    r.endedAtMs = row.integer(u"ended_at_ms");
    r.durationMs = row.integer(u"duration_ms");
    r.endReason = row.optText(u"end_reason");
    r.failureCode = row.optText(u"failure_code");
    r.peerDisplayName = row.optText(u"peer_display_name");
    r.peerAvatarPath = row.optText(u"peer_avatar_path");
    r.didConnect = row.integer(u"did_connect") != 0;
    r.hadVideo = row.integer(u"had_video") != 0;
    r.hadScreenShare = row.integer(u"had_screen_share") != 0;
    r.qualitySummaryJson = row.optText(u"quality_summary_json");
    r.createdLocalEventId = row.optText(u"created_local_event_id");
    r.syncedChatEventId = row.optText(u"synced_chat_event_id");
    r.acknowledgedAtMs = row.optInt(u"acknowledged_at_ms");
    r.createdAtMs = row.integer(u"created_at_ms");
    r.updatedAtMs = row.integer(u"updated_at_ms");
    return r;
}

QCoro::Task<DbRows> AppDbJournal::callJournalList(std::optional<QString> convoId, int limit)
{
    const QString convo = convoId.value_or(QString()).trimmed();
    const int64_t lim = limit;
    return run("call_journal_list", [convo, lim](SqlDatabase& db) {
        return convo.isEmpty() ? queryRows(db, QLatin1String(kCallJournalAll), lim)
                               : queryRows(db, QLatin1String(kCallJournalConvo), convo, lim);
    });
}

QCoro::Task<std::optional<CallJournalRecord>> AppDbJournal::callJournalGetByAttemptId(QString callAttemptId)
{
    return run("call_journal_get", [callAttemptId](SqlDatabase& db) -> std::optional<CallJournalRecord> {
        const auto row = queryRow(db, QLatin1String(kCallJournalGet), callAttemptId);
        if (!row) {
            return std::nullopt;
        }
        return CallJournalRecord::fromDbRow(*row);
    });
}

QCoro::Task<void> AppDbJournal::callJournalUpsert(CallJournalRecord entry)
{
    const int64_t now = clock()->nowMs();
    return run("call_journal_upsert", [e = std::move(entry), now](SqlDatabase& db) {
        const auto kept = queryRow(db, QLatin1String(kCallJournalKept), e.callAttemptId);
        const int64_t created = kept ? kept->optInt(u"created_at_ms").value_or(now) : now;
        const auto ack
            = kept && kept->optInt(u"acknowledged_at_ms") ? kept->optInt(u"acknowledged_at_ms") : e.acknowledgedAtMs;
        auto st = db.prepare(kCallJournalPut);
        st.bindAll(e.callId, e.callAttemptId, e.convoId, e.peerProfileId, e.direction, e.scope, e.mediaType, e.result,
            e.startedAtMs, e.connectedAtMs, e.endedAtMs, e.durationMs, e.endReason, e.failureCode, e.peerDisplayName,
            e.peerAvatarPath, e.didConnect, e.hadVideo, e.hadScreenShare, e.qualitySummaryJson, e.createdLocalEventId,
            e.syncedChatEventId, ack, created, now);
        st.run();
    });
}

QCoro::Task<int64_t> AppDbJournal::callJournalMarkMissedAcknowledged(std::optional<QString> convoId)
{
    const QString convo = convoId.value_or(QString()).trimmed();
    const int64_t now = clock()->nowMs();
    return run("call_journal_ack_missed", [convo, now](SqlDatabase& db) {
        return convo.isEmpty() ? db.exec(kAckAll, now, now) : db.exec(kAckConvo, now, now, convo);
    });
}

QCoro::Task<DbRows> AppDbJournal::officialFeedAll()
{
    return run("official_feed_all", [](SqlDatabase& db) { return queryRows(db, QLatin1String(kFeedAll)); });
}

QCoro::Task<void> AppDbJournal::officialFeedInsert(std::vector<Json> rows)
{
    if (rows.empty()) {
        return []() -> QCoro::Task<void> { co_return; }();
    }
    return transact("official_feed_insert", [rows = std::move(rows)](Txn& txn) {
        runRows(txn.db(), kFeedInsert, rows, {"seq", "post_id", "raw", "sig", "read_at_ms"});
    });
}

QCoro::Task<int64_t> AppDbJournal::officialFeedMaxSeq()
{
    return run("official_feed_max_seq", [](SqlDatabase& db) { return db.queryInt(kFeedMax).value_or(0); });
}

QCoro::Task<int64_t> AppDbJournal::officialFeedMarkAllRead(int64_t atMs)
{
    return run("official_feed_mark_read", [atMs](SqlDatabase& db) { return db.exec(kFeedRead, atMs); });
}

QCoro::Task<DbRows> AppDbJournal::officialNoticesAll()
{
    return run("official_notices_all", [](SqlDatabase& db) { return queryRows(db, QLatin1String(kNoticesAll)); });
}

QCoro::Task<void> AppDbJournal::officialNoticesUpsert(std::vector<Json> rows)
{
    if (rows.empty()) {
        return []() -> QCoro::Task<void> { co_return; }();
    }
    return transact("official_notices_upsert", [rows = std::move(rows)](Txn& txn) {
        runRows(txn.db(), kNoticePut, rows, {"id", "kind", "created_at_ms", "read_at_ms", "resolved_at_ms", "detail"});
    });
}

QCoro::Task<int64_t> AppDbJournal::officialNoticesMarkAllRead(int64_t atMs)
{
    return run("official_notices_mark_read", [atMs](SqlDatabase& db) { return db.exec(kNoticesRead, atMs); });
}

QCoro::Task<void> AppDbJournal::setDesktopRoomNote(QString note, QString convoId, int64_t atMs)
{
    const auto alive = guard(); // this area may go while we wait
    const QString convo = convoId.trimmed();
    if (convo.isEmpty()) {
        co_return;
    }
    co_await ensureDesktopRoomNotes();
    if (!alive) {
        co_return;
    }
    auto write = run("desktop_room_note_set", [note, convo, atMs](SqlDatabase& db) {
        if (note.trimmed().isEmpty()) {
            db.exec(kNoteDelete, convo);
        } else {
            db.exec(kNotePut, convo, note, atMs);
        }
    });
    co_await std::move(write);
}

QCoro::Task<QString> AppDbJournal::desktopRoomNote(QString convoId)
{
    const auto alive = guard(); // this area may go while we wait
    const QString convo = convoId.trimmed();
    if (convo.isEmpty()) {
        co_return QString();
    }
    co_await ensureDesktopRoomNotes();
    if (!alive) {
        co_return QString();
    }
    auto read = run("desktop_room_note_get",
        [convo](SqlDatabase& db) { return db.queryText(kNoteGet, convo).value_or(QString()); });
    co_return co_await std::move(read);
}

QCoro::Task<QString> AppDbJournal::attachmentSignature(QString convoId)
{
    return run("attachment_signature", [convoId](SqlDatabase& db) {
        auto st = db.prepare(kAttachmentSignature);
        st.bindAll(convoId);
        st.step();
        return QStringLiteral("%1|%2|%3").arg(st.int64(0)).arg(st.int64(1)).arg(st.int64(2));
    });
}

} // namespace quorvell
