// Event records: insert, delete, clear and prune, payload lookups, history
// for linked devices, scheduled sends and reactions.
#include "storage/app_db_events.h"

#include "storage/app_db_sql_p.h"

namespace quorvell {

using namespace app_db_sql;

namespace {

constexpr const char* kInsert
    = "INSERT OR IGNORE INTO events(event_id, convo_id, type, sender_device_id, ciphertext_b64, "
      "local_ciphertext_b64, created_at_ms, local_state, payload_event_id, read_at_ms, scheduled_at_ms, "
      "disappear_seconds, expires_at_ms) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";
constexpr const char* kIdsToClear = "SELECT event_id FROM events WHERE convo_id = ? AND created_at_ms <= ?;";
constexpr const char* kIdsToPrune = "SELECT event_id FROM events WHERE convo_id = ? AND created_at_ms < ?;";
constexpr const char* kNewestRemaining
    = "SELECT created_at_ms FROM events WHERE convo_id = ? ORDER BY created_at_ms DESC LIMIT 1;";
constexpr const char* kSetLastEvent
    = "UPDATE conversations SET last_event_at_ms = ?, updated_at_ms = ? WHERE convo_id = ?;";
constexpr const char* kPayloadCreated
    = "SELECT created_at_ms FROM events WHERE payload_event_id = ? AND convo_id = ? LIMIT 1;";
constexpr const char* kPayloadExists = "SELECT 1 FROM events WHERE payload_event_id = ? AND convo_id = ? LIMIT 1;";
constexpr const char* kDueDirect
    = "SELECT * FROM events WHERE local_state = 'scheduled' AND scheduled_at_ms IS NOT NULL AND scheduled_at_ms <= ? "
      "AND convo_id NOT LIKE 'group:%' AND convo_id NOT LIKE 'req:%' ORDER BY scheduled_at_ms ASC, rowid ASC LIMIT 25;";
constexpr const char* kDueGroup
    = "SELECT * FROM events WHERE local_state = 'scheduled' AND scheduled_at_ms IS NOT NULL AND scheduled_at_ms <= ? "
      "AND convo_id LIKE 'group:%' ORDER BY scheduled_at_ms ASC, rowid ASC LIMIT 25;";
constexpr const char* kMarkUploaded = "UPDATE events SET local_state = 'sent' WHERE event_id = ? AND local_state = ?;";
constexpr const char* kReactionGet = "SELECT * FROM message_reactions WHERE event_id = ? AND profile_id = ? LIMIT 1;";
constexpr const char* kReactionPut
    = "INSERT OR REPLACE INTO message_reactions(event_id, convo_id, profile_id, actor_name, actor_avatar_path, emoji, "
      "created_at_ms, updated_at_ms) VALUES(?, ?, ?, ?, ?, ?, ?, ?);";
constexpr const char* kReactionDelete = "DELETE FROM message_reactions WHERE event_id = ? AND profile_id = ?;";

std::optional<int64_t> positive(const std::optional<int64_t>& v)
{
    return v && *v > 0 ? v : std::nullopt;
}

} // namespace

void AppDbEvents::deleteEventRows(Txn& txn, const std::vector<QString>& eventIds)
{
    auto& db = txn.db();
    for (const auto& chunk : AppDb::chunkIds(eventIds)) {
        const QString in = QStringLiteral(" IN (") + marks(static_cast<qsizetype>(chunk.size())) + QStringLiteral(");");
        for (const char* head : {"DELETE FROM outbox WHERE event_id_ref",
                 "DELETE FROM message_reactions WHERE event_id", "DELETE FROM events WHERE event_id"}) {
            auto st = db.prepare((QLatin1String(head) + in).toStdString());
            int i = 1;
            for (const auto& id : chunk) {
                st.bind(i++, id);
            }
            st.run();
        }
    }
}

QCoro::Task<void> AppDbEvents::insertEvent(EventInsert event)
{
    if (event.localState != QLatin1String("received")) {
        noteOutgoingInsert(event.eventId, event.convoId);
    }
    return run("insert_event", [e = std::move(event)](SqlDatabase& db) {
        db.exec(kInsert, e.eventId, e.convoId, e.type, e.senderDeviceId, e.ciphertextB64, e.localCiphertextB64,
            e.createdAtMs, e.localState, e.payloadEventId, e.readAtMs, e.scheduledAtMs, positive(e.disappearSeconds),
            positive(e.expiresAtMs));
    });
}

QCoro::Task<void> AppDbEvents::insertEventWith(EventInsert event, std::function<void(Txn&)> alsoInTransaction)
{
    if (event.localState != QLatin1String("received")) {
        noteOutgoingInsert(event.eventId, event.convoId);
    }
    return transact("insert_event_with", [e = std::move(event), also = std::move(alsoInTransaction)](Txn& txn) {
        if (also) {
            also(txn);
        }
        txn.db().exec(kInsert, e.eventId, e.convoId, e.type, e.senderDeviceId, e.ciphertextB64, e.localCiphertextB64,
            e.createdAtMs, e.localState, e.payloadEventId, e.readAtMs, e.scheduledAtMs, positive(e.disappearSeconds),
            positive(e.expiresAtMs));
    });
}

QCoro::Task<void> AppDbEvents::deleteEventsByIds(QStringList eventIds)
{
    if (eventIds.isEmpty()) {
        co_return;
    }
    std::vector<QString> ids(eventIds.begin(), eventIds.end());
    auto del = transact("delete_events_by_ids", [ids = std::move(ids)](Txn& txn) { deleteEventRows(txn, ids); });
    co_await std::move(del);
}

QCoro::Task<void> AppDbEvents::clearConversationHistoryUpTo(QString convoId, int64_t upToMs)
{
    return _removeConvoEvents("clear_conversation_history", std::move(convoId), upToMs, true);
}

QCoro::Task<void> AppDbEvents::pruneConversationEventsOlderThan(QString convoId, int64_t beforeMs)
{
    return _removeConvoEvents("prune_conversation_events", std::move(convoId), beforeMs, false);
}

QCoro::Task<void> AppDbEvents::_removeConvoEvents(const char* name, QString convoId, int64_t atMs, bool inclusive)
{
    const int64_t now = clock()->nowMs();
    return transact(name, [convoId, atMs, inclusive, now](Txn& txn) {
        auto& db = txn.db();
        std::vector<QString> ids;
        {
            auto st = db.prepare(inclusive ? kIdsToClear : kIdsToPrune);
            st.bindAll(convoId, atMs);
            while (st.step()) {
                ids.push_back(st.text(0));
            }
        }
        if (!ids.empty()) {
            deleteEventRows(txn, ids);
        }
        const int64_t newest = db.queryInt(kNewestRemaining, convoId).value_or(0);
        db.exec(kSetLastEvent, newest, now, convoId);
    });
}

QCoro::Task<std::optional<int64_t>> AppDbEvents::payloadEventCreatedAtMs(QString convoId, QString payloadEventId)
{
    const QString payload = payloadEventId.trimmed();
    if (payload.isEmpty()) {
        co_return std::nullopt;
    }
    // One indexed row, looked up when a chat opens at a message: read on
    // the caller's thread (see AppDb::read).
    auto at = read("payload_event_created_at", [payload, convoId](SqlDatabase& db) -> std::optional<int64_t> {
        auto st = db.cached(kPayloadCreated);
        st->bindAll(payload, convoId);
        if (!st->step()) {
            return std::nullopt;
        }
        return st->optInt64(0);
    });
    co_return co_await std::move(at);
}

QCoro::Task<bool> AppDbEvents::eventExistsForPayload(QString convoId, QString payloadEventId)
{
    const QString payload = payloadEventId.trimmed();
    if (payload.isEmpty()) {
        co_return false;
    }
    auto exists = read("event_exists_for_payload", [payload, convoId](SqlDatabase& db) {
        auto st = db.cached(kPayloadExists);
        st->bindAll(payload, convoId);
        return st->step();
    });
    co_return co_await std::move(exists);
}

QCoro::Task<DbRows> AppDbEvents::listRecentEventsForPeerSync(std::optional<int64_t> cursorTimeMs,
    std::optional<QString> cursorEventId, std::optional<QString> convoId, int limit)
{
    return run("list_recent_events_for_peer_sync", [=](SqlDatabase& db) {
        QString where = QStringLiteral("convo_id NOT LIKE 'dev:%'");
        const QString convo = convoId.value_or(QString());
        if (!convo.isEmpty()) {
            where += QStringLiteral(" AND convo_id = ?");
        }
        const bool cursor = cursorTimeMs && *cursorTimeMs > 0;
        const QString cursorId = cursorEventId.value_or(QString()).trimmed();
        if (cursor) {
            where += cursorId.isEmpty()
                ? QStringLiteral(" AND created_at_ms < ?")
                : QStringLiteral(" AND (created_at_ms < ? OR (created_at_ms = ? AND rowid < "
                                 "COALESCE((SELECT rowid FROM events WHERE event_id = ?), -1)))");
        }
        auto st = db.prepare((QStringLiteral("SELECT * FROM events WHERE ") + where
            + QStringLiteral(" ORDER BY created_at_ms DESC, rowid DESC LIMIT ?;"))
                                 .toStdString());
        int i = 1;
        if (!convo.isEmpty()) {
            st.bind(i++, convo);
        }
        if (cursor) {
            st.bind(i++, *cursorTimeMs);
            if (!cursorId.isEmpty()) {
                st.bind(i++, *cursorTimeMs);
                st.bind(i++, cursorId);
            }
        }
        st.bind(i, static_cast<int64_t>(limit));
        return readDbRows(st);
    });
}

QCoro::Task<DbRows> AppDbEvents::listDueScheduledDirectEvents(int64_t nowMs)
{
    return run("list_due_scheduled_direct",
        [nowMs](SqlDatabase& db) { return queryRows(db, QLatin1String(kDueDirect), nowMs); });
}

QCoro::Task<DbRows> AppDbEvents::listDueScheduledGroupEvents(int64_t nowMs)
{
    return run("list_due_scheduled_group",
        [nowMs](SqlDatabase& db) { return queryRows(db, QLatin1String(kDueGroup), nowMs); });
}

QCoro::Task<void> AppDbEvents::markScheduledDirectUploaded(QString eventId)
{
    const auto alive = guard(); // this area may go while we wait
    auto mark = run("mark_scheduled_direct_uploaded", [eventId](SqlDatabase& db) -> std::optional<QString> {
        if (db.exec(kMarkUploaded, eventId, QStringLiteral("scheduled")) == 0) {
            return std::nullopt;
        }
        return db.queryText(kConvoOfEvent, eventId).value_or(QString());
    });
    const auto convo = co_await std::move(mark);
    if (convo && alive) {
        notifyStateChanged(*convo);
    }
}

QCoro::Task<bool> AppDbEvents::messageReactionUpsert(QString eventId, QString convoId, QString profileId, QString emoji,
    std::optional<QString> actorName, std::optional<QString> actorAvatarPath)
{
    const int64_t now = clock()->nowMs();
    return run("message_reaction_upsert", [=](SqlDatabase& db) {
        const auto stored = queryRow(db, QLatin1String(kReactionGet), eventId, profileId);
        if (stored && stored->text(u"convo_id") == convoId && stored->text(u"emoji") == emoji
            && stored->optText(u"actor_name") == actorName
            && stored->optText(u"actor_avatar_path") == actorAvatarPath) {
            return false;
        }
        const int64_t created = stored ? stored->optInt(u"created_at_ms").value_or(now) : now;
        db.exec(kReactionPut, eventId, convoId, profileId, actorName, actorAvatarPath, emoji, created, now);
        return true;
    });
}

QCoro::Task<std::optional<DbRow>> AppDbEvents::messageReactionGetForProfile(QString eventId, QString profileId)
{
    return run("message_reaction_get", [eventId, profileId](SqlDatabase& db) {
        return queryRow(db, QLatin1String(kReactionGet), eventId, profileId);
    });
}

QCoro::Task<void> AppDbEvents::messageReactionDelete(QString eventId, QString profileId)
{
    return run("message_reaction_delete",
        [eventId, profileId](SqlDatabase& db) { db.exec(kReactionDelete, eventId, profileId); });
}

} // namespace quorvell
