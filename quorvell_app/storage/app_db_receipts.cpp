// Room message receipts, local messages moved by receipts, and the queries
// that find receipts that may have been lost.
#include "storage/app_db_receipts.h"

#include "storage/app_db_delivery_state_p.h"
#include "storage/message_local_state.h"

#include <algorithm>

namespace quorvell {

namespace {

constexpr const char* kReceiptGet
    = "SELECT status, updated_at_ms FROM room_message_receipts WHERE payload_event_id = ? AND reader_profile_id = ? "
      "LIMIT 1;";
constexpr const char* kReceiptPut
    = "INSERT OR REPLACE INTO room_message_receipts(payload_event_id, reader_profile_id, reader_device_id, status, "
      "updated_at_ms) VALUES(?, ?, ?, ?, ?);";
constexpr const char* kReceiptList
    = "SELECT payload_event_id, reader_device_id, reader_profile_id, status, updated_at_ms FROM room_message_receipts "
      "WHERE payload_event_id = ? ORDER BY updated_at_ms DESC, reader_profile_id ASC;";
constexpr const char* kReceiptEverFrom = "SELECT 1 FROM room_message_receipts WHERE reader_profile_id = ? LIMIT 1;";
constexpr const char* kEventsOfPayload
    = "SELECT event_id FROM events WHERE payload_event_id = ? AND event_id IS NOT NULL AND event_id != '';";
constexpr const char* kConvoOfPayload = "SELECT convo_id FROM events WHERE payload_event_id = ? LIMIT 1;";
constexpr const char* kLatestInbound
    = "SELECT MAX(created_at_ms) FROM events WHERE convo_id = ? AND local_state = 'received';";
// An incoming message: a message row from another device with a payload id.
#define QUORVELL_INCOMING                                                                                              \
    "type IN ('msg','att','sticker') AND sender_device_id IS NOT NULL AND sender_device_id != '' "                     \
    "AND sender_device_id != ? AND payload_event_id IS NOT NULL AND payload_event_id != ''"
constexpr const char* kInboundTargets = "SELECT payload_event_id, read_at_ms FROM events WHERE convo_id = ? "
                                        "AND " QUORVELL_INCOMING " ORDER BY created_at_ms DESC LIMIT 200;";
constexpr const char* kConvosWithReads
    = "SELECT convo_id FROM events WHERE " QUORVELL_INCOMING " AND read_at_ms IS NOT NULL AND read_at_ms > ? "
      "AND substr(convo_id, 1, 6) != 'group:' AND substr(convo_id, 1, 4) != 'dev:' AND substr(convo_id, 1, 4) != "
      "'req:' "
      "GROUP BY convo_id ORDER BY MAX(read_at_ms) DESC LIMIT 64;";
constexpr const char* kReadTargets
    = "SELECT payload_event_id FROM events WHERE convo_id = ? AND " QUORVELL_INCOMING
      " AND read_at_ms IS NOT NULL AND read_at_ms > ? ORDER BY read_at_ms DESC LIMIT 16;";
constexpr const char* kReactionsColumns
    = "SELECT event_id, convo_id, profile_id, actor_name, actor_avatar_path, emoji, created_at_ms, updated_at_ms "
      "FROM message_reactions WHERE event_id IN (";

} // namespace

QCoro::Task<void> AppDbReceipts::roomMessageReceiptUpsert(QString payloadEventId, std::optional<QString> readerDeviceId,
    QString readerProfileId, QString status, int64_t atMs)
{
    const auto alive = guard(); // this area may go while we wait
    const QString payload = payloadEventId.trimmed();
    const QString reader = readerProfileId.trimmed();
    const QString normalized = MessageReceiptState::normalize(status);
    if (payload.isEmpty() || reader.isEmpty() || MessageReceiptState::rank(normalized) == 0) {
        co_return;
    }
    std::optional<QString> device;
    if (readerDeviceId && !readerDeviceId->trimmed().isEmpty()) {
        device = readerDeviceId->trimmed();
    }
    // One write transaction: the read and the write can't be split by a
    // receipt written over another connection (the background runtime's).
    auto upsert = transact("room_receipt_upsert", [=](Txn& txn) {
        auto& db = txn.db();
        auto st = db.prepare(kReceiptGet);
        st.bindAll(payload, reader);
        std::optional<QString> storedStatus;
        int64_t storedAt = 0;
        if (st.step()) {
            storedStatus = MessageReceiptState::normalize(st.optText(0).value_or(QString()));
            storedAt = st.optInt64(1).value_or(0);
        }
        QString writeStatus = normalized;
        int64_t writeAt = atMs;
        if (storedStatus) {
            if (!MessageReceiptState::canPromote(*storedStatus, normalized)) {
                writeStatus = *storedStatus;
            }
            writeAt = std::max(storedAt, atMs);
        }
        db.exec(kReceiptPut, payload, reader, device, writeStatus, writeAt);
        return !storedStatus || *storedStatus != writeStatus;
    });
    const bool changed = co_await std::move(upsert);
    if (changed && alive) {
        noteRoomReceiptChange();
    }
}

QCoro::Task<std::vector<RoomMessageReceipt>> AppDbReceipts::roomMessageReceiptList(QString payloadEventId)
{
    const QString payload = payloadEventId.trimmed();
    if (payload.isEmpty()) {
        co_return std::vector<RoomMessageReceipt>{};
    }
    auto job = run("room_receipt_list", [payload](SqlDatabase& db) {
        auto st = db.prepare(kReceiptList);
        st.bindAll(payload);
        std::vector<RoomMessageReceipt> out;
        while (st.step()) {
            RoomMessageReceipt r;
            r.payloadEventId = st.optText(0).value_or(QString()).trimmed();
            if (auto d = st.optText(1)) {
                r.readerDeviceId = d->trimmed();
            }
            r.readerProfileId = st.optText(2).value_or(QString()).trimmed();
            r.status = MessageReceiptState::normalize(st.optText(3).value_or(QString()));
            r.updatedAtMs = st.optInt64(4).value_or(0);
            if (!r.payloadEventId.isEmpty() && !r.readerProfileId.isEmpty()) {
                out.push_back(std::move(r));
            }
        }
        return out;
    });
    co_return co_await std::move(job);
}

QCoro::Task<RoomMessageReceiptSummary> AppDbReceipts::roomMessageReceiptSummary(QString payloadEventId)
{
    auto list = roomMessageReceiptList(std::move(payloadEventId));
    const auto receipts = co_await std::move(list);
    RoomMessageReceiptSummary s;
    for (const auto& r : receipts) {
        if (!s.deliveredByProfileIds.contains(r.readerProfileId)) {
            s.deliveredByProfileIds << r.readerProfileId;
        }
        if (r.status == QLatin1String("read") && !s.readByProfileIds.contains(r.readerProfileId)) {
            s.readByProfileIds << r.readerProfileId;
        }
    }
    s.deliveredCount = s.deliveredByProfileIds.size();
    s.readCount = s.readByProfileIds.size();
    co_return s;
}

QCoro::Task<bool> AppDbReceipts::roomReceiptEverFrom(QString profileId)
{
    const QString id = profileId.trimmed();
    if (id.isEmpty()) {
        co_return false;
    }
    auto job = run(
        "room_receipt_ever_from", [id](SqlDatabase& db) { return db.queryInt(kReceiptEverFrom, id).has_value(); });
    co_return co_await std::move(job);
}

QCoro::Task<void> AppDbReceipts::updateLocalStateByPayloadEventId(QString newState, QString payloadEventId)
{
    RuntimeContext* ctx = &runtime();
    return transact("update_local_state_by_payload", [=](Txn& txn) {
        auto& db = txn.db();
        QStringList eventIds;
        {
            auto st = db.prepare(kEventsOfPayload);
            st.bindAll(payloadEventId);
            while (st.step()) {
                eventIds << st.text(0);
            }
        }
        for (const auto& id : eventIds) {
            delivery_state::updateEventLocalState(db, ctx, txn.nowMs(), id, newState, std::nullopt);
        }
    });
}

QCoro::Task<std::optional<QString>> AppDbReceipts::convoIdForPayloadEventId(QString payloadEventId)
{
    const QString payload = payloadEventId.trimmed();
    if (payload.isEmpty()) {
        co_return std::nullopt;
    }
    auto job
        = run("convo_id_for_payload", [payload](SqlDatabase& db) { return db.queryText(kConvoOfPayload, payload); });
    co_return co_await std::move(job);
}

QCoro::Task<int64_t> AppDbReceipts::latestInboundAtMs(QString convoId)
{
    return run(
        "latest_inbound_at", [convoId](SqlDatabase& db) { return db.queryInt(kLatestInbound, convoId).value_or(0); });
}

QCoro::Task<std::vector<InboundReceiptTarget>> AppDbReceipts::recentInboundReceiptTargets(
    QString convoId, QString ownDeviceId)
{
    return run("recent_inbound_receipt_targets", [convoId, ownDeviceId](SqlDatabase& db) {
        auto st = db.prepare(kInboundTargets);
        st.bindAll(convoId, ownDeviceId);
        std::vector<InboundReceiptTarget> out;
        while (st.step()) {
            out.push_back(InboundReceiptTarget{st.text(0), st.optInt64(1)});
        }
        return out;
    });
}

namespace {

QStringList trimmedNonEmpty(SqlStatement& st)
{
    QStringList out;
    while (st.step()) {
        const QString v = st.optText(0).value_or(QString()).trimmed();
        if (!v.isEmpty()) {
            out << v;
        }
    }
    return out;
}

} // namespace

QCoro::Task<QStringList> AppDbReceipts::convoIdsWithRecentInboundReads(int64_t afterMs, QString ownDeviceId)
{
    return run("convos_with_recent_inbound_reads", [afterMs, ownDeviceId](SqlDatabase& db) {
        auto st = db.prepare(kConvosWithReads);
        st.bindAll(ownDeviceId, afterMs);
        return trimmedNonEmpty(st);
    });
}

QCoro::Task<QStringList> AppDbReceipts::recentReadReceiptTargets(QString convoId, int64_t afterMs, QString ownDeviceId)
{
    return run("recent_read_receipt_targets", [=](SqlDatabase& db) {
        auto st = db.prepare(kReadTargets);
        st.bindAll(convoId, ownDeviceId, afterMs);
        return trimmedNonEmpty(st);
    });
}

QCoro::Task<std::vector<RoomReadReceiptTarget>> AppDbReceipts::roomReadReceiptReconcileTargets(
    QStringList ownDeviceIds, int64_t afterMs, QString thisDeviceId)
{
    QStringList own;
    for (const QString& id : QStringList{thisDeviceId.trimmed()} + ownDeviceIds) {
        if (!id.isEmpty() && !own.contains(id)) {
            own << id;
        }
    }
    // Own device ids are bound one placeholder each; chunked beyond 500 so
    // the statement stays within SQLite's limit on bound values.
    return run("room_read_receipt_reconcile_targets", [own, afterMs](SqlDatabase& db) {
        QString sql = QStringLiteral(
            "SELECT convo_id, sender_device_id, payload_event_id FROM events WHERE substr(convo_id, 1, 6) = 'group:' "
            "AND sender_device_id IS NOT NULL AND sender_device_id != '' AND payload_event_id IS NOT NULL AND "
            "payload_event_id != '' AND read_at_ms IS NOT NULL AND read_at_ms > ? AND type IN ('msg','att','sticker')");
        const auto chunks = AppDb::chunkIds(std::vector<QString>(own.begin(), own.end()));
        for (const auto& chunk : chunks) {
            sql += QStringLiteral(" AND sender_device_id NOT IN (") + placeholders(static_cast<qsizetype>(chunk.size()))
                + QLatin1Char(')');
        }
        sql += QStringLiteral(" ORDER BY read_at_ms DESC LIMIT 64;");
        auto st = db.prepare(sql.toStdString());
        int i = 0;
        st.bind(++i, afterMs);
        for (const auto& chunk : chunks) {
            for (const auto& id : chunk) {
                st.bind(++i, id);
            }
        }
        std::vector<RoomReadReceiptTarget> out;
        while (st.step()) {
            RoomReadReceiptTarget t{st.optText(2).value_or(QString()).trimmed(),
                st.optText(0).value_or(QString()).trimmed(), st.optText(1).value_or(QString()).trimmed()};
            if (!t.payloadEventId.isEmpty() && !t.roomId.isEmpty() && !t.senderDeviceId.isEmpty()) {
                out.push_back(std::move(t));
            }
        }
        return out;
    });
}

QCoro::Task<std::vector<MessageReaction>> AppDbReceipts::messageReactionsForEventIds(QStringList eventIds)
{
    if (eventIds.isEmpty()) {
        co_return std::vector<MessageReaction>{};
    }
    auto job = run("message_reactions_for_events", [eventIds](SqlDatabase& db) {
        std::vector<MessageReaction> out;
        for (const auto& chunk : AppDb::chunkIds(std::vector<QString>(eventIds.begin(), eventIds.end()))) {
            auto st = db.prepare((QLatin1String(kReactionsColumns) + placeholders(static_cast<qsizetype>(chunk.size()))
                + QStringLiteral(");"))
                                     .toStdString());
            int i = 0;
            for (const auto& id : chunk) {
                st.bind(++i, id);
            }
            while (st.step()) {
                out.push_back(MessageReaction{st.text(0), st.text(1), st.text(2), st.optText(3), st.optText(4),
                    st.text(5), st.optInt64(6).value_or(0), st.optInt64(7).value_or(0)});
            }
        }
        std::stable_sort(out.begin(), out.end(),
            [](const MessageReaction& a, const MessageReaction& b) { return a.updatedAtMs > b.updatedAtMs; });
        return out;
    });
    co_return co_await std::move(job);
}

} // namespace quorvell
