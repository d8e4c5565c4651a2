// Skipped message keys, device capabilities and handshake signature marks.
#include "storage/app_db_keys.h"

#include "storage/app_db_kv.h"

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
constexpr const char* kSigCapablePrefix = "hs_sig_capable:";

} // namespace

// ---- Skipped message keys ----

std::optional<SkippedKeyRow> AppDbKeys::skippedKeyGet(
    const QString& peerDeviceId, const QString& dhPubB64, int64_t msgNum, Txn& txn)
{
    auto st = txn.db().prepare(kSkippedGet);
    st.bindAll(peerDeviceId, dhPubB64, msgNum);
    if (!st.step()) {
        return std::nullopt;
    }
    return SkippedKeyRow{st.text(0), st.text(1), st.int64(2), st.textBytes(3), st.int64(4)};
}

void AppDbKeys::skippedKeyUpsert(
    const QString& peerDeviceId, const QString& dhPubB64, const QByteArray& mkB64, int64_t msgNum, Txn& txn)
{
    auto st = txn.db().prepare(kSkippedInsert);
    st.bindAll(peerDeviceId, dhPubB64, msgNum);
    st.bindTextBytes(4, mkB64);
    st.bind(5, txn.nowMs());
    st.run();
}

void AppDbKeys::skippedKeysUpsertMany(
    const QString& peerDeviceId, const std::vector<SkippedKeyEntry>& entries, Txn& txn)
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

void AppDbKeys::skippedKeyDelete(const QString& peerDeviceId, const QString& dhPubB64, int64_t msgNum, Txn& txn)
{
    txn.db().exec(kSkippedDelete, peerDeviceId, dhPubB64, msgNum);
}

int64_t AppDbKeys::skippedKeysTrimForPeer(const QString& peerDeviceId, Txn& txn)
{
    return txn.db().exec(kSkippedTrim, peerDeviceId, kSkippedKeysKeepPerPeer);
}

QCoro::Task<int64_t> AppDbKeys::skippedKeysPrune(int64_t cutoffMs)
{
    return run("skipped_keys_prune", [cutoffMs](SqlDatabase& db) { return db.exec(kSkippedPrune, cutoffMs); });
}

int64_t AppDbKeys::skippedKeysPrune(int64_t cutoffMs, Txn& txn)
{
    return txn.db().exec(kSkippedPrune, cutoffMs);
}

QCoro::Task<int64_t> AppDbKeys::roomSkippedKeysPrune(int64_t cutoffMs)
{
    return run("room_skipped_keys_prune", [cutoffMs](SqlDatabase& db) { return db.exec(kRoomSkippedPrune, cutoffMs); });
}

int64_t AppDbKeys::roomSkippedKeysPrune(int64_t cutoffMs, Txn& txn)
{
    return txn.db().exec(kRoomSkippedPrune, cutoffMs);
}

// ---- Device capabilities ----

QCoro::Task<void> AppDbKeys::deviceCapsPut(QStringList caps, QString deviceId, int64_t updatedAtMs)
{
    const QString id = deviceId.trimmed();
    if (id.isEmpty()) {
        co_return;
    }
    caps.removeDuplicates();
    std::sort(caps.begin(), caps.end()); // QString's operator< compares UTF-16 code units
    const QString joined = caps.join(QLatin1Char(','));
    auto put = run(
        "device_caps_put",
        [id, joined, updatedAtMs](SqlDatabase& db) { db.exec(kDeviceCapsPut, id, joined, updatedAtMs); },
        OnFailure::logAndSwallow);
    co_await std::move(put);
}

QCoro::Task<QSet<QString>> AppDbKeys::deviceIdsWithCap(QString cap, QStringList deviceIds)
{
    const auto alive = guard(); // this area may go while we wait
    std::vector<QString> ids;
    for (const auto& raw : deviceIds) {
        const QString id = raw.trimmed();
        if (!id.isEmpty()) {
            ids.push_back(id);
        }
    }
    QSet<QString> found;
    for (const auto& chunk : AppDb::chunkIds(ids)) {
        if (!alive) {
            break;
        }
        // None when the query failed: the search ends with what was found.
        auto query = run(
            "device_caps_query",
            [chunk, cap](SqlDatabase& db) -> std::optional<QSet<QString>> {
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
            },
            OnFailure::logAndSwallow);
        const auto part = co_await std::move(query);
        if (!part) {
            break;
        }
        found.unite(*part);
    }
    co_return found;
}

// ---- Handshake signature marks ----

QCoro::Task<std::optional<QString>> AppDbKeys::handshakeSigCapableKey(QString deviceId)
{
    const QString id = deviceId.trimmed();
    if (id.isEmpty()) {
        co_return std::nullopt;
    }
    try {
        auto get = store().kv().localKvGet(QLatin1String(kSigCapablePrefix) + id);
        co_return co_await std::move(get);
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

QCoro::Task<void> AppDbKeys::handshakeSigCapableSet(QString deviceId, QString value)
{
    const QString id = deviceId.trimmed();
    const QString v = value.trimmed();
    if (id.isEmpty() || v.isEmpty()) {
        co_return;
    }
    auto set = store().kv().localKvSet(QLatin1String(kSigCapablePrefix) + id, v);
    co_await std::move(set);
}

} // namespace quorvell
