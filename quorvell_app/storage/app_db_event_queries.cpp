// Event queries: single events, history pages and windows, counts, own-send
// times, and in-place rewrites of an event's sealed content.
#include "storage/app_db_events.h"

#include "storage/app_db_sql_p.h"

namespace quorvell {

using namespace app_db_sql;

namespace {

constexpr const char* kEventGet = "SELECT * FROM events WHERE event_id = ? LIMIT 1;";
constexpr const char* kByPayload = "SELECT * FROM events WHERE convo_id = ? AND payload_event_id = ? "
                                   "ORDER BY created_at_ms ASC, rowid ASC;";
constexpr const char* kPage
    = "SELECT * FROM events WHERE convo_id = ? ORDER BY created_at_ms DESC, rowid DESC LIMIT ?;";
constexpr const char* kPageBeforeTime = "SELECT * FROM events WHERE convo_id = ? AND created_at_ms < ? "
                                        "ORDER BY created_at_ms DESC, rowid DESC LIMIT ?;";
// The tie at the cursor's time continues below the cursor row's rowid; an
// unknown cursor row lets no row of that time through.
constexpr const char* kPageBeforeCursor
    = "SELECT * FROM events WHERE convo_id = ?1 AND (created_at_ms < ?2 OR (created_at_ms = ?2 AND rowid < "
      "COALESCE((SELECT rowid FROM events WHERE event_id = ?3), -1))) "
      "ORDER BY created_at_ms DESC, rowid DESC LIMIT ?4;";
// The page as the timeline shows it: its columns only (see EventPage).
constexpr const char* kShownPage
    = "SELECT event_id, created_at_ms, type, sender_device_id, ciphertext_b64, local_ciphertext_b64, local_state, "
      "payload_event_id, scheduled_at_ms, disappear_seconds, expires_at_ms FROM events WHERE convo_id = ?1 "
      "ORDER BY created_at_ms DESC, rowid DESC LIMIT ?2;";
constexpr const char* kShownPageBeforeTime
    = "SELECT event_id, created_at_ms, type, sender_device_id, ciphertext_b64, local_ciphertext_b64, local_state, "
      "payload_event_id, scheduled_at_ms, disappear_seconds, expires_at_ms FROM events WHERE convo_id = ?1 "
      "AND created_at_ms < ?2 ORDER BY created_at_ms DESC, rowid DESC LIMIT ?3;";
constexpr const char* kShownPageBeforeCursor
    = "SELECT event_id, created_at_ms, type, sender_device_id, ciphertext_b64, local_ciphertext_b64, local_state, "
      "payload_event_id, scheduled_at_ms, disappear_seconds, expires_at_ms FROM events WHERE convo_id = ?1 "
      "AND (created_at_ms < ?2 OR (created_at_ms = ?2 AND rowid < "
      "COALESCE((SELECT rowid FROM events WHERE event_id = ?3), -1))) "
      "ORDER BY created_at_ms DESC, rowid DESC LIMIT ?4;";
// The window orders by a helper column that EventPage doesn't read.
constexpr const char* kNewestWindow
    = "SELECT * FROM (SELECT rowid AS _rid, event_id, created_at_ms, type, sender_device_id, ciphertext_b64, "
      "local_ciphertext_b64, local_state, payload_event_id, disappear_seconds, expires_at_ms FROM events "
      "WHERE convo_id = ?1 ORDER BY created_at_ms DESC, rowid DESC LIMIT ?2) ORDER BY created_at_ms ASC, _rid ASC;";
constexpr const char* kRoomSystem = "SELECT * FROM events WHERE convo_id = ? AND type = 'sys' "
                                    "ORDER BY created_at_ms DESC, rowid DESC LIMIT 200;";
constexpr const char* kDisappearedIds = "SELECT payload_event_id FROM disappeared_events WHERE convo_id = ?;";
constexpr const char* kDisappearingMedia
    = "SELECT event_id, type, ciphertext_b64, local_ciphertext_b64 FROM events WHERE disappear_seconds IS NOT NULL "
      "AND disappear_seconds > 0 AND type IN ('att', 'sticker') LIMIT 20000;";
constexpr const char* kEarliestOwnAfter = "SELECT MIN(created_at_ms) FROM events WHERE convo_id = ? "
                                          "AND sender_device_id = ? AND created_at_ms > ?;";
constexpr const char* kLatestOwn = "SELECT created_at_ms FROM events WHERE convo_id = ? AND sender_device_id = ? "
                                   "ORDER BY created_at_ms DESC, rowid DESC LIMIT 1;";
constexpr const char* kCount = "SELECT count(*) FROM events;";
constexpr const char* kCountAtOrAfter = "SELECT count(*) FROM events WHERE convo_id = ? AND created_at_ms >= ?;";
constexpr const char* kNthNewer = "SELECT created_at_ms FROM events WHERE convo_id = ? AND created_at_ms > ? "
                                  "ORDER BY created_at_ms ASC, rowid ASC LIMIT 1 OFFSET ?;";
constexpr const char* kUpdateEnvelope
    = "UPDATE events SET ciphertext_b64 = ?, local_ciphertext_b64 = ?, created_at_ms = ?, local_state = ?, "
      "payload_event_id = ? WHERE event_id = ?;";
constexpr const char* kUpdateLocalCiphertext = "UPDATE events SET local_ciphertext_b64 = ? WHERE event_id = ?;";
constexpr const char* kClearScheduled = "UPDATE events SET scheduled_at_ms = NULL WHERE event_id = ?;";

} // namespace

QCoro::Task<std::optional<DbRow>> AppDbEvents::eventGet(QString eventId)
{
    return run("event_get", [eventId](SqlDatabase& db) { return queryRow(db, QLatin1String(kEventGet), eventId); });
}

QCoro::Task<DbRows> AppDbEvents::eventsByPayloadEventId(QString convoId, QString payloadEventId)
{
    const QString convo = convoId.trimmed();
    const QString payload = payloadEventId.trimmed();
    if (convo.isEmpty() || payload.isEmpty()) {
        co_return DbRows{};
    }
    auto rows = run("events_by_payload_id",
        [convo, payload](SqlDatabase& db) { return queryRows(db, QLatin1String(kByPayload), convo, payload); });
    co_return co_await std::move(rows);
}

QCoro::Task<DbRows> AppDbEvents::listEvents(
    QString convoId, int limit, std::optional<int64_t> beforeCreatedAtMs, std::optional<QString> beforeEventId)
{
    const int64_t lim = std::max(0, limit);
    const QString cursorId = beforeEventId.value_or(QString()).trimmed();
    return run("list_events", [convoId, lim, beforeCreatedAtMs, cursorId](SqlDatabase& db) {
        if (!beforeCreatedAtMs || *beforeCreatedAtMs <= 0) {
            return queryRowsCached(db, kPage, convoId, lim);
        }
        if (cursorId.isEmpty()) {
            return queryRowsCached(db, kPageBeforeTime, convoId, *beforeCreatedAtMs, lim);
        }
        return queryRowsCached(db, kPageBeforeCursor, convoId, *beforeCreatedAtMs, cursorId, lim);
    });
}

QCoro::Task<EventPage> AppDbEvents::listEventPage(
    QString convoId, int limit, std::optional<int64_t> beforeCreatedAtMs, std::optional<QString> beforeEventId)
{
    // The same three cases as listEvents, on statements kept prepared.
    const int64_t lim = std::max(0, limit);
    const QString cursorId = beforeEventId.value_or(QString()).trimmed();
    // A page is what the timeline waits for while it scrolls: it is read on
    // the caller's thread (see AppDb::read), bounded by its limit.
    return read("list_event_page", [convoId, lim, beforeCreatedAtMs, cursorId](SqlDatabase& db) {
        const auto expected = static_cast<qsizetype>(lim);
        if (!beforeCreatedAtMs || *beforeCreatedAtMs <= 0) {
            auto st = db.cached(kShownPage);
            st->bindAll(convoId, lim);
            return EventPage::read(*st, expected);
        }
        if (cursorId.isEmpty()) {
            auto st = db.cached(kShownPageBeforeTime);
            st->bindAll(convoId, *beforeCreatedAtMs, lim);
            return EventPage::read(*st, expected);
        }
        auto st = db.cached(kShownPageBeforeCursor);
        st->bindAll(convoId, *beforeCreatedAtMs, cursorId, lim);
        return EventPage::read(*st, expected);
    });
}

QCoro::Task<EventPage> AppDbEvents::listNewestEventsChronological(QString convoId)
{
    return run("list_newest_events_chronological", [convoId](SqlDatabase& db) {
        auto st = db.cached(kNewestWindow);
        st->bindAll(convoId, int64_t{kNewestWindowLimit});
        return EventPage::read(*st, kNewestWindowLimit);
    });
}

QCoro::Task<DbRows> AppDbEvents::listRoomSystemEvents(QString convoId)
{
    return run("list_room_system_events",
        [convoId](SqlDatabase& db) { return queryRows(db, QLatin1String(kRoomSystem), convoId); });
}

QCoro::Task<QStringList> AppDbEvents::eventIdsInConvo(QString convoId, QStringList eventIds)
{
    if (eventIds.isEmpty()) {
        co_return QStringList{};
    }
    std::vector<QString> ids(eventIds.begin(), eventIds.end());
    auto found = run("event_ids_in_convo", [convoId, ids = std::move(ids)](SqlDatabase& db) {
        QStringList out;
        for (const auto& chunk : AppDb::chunkIds(ids)) {
            auto st = db.prepare((QStringLiteral("SELECT event_id FROM events WHERE convo_id = ? AND event_id IN (")
                + marks(static_cast<qsizetype>(chunk.size())) + QStringLiteral(");"))
                                     .toStdString());
            st.bind(1, convoId);
            int i = 2;
            for (const auto& id : chunk) {
                st.bind(i++, id);
            }
            while (st.step()) {
                if (!st.isNull(0)) {
                    out << st.text(0);
                }
            }
        }
        return out;
    });
    co_return co_await std::move(found);
}

QCoro::Task<QSet<QString>> AppDbEvents::listDisappearedPayloadIds(QString convoId)
{
    return run(
        "list_disappeared_payload_ids",
        [convoId](SqlDatabase& db) {
            auto st = db.prepare(kDisappearedIds);
            st.bindAll(convoId);
            QSet<QString> out;
            while (st.step()) {
                const QString id = st.optText(0).value_or(QString());
                if (!id.isEmpty()) {
                    out.insert(id);
                }
            }
            return out;
        },
        OnFailure::swallow);
}

QCoro::Task<DbRows> AppDbEvents::listDisappearingMediaEvents()
{
    return run(
        "list_disappearing_media", [](SqlDatabase& db) { return queryRows(db, QLatin1String(kDisappearingMedia)); });
}

QCoro::Task<std::optional<int64_t>> AppDbEvents::earliestOwnEventAtMsForConvoAfter(
    int64_t afterMs, QString convoId, QString senderDeviceId)
{
    const QString convo = convoId.trimmed();
    const QString device = senderDeviceId.trimmed();
    if (convo.isEmpty() || device.isEmpty()) {
        co_return std::nullopt;
    }
    auto at = run("earliest_own_event_after",
        [=](SqlDatabase& db) { return db.queryInt(kEarliestOwnAfter, convo, device, afterMs); });
    co_return co_await std::move(at);
}

QCoro::Task<std::optional<int64_t>> AppDbEvents::latestOwnEventAtMsForConvo(QString convoId, QString senderDeviceId)
{
    const QString convo = convoId.trimmed();
    const QString device = senderDeviceId.trimmed();
    if (convo.isEmpty() || device.isEmpty()) {
        co_return std::nullopt;
    }
    auto at = run("latest_own_event", [=](SqlDatabase& db) { return db.queryInt(kLatestOwn, convo, device); });
    co_return co_await std::move(at);
}

QCoro::Task<int64_t> AppDbEvents::countEvents()
{
    auto n = countEventsOrNull();
    co_return (co_await std::move(n)).value_or(0);
}

QCoro::Task<std::optional<int64_t>> AppDbEvents::countEventsOrNull()
{
    return run(
        "count_events", [](SqlDatabase& db) { return db.queryInt(kCount); }, OnFailure::swallow);
}

QCoro::Task<int64_t> AppDbEvents::countEventsAtOrAfter(QString convoId, int64_t atMs)
{
    return run("count_events_at_or_after",
        [convoId, atMs](SqlDatabase& db) { return db.queryInt(kCountAtOrAfter, convoId, atMs).value_or(0); });
}

QCoro::Task<std::optional<int64_t>> AppDbEvents::createdAtOfNthNewer(int64_t afterMs, QString convoId, int64_t n)
{
    if (n <= 0) {
        co_return std::nullopt;
    }
    auto at = run(
        "created_at_of_nth_newer", [=](SqlDatabase& db) { return db.queryInt(kNthNewer, convoId, afterMs, n - 1); });
    co_return co_await std::move(at);
}

QCoro::Task<void> AppDbEvents::updateEventEnvelope(EventEnvelope envelope)
{
    return run("update_event_envelope", [e = std::move(envelope)](SqlDatabase& db) {
        db.exec(kUpdateEnvelope, e.ciphertextB64, e.localCiphertextB64, e.createdAtMs, e.localState, e.payloadEventId,
            e.eventId);
    });
}

QCoro::Task<void> AppDbEvents::updateEventLocalCiphertext(QString eventId, std::optional<QString> localCiphertextB64)
{
    return run("update_event_local_ciphertext", [eventId, localCiphertextB64](SqlDatabase& db) {
        db.exec(kUpdateLocalCiphertext, localCiphertextB64, eventId);
    });
}

QCoro::Task<void> AppDbEvents::eventSetScheduledAt(QString eventId)
{
    const auto alive = guard(); // this area may go while we wait
    auto clear = run("event_set_scheduled_at", [eventId](SqlDatabase& db) -> std::optional<QString> {
        if (db.exec(kClearScheduled, eventId) == 0) {
            return std::nullopt;
        }
        return db.queryText(kConvoOfEvent, eventId).value_or(QString());
    });
    const auto convo = co_await std::move(clear);
    if (convo && alive) {
        notifyStateChanged(*convo);
    }
}

} // namespace quorvell
