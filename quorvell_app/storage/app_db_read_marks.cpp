// Read marking, the read-through anchor and the disappearing-message sweep.
#include "storage/app_db_events.h"

#include "storage/app_db_sql_p.h"

namespace quorvell {

using namespace app_db_sql;

namespace {

constexpr const char* kArmForConvo
    = "UPDATE events SET expires_at_ms = read_at_ms + disappear_seconds * 1000 WHERE convo_id = ? "
      "AND expires_at_ms IS NULL AND disappear_seconds IS NOT NULL AND disappear_seconds > 0 "
      "AND read_at_ms IS NOT NULL AND read_at_ms > 0;";
constexpr const char* kNextExpiry = "SELECT MIN(expires_at_ms) AS next_ms FROM events WHERE expires_at_ms IS NOT NULL;";
constexpr const char* kExpired
    = "SELECT event_id, convo_id, type, sender_device_id, created_at_ms, ciphertext_b64, local_ciphertext_b64, "
      "payload_event_id, expires_at_ms FROM events WHERE expires_at_ms IS NOT NULL AND expires_at_ms <= ? "
      "ORDER BY expires_at_ms ASC LIMIT ?;";
constexpr const char* kRecordDisappeared
    = "INSERT OR IGNORE INTO disappeared_events(payload_event_id, convo_id, disappeared_at_ms) VALUES(?, ?, ?);";
constexpr const char* kPruneDisappeared = "DELETE FROM disappeared_events WHERE disappeared_at_ms < ?;";

// "convo_id = ? AND <filter> AND read_at_ms IS NULL AND type IN (...)".
QString unreadCondition(const SenderFilter& f)
{
    QString c = QStringLiteral("convo_id = ? AND ");
    if (!f.empty()) {
        c += f.condition + QStringLiteral(" AND ");
    }
    return c + QStringLiteral("read_at_ms IS NULL AND ") + QLatin1String(kMessageTypesIn);
}

int64_t armChunked(SqlDatabase& db, const std::vector<QString>& ids)
{
    int64_t armed = 0;
    for (const auto& chunk : AppDb::chunkIds(ids)) {
        auto st = db.prepare((QStringLiteral("UPDATE events SET expires_at_ms = read_at_ms + disappear_seconds * 1000 "
                                             "WHERE event_id IN (")
            + marks(static_cast<qsizetype>(chunk.size()))
            + QStringLiteral(") AND expires_at_ms IS NULL AND disappear_seconds IS NOT NULL AND disappear_seconds > 0 "
                             "AND read_at_ms IS NOT NULL AND read_at_ms > 0;"))
                                 .toStdString());
        int i = 1;
        for (const auto& id : chunk) {
            st.bind(i++, id);
        }
        st.run();
        armed += db.changes();
    }
    return armed;
}

} // namespace

QCoro::Task<DbRows> AppDbEvents::listUnreadIncomingForConvo(
    QString convoId, QStringList ownDeviceIds, int limit, QString thisDeviceId)
{
    const SenderFilter filter = buildUnreadExcludedSenderFilter(ownDeviceIds, thisDeviceId);
    return run("list_unread_incoming", [convoId, filter, limit](SqlDatabase& db) {
        auto st = db.prepare((QStringLiteral("SELECT event_id, sender_device_id, payload_event_id, created_at_ms FROM "
                                             "events WHERE ")
            + unreadCondition(filter) + QStringLiteral(" ORDER BY created_at_ms DESC, rowid DESC LIMIT ?;"))
                                 .toStdString());
        st.bind(1, convoId);
        st.bind(bindTexts(st, 2, filter.values), static_cast<int64_t>(limit));
        return readDbRows(st);
    });
}

QCoro::Task<std::optional<UnreadIncoming>> AppDbEvents::latestUnreadIncomingForConvo(
    QString convoId, QStringList ownDeviceIds, QString thisDeviceId)
{
    const SenderFilter filter = buildUnreadExcludedSenderFilter(ownDeviceIds, thisDeviceId);
    return run("latest_unread_incoming", [convoId, filter](SqlDatabase& db) -> std::optional<UnreadIncoming> {
        auto st = db.prepare((QStringLiteral("SELECT payload_event_id, sender_device_id FROM events WHERE ")
            + unreadCondition(filter) + QStringLiteral(" ORDER BY created_at_ms DESC, rowid DESC LIMIT 1;"))
                                 .toStdString());
        st.bind(1, convoId);
        bindTexts(st, 2, filter.values);
        if (!st.step()) {
            return std::nullopt;
        }
        const QString sender = st.optText(1).value_or(QString());
        if (sender.isEmpty()) {
            return std::nullopt;
        }
        return UnreadIncoming{st.optText(0).value_or(QString()).trimmed(), sender};
    });
}

QCoro::Task<void> AppDbEvents::markEventsReadByIds(QStringList eventIds, int64_t readAtMs)
{
    if (eventIds.isEmpty()) {
        co_return;
    }
    std::vector<QString> ids(eventIds.begin(), eventIds.end());
    auto mark = run("mark_events_read", [ids, readAtMs](SqlDatabase& db) {
        for (const auto& chunk : AppDb::chunkIds(ids)) {
            auto st = db.prepare((QStringLiteral("UPDATE events SET read_at_ms = ? WHERE event_id IN (")
                + marks(static_cast<qsizetype>(chunk.size())) + QStringLiteral(") AND read_at_ms IS NULL;"))
                                     .toStdString());
            st.bind(1, readAtMs);
            int i = 2;
            for (const auto& id : chunk) {
                st.bind(i++, id);
            }
            st.run();
        }
    });
    co_await std::move(mark);
    auto arm = run("arm_disappearing_for_events", [ids = std::move(ids)](SqlDatabase& db) { armChunked(db, ids); });
    co_await std::move(arm);
}

QCoro::Task<int64_t> AppDbEvents::readThroughAnchorMs(QString convoId, QStringList ownDeviceIds, QString thisDeviceId)
{
    if (convoId.trimmed().isEmpty()) {
        co_return 0;
    }
    const SenderFilter filter = buildUnreadExcludedSenderFilter(ownDeviceIds, thisDeviceId);
    auto anchor = run("read_through_anchor", [convoId, filter](SqlDatabase& db) -> int64_t {
        int64_t own = 0;
        if (!filter.values.isEmpty()) {
            auto st = db.prepare((QStringLiteral("SELECT MAX(created_at_ms) AS m FROM events WHERE convo_id = ? AND "
                                                 "type IN ('msg', 'att', 'sticker') AND sender_device_id IN (")
                + marks(filter.values.size())
                + QStringLiteral(") AND (scheduled_at_ms IS NULL OR scheduled_at_ms <= 0);"))
                                     .toStdString());
            st.bind(1, convoId);
            bindTexts(st, 2, filter.values);
            own = st.step() ? st.optInt64(0).value_or(0) : 0;
        }
        QString sql = QStringLiteral("SELECT MAX(created_at_ms) AS m FROM events WHERE convo_id = ? AND read_at_ms IS "
                                     "NOT NULL AND ")
            + QLatin1String(kMessageTypesIn);
        if (!filter.empty()) {
            sql += QStringLiteral(" AND ") + filter.condition;
        }
        auto st = db.prepare(sql.toStdString());
        st.bind(1, convoId);
        bindTexts(st, 2, filter.values);
        const int64_t read = st.step() ? st.optInt64(0).value_or(0) : 0;
        return std::max(own, read);
    });
    co_return co_await std::move(anchor);
}

QCoro::Task<int64_t> AppDbEvents::markIncomingReadThrough(
    QString convoId, QStringList ownDeviceIds, int64_t readAtMs, QString thisDeviceId, int64_t throughMs)
{
    if (convoId.trimmed().isEmpty() || throughMs < 1) {
        co_return 0;
    }
    const SenderFilter filter = buildUnreadExcludedSenderFilter(ownDeviceIds, thisDeviceId);
    auto mark = run("mark_incoming_read_through", [=](SqlDatabase& db) -> int64_t {
        QString sql = QStringLiteral("UPDATE events SET read_at_ms = ? WHERE convo_id = ? AND read_at_ms IS NULL AND "
                                     "created_at_ms <= ? AND ")
            + QLatin1String(kMessageTypesIn);
        if (!filter.empty()) {
            sql += QStringLiteral(" AND ") + filter.condition;
        }
        auto st = db.prepare(sql.toStdString());
        st.bindAll(readAtMs, convoId, throughMs);
        bindTexts(st, 4, filter.values);
        st.run();
        return db.changes();
    });
    const int64_t changed = co_await std::move(mark);
    if (changed > 0) {
        auto arm = armDisappearingExpiryForConvo(convoId);
        co_await std::move(arm);
    }
    co_return changed;
}

QCoro::Task<int64_t> AppDbEvents::armDisappearingExpiryForEvents(QStringList eventIds)
{
    if (eventIds.isEmpty()) {
        co_return 0;
    }
    std::vector<QString> ids(eventIds.begin(), eventIds.end());
    auto arm
        = run("arm_disappearing_for_events", [ids = std::move(ids)](SqlDatabase& db) { return armChunked(db, ids); });
    co_return co_await std::move(arm);
}

QCoro::Task<int64_t> AppDbEvents::armDisappearingExpiryForConvo(QString convoId)
{
    if (convoId.trimmed().isEmpty()) {
        co_return 0;
    }
    auto arm = run("arm_disappearing_for_convo", [convoId](SqlDatabase& db) { return db.exec(kArmForConvo, convoId); });
    co_return co_await std::move(arm);
}

QCoro::Task<std::optional<int64_t>> AppDbEvents::nextDisappearingExpiryMs()
{
    return run("next_disappearing_expiry", [](SqlDatabase& db) -> std::optional<int64_t> {
        const auto next = db.queryInt(kNextExpiry);
        return next && *next > 0 ? next : std::nullopt;
    });
}

QCoro::Task<DbRows> AppDbEvents::listExpiredEvents(int limit, int64_t nowMs)
{
    return run("list_expired_events", [limit, nowMs](SqlDatabase& db) {
        return queryRows(db, QLatin1String(kExpired), nowMs, static_cast<int64_t>(limit));
    });
}

QCoro::Task<void> AppDbEvents::recordDisappearedPayloads(std::vector<DisappearedPayload> items, int64_t atMs)
{
    if (items.empty()) {
        return []() -> QCoro::Task<void> { co_return; }();
    }
    return transact(
        "record_disappeared_payloads",
        [items = std::move(items), atMs](Txn& txn) {
            for (const auto& item : items) {
                const QString payload = item.payloadEventId.trimmed();
                if (!payload.isEmpty()) {
                    txn.db().exec(kRecordDisappeared, payload, item.convoId, atMs);
                }
            }
        },
        OnFailure::swallow);
}

QCoro::Task<void> AppDbEvents::pruneDisappearedPayloads(int64_t beforeMs)
{
    return run(
        "prune_disappeared_payloads", [beforeMs](SqlDatabase& db) { db.exec(kPruneDisappeared, beforeMs); },
        OnFailure::swallow);
}

} // namespace quorvell
