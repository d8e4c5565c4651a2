// Room key state: send and receive chains, delivery and confirmation marks,
// member snapshots and the wires kept for re-delivery.
#include "storage/app_db_room_keys.h"

#include <algorithm>

namespace quorvell {

namespace {

constexpr const char* kSendKeyGet
    = "SELECT room_id, epoch, chain_key, counter, created_at_ms, signing_seed FROM room_send_keys WHERE room_id = ?;";
constexpr const char* kSendKeyPut
    = "INSERT OR REPLACE INTO room_send_keys(room_id, epoch, chain_key, counter, created_at_ms, signing_seed) "
      "VALUES(?, ?, ?, 0, ?, ?);";
constexpr const char* kSendKeyAdvance
    = "UPDATE room_send_keys SET chain_key = ?, counter = ? WHERE room_id = ? AND epoch = ?;";
constexpr const char* kRecvKeyGet
    = "SELECT room_id, sender_device_id, epoch, chain_key, counter, updated_at_ms, signing_pub FROM room_recv_keys "
      "WHERE room_id = ? AND sender_device_id = ? AND epoch = ?;";
constexpr const char* kRecvKeyPut
    = "INSERT OR REPLACE INTO room_recv_keys(room_id, sender_device_id, epoch, chain_key, counter, updated_at_ms, "
      "signing_pub) VALUES(?, ?, ?, ?, ?, ?, ?);";
constexpr const char* kRecvKeyAdvance = "UPDATE room_recv_keys SET chain_key = ?, counter = ?, updated_at_ms = ? "
                                        "WHERE room_id = ? AND sender_device_id = ? AND epoch = ?;";
constexpr const char* kSkippedPut
    = "INSERT OR IGNORE INTO room_skipped_keys(room_id, sender_device_id, epoch, counter, message_key, "
      "created_at_ms) VALUES(?, ?, ?, ?, ?, ?);";
constexpr const char* kRoomSkippedGet = "SELECT message_key FROM room_skipped_keys "
                                        "WHERE room_id = ? AND sender_device_id = ? AND epoch = ? AND counter = ?;";
constexpr const char* kRoomSkippedDelete
    = "DELETE FROM room_skipped_keys WHERE room_id = ? AND sender_device_id = ? AND epoch = ? AND counter = ?;";
constexpr const char* kSenderKeyDiagnostics
    = "SELECT s.room_id, s.epoch, s.counter, "
      "(SELECT COUNT(*) FROM room_key_delivery d WHERE d.room_id = s.room_id AND d.epoch >= s.epoch), "
      "(SELECT COUNT(*) FROM room_key_delivery d WHERE d.room_id = s.room_id AND d.confirmed_epoch >= s.epoch) "
      "FROM room_send_keys s ORDER BY s.room_id ASC LIMIT ?;";
constexpr const char* kDeliveryMark
    = "INSERT INTO room_key_delivery(room_id, peer_device_id, epoch, delivered_at_ms) VALUES(?,?,?,?) "
      "ON CONFLICT(room_id, peer_device_id) DO UPDATE SET   delivered_at_ms = CASE WHEN excluded.epoch >= "
      "room_key_delivery.epoch     THEN excluded.delivered_at_ms ELSE room_key_delivery.delivered_at_ms END,   "
      "epoch = MAX(room_key_delivery.epoch, excluded.epoch)";
constexpr const char* kDeliveryClear = "DELETE FROM room_key_delivery WHERE room_id = ?;";
constexpr const char* kConfirmedEpoch
    = "SELECT confirmed_epoch FROM room_key_delivery WHERE room_id = ? AND peer_device_id = ?;";
constexpr const char* kRawReady
    = "SELECT peer_device_id FROM room_key_delivery WHERE room_id = ? AND confirmed_epoch >= ? AND raw_epoch >= ?;";
constexpr const char* kDeliveryConfirm
    = "UPDATE room_key_delivery SET   confirmed_at_ms = CASE WHEN ? >= confirmed_epoch THEN ? ELSE confirmed_at_ms "
      "END,   confirmed_epoch = MAX(confirmed_epoch, ?) WHERE room_id = ? AND peer_device_id = ?";
constexpr const char* kRawConfirm
    = "UPDATE room_key_delivery SET raw_epoch = MAX(raw_epoch, ?) WHERE room_id = ? AND peer_device_id = ?";
constexpr const char* kMemberSnapshotPut
    = "INSERT OR REPLACE INTO room_member_snapshot(room_id, device_ids_csv, updated_at_ms) VALUES(?, ?, ?);";
constexpr const char* kSnapshotGet = "SELECT device_ids_csv FROM room_member_snapshot WHERE room_id = ?;";
constexpr const char* kWirePut
    = "INSERT OR REPLACE INTO room_outbound_wires(payload_event_id, room_id, epoch, wire_b64, created_at_ms) "
      "VALUES(?, ?, ?, ?, ?);";

std::optional<RoomSendKeyRow> sendKeyGet(SqlDatabase& db, const QString& roomId)
{
    auto st = db.prepare(kSendKeyGet);
    st.bind(1, roomId);
    if (!st.step()) {
        return std::nullopt;
    }
    return RoomSendKeyRow{st.text(0), st.int64(1), st.blob(2), st.int64(3), st.int64(4), st.optBlob(5)};
}

} // namespace

QCoro::Task<std::optional<RoomSendKeyRow>> AppDbRoomKeys::roomSendKeyGet(QString roomId)
{
    return run("room_send_key_get", [roomId](SqlDatabase& db) { return sendKeyGet(db, roomId); });
}

std::optional<RoomSendKeyRow> AppDbRoomKeys::roomSendKeyGet(const QString& roomId, Txn& txn)
{
    return sendKeyGet(txn.db(), roomId);
}

void AppDbRoomKeys::roomSendKeyPut(const QString& roomId, int64_t epoch, const QByteArray& chainKey,
    int64_t createdAtMs, const QByteArray& signingSeed, Txn& txn)
{
    auto st = txn.db().prepare(kSendKeyPut);
    st.bind(1, roomId);
    st.bind(2, epoch);
    st.bindBlob(3, chainKey);
    st.bind(4, createdAtMs);
    st.bindBlob(5, signingSeed);
    st.run();
}

QCoro::Task<bool> AppDbRoomKeys::roomSendKeyAdvance(
    QString roomId, int64_t epoch, QByteArray nextChainKey, int64_t nextCounter)
{
    return run("room_send_key_advance", [=](SqlDatabase& db) {
        auto st = db.prepare(kSendKeyAdvance);
        st.bindBlob(1, nextChainKey);
        st.bind(2, nextCounter);
        st.bind(3, roomId);
        st.bind(4, epoch);
        st.run();
        return db.changes() > 0;
    });
}

QCoro::Task<std::optional<RoomRecvKeyRow>> AppDbRoomKeys::roomRecvKeyGet(
    QString roomId, QString senderDeviceId, int64_t epoch)
{
    return run("room_recv_key_get", [=](SqlDatabase& db) -> std::optional<RoomRecvKeyRow> {
        auto st = db.prepare(kRecvKeyGet);
        st.bindAll(roomId, senderDeviceId, epoch);
        if (!st.step()) {
            return std::nullopt;
        }
        return RoomRecvKeyRow{st.text(0), st.text(1), st.int64(2), st.blob(3), st.int64(4), st.int64(5), st.optBlob(6)};
    });
}

QCoro::Task<void> AppDbRoomKeys::roomRecvKeyPut(QString roomId, QString senderDeviceId, int64_t epoch,
    QByteArray chainKey, int64_t counter, int64_t updatedAtMs, std::optional<QByteArray> signingPub)
{
    return run("room_recv_key_put", [=](SqlDatabase& db) {
        auto st = db.prepare(kRecvKeyPut);
        st.bindAll(roomId, senderDeviceId, epoch);
        st.bindBlob(4, chainKey);
        st.bind(5, counter);
        st.bind(6, updatedAtMs);
        if (signingPub) {
            st.bindBlob(7, *signingPub);
        } else {
            st.bind(7, SqlNull{});
        }
        st.run();
    });
}

QCoro::Task<void> AppDbRoomKeys::roomRecvKeyAdvance(QString roomId, QString senderDeviceId, int64_t epoch,
    QByteArray nextChainKey, int64_t nextCounter, int64_t updatedAtMs)
{
    return run("room_recv_key_advance", [=](SqlDatabase& db) {
        auto st = db.prepare(kRecvKeyAdvance);
        st.bindBlob(1, nextChainKey);
        st.bind(2, nextCounter);
        st.bind(3, updatedAtMs);
        st.bind(4, roomId);
        st.bind(5, senderDeviceId);
        st.bind(6, epoch);
        st.run();
    });
}

QCoro::Task<void> AppDbRoomKeys::roomSkippedKeyPut(
    QString roomId, QString senderDeviceId, int64_t epoch, int64_t counter, QByteArray messageKey, int64_t createdAtMs)
{
    return run("room_skipped_key_put", [=](SqlDatabase& db) {
        auto st = db.prepare(kSkippedPut);
        st.bindAll(roomId, senderDeviceId, epoch, counter);
        st.bindBlob(5, messageKey);
        st.bind(6, createdAtMs);
        st.run();
    });
}

QCoro::Task<std::optional<QByteArray>> AppDbRoomKeys::roomSkippedKeyGet(
    QString roomId, QString senderDeviceId, int64_t epoch, int64_t counter)
{
    return run("room_skipped_key_get", [=](SqlDatabase& db) -> std::optional<QByteArray> {
        auto st = db.prepare(kRoomSkippedGet);
        st.bindAll(roomId, senderDeviceId, epoch, counter);
        if (!st.step()) {
            return std::nullopt;
        }
        return st.optBlob(0);
    });
}

QCoro::Task<void> AppDbRoomKeys::roomSkippedKeyDelete(
    QString roomId, QString senderDeviceId, int64_t epoch, int64_t counter)
{
    return run("room_skipped_key_delete",
        [=](SqlDatabase& db) { db.exec(kRoomSkippedDelete, roomId, senderDeviceId, epoch, counter); });
}

QCoro::Task<std::vector<AppDbRoomKeys::SenderKeyDiagnostics>> AppDbRoomKeys::roomSenderKeyDiagnostics()
{
    return run("room_sender_key_diagnostics", [](SqlDatabase& db) {
        auto st = db.prepare(kSenderKeyDiagnostics);
        st.bind(1, kSenderKeyDiagnosticsLimit);
        std::vector<SenderKeyDiagnostics> out;
        while (st.step()) {
            out.push_back({st.text(0), st.int64(1), st.int64(2), st.int64(3), st.int64(4)});
        }
        return out;
    });
}

QCoro::Task<void> AppDbRoomKeys::roomKeyDeliveryMark(
    QString roomId, QString memberDeviceId, int64_t epoch, int64_t deliveredAtMs)
{
    return run("room_key_delivery_mark",
        [=](SqlDatabase& db) { db.exec(kDeliveryMark, roomId, memberDeviceId, epoch, deliveredAtMs); });
}

void AppDbRoomKeys::roomKeyDeliveryClear(const QString& roomId, Txn& txn)
{
    txn.db().exec(kDeliveryClear, roomId);
}

QCoro::Task<std::optional<int64_t>> AppDbRoomKeys::roomKeyConfirmedEpoch(QString roomId, QString memberDeviceId)
{
    return run("room_key_confirmed_epoch", [=](SqlDatabase& db) -> std::optional<int64_t> {
        const auto v = db.queryInt(kConfirmedEpoch, roomId, memberDeviceId);
        if (!v || *v < 0) {
            return std::nullopt;
        }
        return v;
    });
}

QCoro::Task<QSet<QString>> AppDbRoomKeys::roomKeyRawReadyDevices(QString roomId, int64_t epoch)
{
    return run(
        "room_raw_ready",
        [=](SqlDatabase& db) {
            auto st = db.prepare(kRawReady);
            st.bindAll(roomId, epoch, epoch);
            QSet<QString> out;
            while (st.step()) {
                const QString id = st.text(0).trimmed();
                if (!id.isEmpty()) {
                    out.insert(id);
                }
            }
            return out;
        },
        OnFailure::logAndSwallow);
}

QCoro::Task<void> AppDbRoomKeys::roomKeyDeliveryConfirm(
    QString roomId, QString memberDeviceId, int64_t epoch, int64_t confirmedAtMs)
{
    return run("room_key_delivery_confirm",
        [=](SqlDatabase& db) { db.exec(kDeliveryConfirm, epoch, confirmedAtMs, epoch, roomId, memberDeviceId); });
}

QCoro::Task<void> AppDbRoomKeys::roomKeyRawConfirm(QString roomId, QString memberDeviceId, int64_t epoch)
{
    return run(
        "room_raw_confirm", [=](SqlDatabase& db) { db.exec(kRawConfirm, epoch, roomId, memberDeviceId); },
        OnFailure::logAndSwallow);
}

void AppDbRoomKeys::roomMemberSnapshotPut(
    const QString& roomId, const QStringList& memberDeviceIds, int64_t updatedAtMs, Txn& txn)
{
    QStringList ids;
    for (const auto& raw : memberDeviceIds) {
        const QString id = raw.trimmed();
        if (!id.isEmpty() && !id.contains(QLatin1Char(','))) {
            ids << id;
        }
    }
    ids.removeDuplicates();
    std::sort(ids.begin(), ids.end());
    txn.db().exec(kMemberSnapshotPut, roomId, ids.join(QLatin1Char(',')), updatedAtMs);
}

QCoro::Task<QStringList> AppDbRoomKeys::roomMemberSnapshotGet(QString roomId)
{
    return run("room_member_snapshot_get", [roomId](SqlDatabase& db) {
        const QString csv = db.queryText(kSnapshotGet, roomId).value_or(QString());
        return csv.split(QLatin1Char(','), Qt::SkipEmptyParts);
    });
}

QCoro::Task<void> AppDbRoomKeys::roomOutboundWirePut(
    QString roomId, QString payloadEventId, int64_t epoch, QString wireB64, int64_t createdAtMs)
{
    return run("room_wire_put",
        [=](SqlDatabase& db) { db.exec(kWirePut, payloadEventId, roomId, epoch, wireB64, createdAtMs); });
}

QCoro::Task<void> AppDbRoomKeys::roomOutboundWiresDelete(QStringList payloadEventIds)
{
    std::vector<QString> ids;
    for (const auto& raw : payloadEventIds) {
        const QString id = raw.trimmed();
        if (!id.isEmpty()) {
            ids.push_back(id);
        }
    }
    if (ids.empty()) {
        co_return;
    }
    auto del = run(
        "room_wires_delete",
        [ids](SqlDatabase& db) {
            // Pieces of 500 keep every statement under SQLite's limit on
            // bound values; a single statement over a long list would fail
            // and, being swallowed, leave every wire behind.
            for (const char* table : {"room_outbound_wires", "room_outbound_resends"}) {
                for (const auto& chunk : AppDb::chunkIds(ids)) {
                    auto st
                        = db.prepare(QStringLiteral("DELETE FROM %1 WHERE payload_event_id IN (%2)")
                                         .arg(QLatin1String(table), placeholders(static_cast<qsizetype>(chunk.size())))
                                         .toStdString());
                    int i = 0;
                    for (const auto& id : chunk) {
                        st.bind(++i, id);
                    }
                    st.run();
                }
            }
        },
        OnFailure::logAndSwallow);
    co_await std::move(del);
}

} // namespace quorvell
