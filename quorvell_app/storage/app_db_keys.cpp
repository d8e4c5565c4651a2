// Skipped message keys, device capabilities and room key state.
#include "storage/app_db.h"

#include <algorithm>

namespace quorvell {

namespace {

constexpr const char* kSkippedGet
    = "SELECT peer_device_id, dh_pub_b64, msg_num, mk_b64, created_at_ms FROM skipped_message_keys "
      "WHERE peer_device_id = ? AND dh_pub_b64 = ? AND msg_num = ?;";
constexpr const char* kSkippedInsert
    = "INSERT OR IGNORE INTO skipped_message_keys(peer_device_id, dh_pub_b64, msg_num, mk_b64, created_at_ms) "
      "VALUES(?,?,?,?,?);";
constexpr const char* kSkippedDelete
    = "DELETE FROM skipped_message_keys WHERE peer_device_id = ? AND dh_pub_b64 = ? AND msg_num = ?;";
constexpr const char* kSkippedTrim = "DELETE FROM skipped_message_keys WHERE peer_device_id = ?1 AND rowid NOT IN "
                                     "(SELECT rowid FROM skipped_message_keys WHERE peer_device_id = ?1 "
                                     "ORDER BY created_at_ms DESC, msg_num DESC LIMIT ?2);";
constexpr const char* kSkippedPrune = "DELETE FROM skipped_message_keys WHERE created_at_ms < ?;";
constexpr const char* kRoomSkippedPrune = "DELETE FROM room_skipped_keys WHERE created_at_ms < ?;";
constexpr const char* kDeviceCapsPut
    = "INSERT OR REPLACE INTO device_caps(device_id, caps, updated_at_ms) VALUES(?, ?, ?);";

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
constexpr const char* kSnapshotPut
    = "INSERT OR REPLACE INTO room_member_snapshot(room_id, device_ids_csv, updated_at_ms) VALUES(?, ?, ?);";
constexpr const char* kSnapshotGet = "SELECT device_ids_csv FROM room_member_snapshot WHERE room_id = ?;";
constexpr const char* kWirePut
    = "INSERT OR REPLACE INTO room_outbound_wires(payload_event_id, room_id, epoch, wire_b64, created_at_ms) "
      "VALUES(?, ?, ?, ?, ?);";
constexpr const char* kReceiptGet
    = "SELECT status, updated_at_ms FROM room_message_receipts WHERE payload_event_id = ? AND reader_profile_id = ?;";
constexpr const char* kReceiptPut
    = "INSERT OR REPLACE INTO room_message_receipts(payload_event_id, reader_profile_id, reader_device_id, status, "
      "updated_at_ms) VALUES(?, ?, ?, ?, ?);";

QString placeholders(qsizetype n)
{
    QString s;
    s.reserve(n * 2);
    for (qsizetype i = 0; i < n; ++i) {
        s += i ? QStringLiteral(",?") : QStringLiteral("?");
    }
    return s;
}

std::optional<RoomSendKeyRow> sendKeyGet(SqlDatabase& db, const QString& roomId)
{
    auto st = db.prepare(kSendKeyGet);
    st.bind(1, roomId);
    if (!st.step()) {
        return std::nullopt;
    }
    return RoomSendKeyRow{st.text(0), st.int64(1), st.blob(2), st.int64(3), st.int64(4), st.optBlob(5)};
}

int receiptRank(const QString& status)
{
    if (status == QLatin1String("read")) {
        return 2;
    }
    if (status == QLatin1String("delivered")) {
        return 1;
    }
    return 0;
}

} // namespace

// ---- Skipped message keys ----

std::optional<SkippedKeyRow> AppDb::skippedKeyGet(
    const QString& peerDeviceId, const QString& dhPubB64, int64_t msgNum, Txn& txn)
{
    auto st = txn.db().prepare(kSkippedGet);
    st.bindAll(peerDeviceId, dhPubB64, msgNum);
    if (!st.step()) {
        return std::nullopt;
    }
    return SkippedKeyRow{st.text(0), st.text(1), st.int64(2), st.textBytes(3), st.int64(4)};
}

void AppDb::skippedKeyUpsert(
    const QString& peerDeviceId, const QString& dhPubB64, const QByteArray& mkB64, int64_t msgNum, Txn& txn)
{
    auto st = txn.db().prepare(kSkippedInsert);
    st.bindAll(peerDeviceId, dhPubB64, msgNum);
    st.bindTextBytes(4, mkB64);
    st.bind(5, txn.nowMs());
    st.run();
}

void AppDb::skippedKeysUpsertMany(const QString& peerDeviceId, const std::vector<SkippedKeyEntry>& entries, Txn& txn)
{
    if (entries.empty()) {
        return;
    }
    const int64_t now = txn.nowMs();
    auto st = txn.db().prepare(kSkippedInsert);
    for (const auto& e : entries) {
        st.reset();
        st.bindAll(peerDeviceId, e.dhPubB64, e.msgNum);
        st.bindTextBytes(4, e.mkB64);
        st.bind(5, now);
        st.run();
    }
}

void AppDb::skippedKeyDelete(const QString& peerDeviceId, const QString& dhPubB64, int64_t msgNum, Txn& txn)
{
    txn.db().exec(kSkippedDelete, peerDeviceId, dhPubB64, msgNum);
}

int64_t AppDb::skippedKeysTrimForPeer(const QString& peerDeviceId, Txn& txn)
{
    return txn.db().exec(kSkippedTrim, peerDeviceId, kSkippedKeysKeepPerPeer);
}

QCoro::Task<int64_t> AppDb::skippedKeysPrune(int64_t cutoffMs)
{
    auto conn = _conn;
    auto fut1 = conn->run([cutoffMs](SqlDatabase& db) { return db.exec(kSkippedPrune, cutoffMs); });
    co_return co_await fut1;
}

int64_t AppDb::skippedKeysPrune(int64_t cutoffMs, Txn& txn)
{
    return txn.db().exec(kSkippedPrune, cutoffMs);
}

QCoro::Task<int64_t> AppDb::roomSkippedKeysPrune(int64_t cutoffMs)
{
    auto conn = _conn;
    auto fut2 = conn->run([cutoffMs](SqlDatabase& db) { return db.exec(kRoomSkippedPrune, cutoffMs); });
    co_return co_await fut2;
}

int64_t AppDb::roomSkippedKeysPrune(int64_t cutoffMs, Txn& txn)
{
    return txn.db().exec(kRoomSkippedPrune, cutoffMs);
}

// ---- Device capabilities ----

QCoro::Task<void> AppDb::deviceCapsPut(QStringList caps, QString deviceId, int64_t updatedAtMs)
{
    const std::weak_ptr<char> alive = _alive; // this object may go while we wait
    const QString id = deviceId.trimmed();
    if (id.isEmpty()) {
        co_return;
    }
    caps.removeDuplicates();
    std::sort(caps.begin(), caps.end()); // QString's operator< compares UTF-16 code units
    const QString joined = caps.join(QLatin1Char(','));
    auto conn = _conn;
    try {
        auto fut3 = conn->run(
            [id, joined, updatedAtMs](SqlDatabase& db) { db.exec(kDeviceCapsPut, id, joined, updatedAtMs); });
        co_await fut3;
    } catch (const std::exception& e) {
        if (!alive.expired()) {
            logSwallowed("device_caps_put_failed", e);
        }
    }
}

QCoro::Task<QSet<QString>> AppDb::deviceIdsWithCap(QString cap, QStringList deviceIds)
{
    const std::weak_ptr<char> alive = _alive; // this object may go while we wait
    std::vector<QString> ids;
    for (const auto& raw : deviceIds) {
        const QString id = raw.trimmed();
        if (!id.isEmpty()) {
            ids.push_back(id);
        }
    }
    if (ids.empty()) {
        co_return QSet<QString>{};
    }
    auto conn = _conn;
    QSet<QString> found;
    for (const auto& chunk : chunkIds(ids)) {
        try {
            auto fut4 = conn->run([chunk, cap](SqlDatabase& db) {
                auto st = db.prepare(("SELECT device_id, caps FROM device_caps WHERE device_id IN ("
                    + placeholders(static_cast<qsizetype>(chunk.size())) + ")")
                                         .toStdString());
                int i = 0;
                for (const auto& id : chunk) {
                    st.bind(++i, id);
                }
                QSet<QString> out;
                while (st.step()) {
                    const QStringList pieces = st.text(1).split(QLatin1Char(','));
                    if (pieces.contains(cap)) {
                        out.insert(st.text(0));
                    }
                }
                return out;
            });
            const auto part = co_await fut4;
            found.unite(part);
        } catch (const std::exception& e) {
            if (!alive.expired()) {
                logSwallowed("device_caps_query_failed", e);
            }
            break;
        }
    }
    co_return found;
}

// ---- Room key state ----

QCoro::Task<std::optional<RoomSendKeyRow>> AppDb::roomSendKeyGet(QString roomId)
{
    auto conn = _conn;
    auto fut5 = conn->run([roomId](SqlDatabase& db) { return sendKeyGet(db, roomId); });
    co_return co_await fut5;
}

std::optional<RoomSendKeyRow> AppDb::roomSendKeyGet(const QString& roomId, Txn& txn)
{
    return sendKeyGet(txn.db(), roomId);
}

void AppDb::roomSendKeyPut(const QString& roomId, int64_t epoch, const QByteArray& chainKey, int64_t createdAtMs,
    const QByteArray& signingSeed, Txn& txn)
{
    auto st = txn.db().prepare(kSendKeyPut);
    st.bind(1, roomId);
    st.bind(2, epoch);
    st.bindBlob(3, chainKey);
    st.bind(4, createdAtMs);
    st.bindBlob(5, signingSeed);
    st.run();
}

QCoro::Task<bool> AppDb::roomSendKeyAdvance(QString roomId, int64_t epoch, QByteArray nextChainKey, int64_t nextCounter)
{
    auto conn = _conn;
    auto fut6 = conn->run([=](SqlDatabase& db) {
        auto st = db.prepare(kSendKeyAdvance);
        st.bindBlob(1, nextChainKey);
        st.bind(2, nextCounter);
        st.bind(3, roomId);
        st.bind(4, epoch);
        st.run();
        return db.changes() > 0;
    });
    co_return co_await fut6;
}

QCoro::Task<std::optional<RoomRecvKeyRow>> AppDb::roomRecvKeyGet(QString roomId, QString senderDeviceId, int64_t epoch)
{
    auto conn = _conn;
    auto fut7 = conn->run([=](SqlDatabase& db) -> std::optional<RoomRecvKeyRow> {
        auto st = db.prepare(kRecvKeyGet);
        st.bindAll(roomId, senderDeviceId, epoch);
        if (!st.step()) {
            return std::nullopt;
        }
        return RoomRecvKeyRow{st.text(0), st.text(1), st.int64(2), st.blob(3), st.int64(4), st.int64(5), st.optBlob(6)};
    });
    co_return co_await fut7;
}

QCoro::Task<void> AppDb::roomKeyDeliveryMark(
    QString roomId, QString memberDeviceId, int64_t epoch, int64_t deliveredAtMs)
{
    auto conn = _conn;
    auto fut8
        = conn->run([=](SqlDatabase& db) { db.exec(kDeliveryMark, roomId, memberDeviceId, epoch, deliveredAtMs); });
    co_await fut8;
}

void AppDb::roomKeyDeliveryClear(const QString& roomId, Txn& txn)
{
    txn.db().exec(kDeliveryClear, roomId);
}

QCoro::Task<std::optional<int64_t>> AppDb::roomKeyConfirmedEpoch(QString roomId, QString memberDeviceId)
{
    auto conn = _conn;
    auto fut9 = conn->run([=](SqlDatabase& db) -> std::optional<int64_t> {
        const auto v = db.queryInt(kConfirmedEpoch, roomId, memberDeviceId);
        if (!v || *v < 0) {
            return std::nullopt;
        }
        return v;
    });
    co_return co_await fut9;
}

QCoro::Task<QSet<QString>> AppDb::roomKeyRawReadyDevices(QString roomId, int64_t epoch)
{
    const std::weak_ptr<char> alive = _alive; // this object may go while we wait
    auto conn = _conn;
    try {
        auto fut10 = conn->run([=](SqlDatabase& db) {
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
        });
        co_return co_await fut10;
    } catch (const std::exception& e) {
        if (!alive.expired()) {
            logSwallowed("room_raw_ready_failed", e);
        }
        co_return QSet<QString>{};
    }
}

QCoro::Task<void> AppDb::roomKeyDeliveryConfirm(
    QString roomId, QString memberDeviceId, int64_t epoch, int64_t confirmedAtMs)
{
    auto conn = _conn;
    auto fut11 = conn->run(
        [=](SqlDatabase& db) { db.exec(kDeliveryConfirm, epoch, confirmedAtMs, epoch, roomId, memberDeviceId); });
    co_await fut11;
}

QCoro::Task<void> AppDb::roomKeyRawConfirm(QString roomId, QString memberDeviceId, int64_t epoch)
{
    const std::weak_ptr<char> alive = _alive; // this object may go while we wait
    auto conn = _conn;
    try {
        auto fut12 = conn->run([=](SqlDatabase& db) { db.exec(kRawConfirm, epoch, roomId, memberDeviceId); });
        co_await fut12;
    } catch (const std::exception& e) {
        if (!alive.expired()) {
            logSwallowed("room_raw_confirm_failed", e);
        }
    }
}

void AppDb::roomMemberSnapshotPut(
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
    txn.db().exec(kSnapshotPut, roomId, ids.join(QLatin1Char(',')), updatedAtMs);
}

QCoro::Task<QStringList> AppDb::roomMemberSnapshotGet(QString roomId)
{
    auto conn = _conn;
    auto fut13 = conn->run([roomId](SqlDatabase& db) {
        const QString csv = db.queryText(kSnapshotGet, roomId).value_or(QString());
        return csv.split(QLatin1Char(','), Qt::SkipEmptyParts);
    });
    co_return co_await fut13;
}

QCoro::Task<void> AppDb::roomOutboundWirePut(
    QString roomId, QString payloadEventId, int64_t epoch, QString wireB64, int64_t createdAtMs)
{
    auto conn = _conn;
    auto fut14
        = conn->run([=](SqlDatabase& db) { db.exec(kWirePut, payloadEventId, roomId, epoch, wireB64, createdAtMs); });
    co_await fut14;
}

QCoro::Task<void> AppDb::roomOutboundWiresDelete(QStringList payloadEventIds)
{
    const std::weak_ptr<char> alive = _alive; // this object may go while we wait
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
    auto conn = _conn;
    try {
        auto fut15 = conn->run([ids](SqlDatabase& db) {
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
        });
        co_await fut15;
    } catch (const std::exception& e) {
        if (!alive.expired()) {
            logSwallowed("room_wires_delete_failed", e);
        }
    }
}

QCoro::Task<void> AppDb::roomMessageReceiptUpsert(QString payloadEventId, std::optional<QString> readerDeviceId,
    QString readerProfileId, QString status, int64_t atMs)
{
    const std::weak_ptr<char> alive = _alive; // this object may go while we wait
    const QString payload = payloadEventId.trimmed();
    const QString reader = readerProfileId.trimmed();
    if (payload.isEmpty() || reader.isEmpty()) {
        co_return;
    }
    const QString normalized = status.trimmed().toLower();
    if (normalized != QLatin1String("delivered") && normalized != QLatin1String("read")) {
        co_return;
    }
    std::optional<QString> device;
    if (readerDeviceId && !readerDeviceId->trimmed().isEmpty()) {
        device = readerDeviceId->trimmed();
    }
    auto conn = _conn;
    auto fut16 = conn->run([=](SqlDatabase& db) {
        auto st = db.prepare(kReceiptGet);
        st.bindAll(payload, reader);
        std::optional<QString> storedStatus;
        int64_t storedAt = 0;
        if (st.step()) {
            storedStatus = st.text(0);
            storedAt = st.int64(1);
        }
        QString writeStatus = normalized;
        int64_t writeAt = atMs;
        if (storedStatus) {
            if (receiptRank(normalized) < receiptRank(*storedStatus)) {
                writeStatus = *storedStatus;
            }
            writeAt = std::max(storedAt, atMs);
        }
        db.exec(kReceiptPut, payload, reader, device, writeStatus, writeAt);
        return !storedStatus || *storedStatus != writeStatus;
    });
    const bool changed = co_await fut16;
    if (changed) {
        if (!alive.expired()) {
            ++roomReceiptSeq;
        }
    }
}

} // namespace quorvell
