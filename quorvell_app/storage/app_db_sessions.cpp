// Pairwise ratchet session records: V3 sessions, their archive, legacy V1.
#include "storage/app_db_sessions.h"

#include "storage/app_db_contacts.h"
#include "storage/app_db_keys.h"
#include "storage/app_db_kv.h"

namespace quorvell {

namespace {

constexpr const char* kSessionV3Select
    = "SELECT peer_device_id, root_key_b64, dh_self_seed_b64, dh_self_pub_b64, dh_remote_pub_b64, "
      "send_chain_key_b64, recv_chain_key_b64, ns, nr, pn, updated_at_ms, created_at_ms, initiator_pending_at_ms, "
      "epoch, handshake_base_pub_b64, pending_prekey_header_json FROM sessions_v3 WHERE peer_device_id = ?;";
constexpr const char* kSessionV3Replace
    = "INSERT OR REPLACE INTO sessions_v3(peer_device_id, root_key_b64, dh_self_seed_b64, dh_self_pub_b64, "
      "dh_remote_pub_b64, send_chain_key_b64, recv_chain_key_b64, ns, nr, pn, updated_at_ms, created_at_ms, "
      "initiator_pending_at_ms, epoch, handshake_base_pub_b64, pending_prekey_header_json) "
      "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?);";
constexpr const char* kSessionV3Cas
    = "UPDATE sessions_v3 SET root_key_b64 = ?, dh_self_seed_b64 = ?, dh_self_pub_b64 = ?, dh_remote_pub_b64 = ?, "
      "send_chain_key_b64 = ?, recv_chain_key_b64 = ?, ns = ?, nr = ?, pn = ?, updated_at_ms = ? "
      "WHERE peer_device_id = ? AND root_key_b64 = ? AND dh_self_pub_b64 = ? "
      "AND COALESCE(dh_remote_pub_b64, '') = ? AND COALESCE(send_chain_key_b64, '') = ? "
      "AND COALESCE(recv_chain_key_b64, '') = ? AND ns = ? AND nr = ? AND pn = ?;";
constexpr const char* kSessionV3SetHandshakeWithBase
    = "UPDATE sessions_v3 SET handshake_base_pub_b64 = ?, pending_prekey_header_json = ? WHERE peer_device_id = ?;";
constexpr const char* kSessionV3SetHandshakeHeaderOnly
    = "UPDATE sessions_v3 SET pending_prekey_header_json = ? WHERE peer_device_id = ?;";
constexpr const char* kSessionV3SetEpoch = "UPDATE sessions_v3 SET epoch = ? WHERE peer_device_id = ?;";
constexpr const char* kSessionV3SetPending
    = "UPDATE sessions_v3 SET initiator_pending_at_ms = ? WHERE peer_device_id = ?;";
constexpr const char* kSessionV3Epoch = "SELECT epoch FROM sessions_v3 WHERE peer_device_id = ?;";
constexpr const char* kSessionV3Delete = "DELETE FROM sessions_v3 WHERE peer_device_id = ?;";
constexpr const char* kSkippedKeysDeletePeer = "DELETE FROM skipped_message_keys WHERE peer_device_id = ?;";

constexpr const char* kArchiveInsert
    = "INSERT INTO sessions_v3_archive(peer_device_id, root_key_b64, dh_self_seed_b64, dh_self_pub_b64, "
      "dh_remote_pub_b64, send_chain_key_b64, recv_chain_key_b64, ns, nr, pn, archived_at_ms, handshake_base_pub_b64) "
      "VALUES(?,?,?,?,?,?,?,?,?,?,?,?);";
constexpr const char* kArchiveTrim
    = "DELETE FROM sessions_v3_archive WHERE peer_device_id = ? AND id NOT IN "
      "(SELECT id FROM sessions_v3_archive WHERE peer_device_id = ? ORDER BY id DESC LIMIT ?)";
constexpr const char* kArchiveList
    = "SELECT id, peer_device_id, root_key_b64, dh_self_seed_b64, dh_self_pub_b64, dh_remote_pub_b64, "
      "send_chain_key_b64, recv_chain_key_b64, ns, nr, pn, archived_at_ms, handshake_base_pub_b64 "
      "FROM sessions_v3_archive WHERE peer_device_id = ? ORDER BY id DESC LIMIT ?;";
constexpr const char* kArchiveUpdate
    = "UPDATE sessions_v3_archive SET dh_self_seed_b64 = ?, dh_self_pub_b64 = ?, dh_remote_pub_b64 = ?, "
      "send_chain_key_b64 = ?, recv_chain_key_b64 = ?, ns = ?, nr = ?, pn = ? WHERE id = ?;";

constexpr const char* kSessionV1Select
    = "SELECT peer_device_id, root_key_b64, send_chain_key_b64, recv_chain_key_b64, send_count, recv_count, "
      "created_at_ms, updated_at_ms FROM sessions WHERE peer_device_id = ?;";
constexpr const char* kSessionV1Replace
    = "INSERT OR REPLACE INTO sessions(peer_device_id, root_key_b64, send_chain_key_b64, recv_chain_key_b64, "
      "send_count, recv_count, created_at_ms, updated_at_ms) VALUES(?,?,?,?,?,?,?,?);";
constexpr const char* kSessionV1Created = "SELECT created_at_ms FROM sessions WHERE peer_device_id = ?;";
constexpr const char* kSessionV1Delete = "DELETE FROM sessions WHERE peer_device_id = ?;";

void bindOptBytes(SqlStatement& st, int i, const std::optional<QByteArray>& v)
{
    if (v) {
        st.bindTextBytes(i, *v);
    } else {
        st.bind(i, SqlNull{});
    }
}

// Binds the nine state values at positions first..first+8.
void bindState(SqlStatement& st, int first, const SessionV3State& s)
{
    st.bindTextBytes(first, s.rootKeyB64);
    st.bindTextBytes(first + 1, s.dhSelfSeedB64);
    st.bindTextBytes(first + 2, s.dhSelfPubB64);
    bindOptBytes(st, first + 3, s.dhRemotePubB64);
    bindOptBytes(st, first + 4, s.sendChainKeyB64);
    bindOptBytes(st, first + 5, s.recvChainKeyB64);
    st.bind(first + 6, s.ns);
    st.bind(first + 7, s.nr);
    st.bind(first + 8, s.pn);
}

SessionV3State readState(const SqlStatement& st, int first)
{
    SessionV3State s;
    s.rootKeyB64 = st.textBytes(first);
    s.dhSelfSeedB64 = st.textBytes(first + 1);
    s.dhSelfPubB64 = st.textBytes(first + 2);
    s.dhRemotePubB64 = st.optTextBytes(first + 3);
    s.sendChainKeyB64 = st.optTextBytes(first + 4);
    s.recvChainKeyB64 = st.optTextBytes(first + 5);
    s.ns = st.int64(first + 6);
    s.nr = st.int64(first + 7);
    s.pn = st.int64(first + 8);
    return s;
}

std::optional<SessionV3Row> v3Get(SqlDatabase& db, const QString& peer)
{
    auto st = db.prepare(kSessionV3Select);
    st.bind(1, peer);
    if (!st.step()) {
        return std::nullopt;
    }
    SessionV3Row r;
    r.peerDeviceId = st.text(0);
    r.state = readState(st, 1);
    r.updatedAtMs = st.int64(10);
    r.createdAtMs = st.int64(11);
    r.initiatorPendingAtMs = st.optInt64(12).value_or(0);
    r.epoch = st.optInt64(13).value_or(0);
    r.handshakeBasePubB64 = st.optText(14);
    r.pendingPrekeyHeaderJson = st.optText(15);
    return r;
}

void v3Upsert(SqlDatabase& db, const QString& peer, const SessionV3State& s, int64_t now)
{
    const auto stored = v3Get(db, peer);
    auto st = db.prepare(kSessionV3Replace);
    st.bind(1, peer);
    bindState(st, 2, s);
    st.bind(11, now);
    st.bind(12, stored ? stored->createdAtMs : now);
    st.bind(13, stored ? stored->initiatorPendingAtMs : 0);
    st.bind(14, stored ? stored->epoch : 0);
    st.bind(15, stored ? stored->handshakeBasePubB64 : std::nullopt);
    st.bind(16, stored ? stored->pendingPrekeyHeaderJson : std::nullopt);
    st.run();
}

void archivePush(
    SqlDatabase& db, const QString& peer, const SessionV3State& s, const std::optional<QString>& baseKey, int64_t now)
{
    auto st = db.prepare(kArchiveInsert);
    st.bind(1, peer);
    bindState(st, 2, s);
    st.bind(11, now);
    st.bind(12, baseKey);
    st.run();
    db.exec(kArchiveTrim, peer, peer, AppDbSessions::kArchiveKeepPerPeer);
}

} // namespace

QCoro::Task<std::optional<SessionV3Row>> AppDbSessions::sessionV3Get(QString peerDeviceId)
{
    return run("session_v3_get", [peerDeviceId](SqlDatabase& db) { return v3Get(db, peerDeviceId); });
}

std::optional<SessionV3Row> AppDbSessions::sessionV3Get(const QString& peerDeviceId, Txn& txn)
{
    return v3Get(txn.db(), peerDeviceId);
}

QCoro::Task<void> AppDbSessions::sessionV3Upsert(QString peerDeviceId, SessionV3State state)
{
    return run("session_v3_upsert",
        [peerDeviceId, state, clock = clock()](SqlDatabase& db) { v3Upsert(db, peerDeviceId, state, clock->nowMs()); });
}

void AppDbSessions::sessionV3Upsert(const QString& peerDeviceId, const SessionV3State& state, Txn& txn)
{
    v3Upsert(txn.db(), peerDeviceId, state, txn.nowMs());
}

QCoro::Task<bool> AppDbSessions::sessionV3CompareAndSwap(
    QString peerDeviceId, SessionV3State newState, SessionV3Row expected)
{
    return run("session_v3_cas", [peerDeviceId, newState, expected, clock = clock()](SqlDatabase& db) {
        auto st = db.prepare(kSessionV3Cas);
        bindState(st, 1, newState);
        st.bind(10, clock->nowMs());
        st.bind(11, peerDeviceId);
        const auto& e = expected.state;
        st.bindTextBytes(12, e.rootKeyB64);
        st.bindTextBytes(13, e.dhSelfPubB64);
        st.bindTextBytes(14, e.dhRemotePubB64.value_or(QByteArray("")));
        st.bindTextBytes(15, e.sendChainKeyB64.value_or(QByteArray("")));
        st.bindTextBytes(16, e.recvChainKeyB64.value_or(QByteArray("")));
        st.bind(17, e.ns);
        st.bind(18, e.nr);
        st.bind(19, e.pn);
        st.run();
        return db.changes() == 1;
    });
}

void AppDbSessions::sessionV3SetHandshake(const QString& peerDeviceId, Txn& txn,
    const std::optional<QString>& baseKeyB64, bool clearPendingHeader,
    const std::optional<QString>& pendingPrekeyHeaderJson)
{
    const std::optional<QString> header = clearPendingHeader ? std::nullopt : pendingPrekeyHeaderJson;
    if (baseKeyB64) {
        txn.db().exec(kSessionV3SetHandshakeWithBase, *baseKeyB64, header, peerDeviceId);
    } else {
        txn.db().exec(kSessionV3SetHandshakeHeaderOnly, header, peerDeviceId);
    }
}

void AppDbSessions::sessionV3SetEpoch(const QString& peerDeviceId, int64_t epoch, Txn& txn)
{
    txn.db().exec(kSessionV3SetEpoch, epoch, peerDeviceId);
}

void AppDbSessions::sessionV3SetInitiatorPendingAt(const QString& peerDeviceId, int64_t atMs, Txn& txn)
{
    txn.db().exec(kSessionV3SetPending, atMs, peerDeviceId);
}

QCoro::Task<int64_t> AppDbSessions::sessionV3EpochFor(QString peerDeviceId)
{
    return run("session_v3_epoch",
        [peerDeviceId](SqlDatabase& db) { return db.queryInt(kSessionV3Epoch, peerDeviceId).value_or(0); });
}

QCoro::Task<void> AppDbSessions::sessionV3Delete(QString peerDeviceId, bool pruneSkippedKeys)
{
    return run("session_v3_delete", [peerDeviceId, pruneSkippedKeys](SqlDatabase& db) {
        db.exec(kSessionV3Delete, peerDeviceId);
        if (pruneSkippedKeys) {
            db.exec(kSkippedKeysDeletePeer, peerDeviceId);
        }
    });
}

QCoro::Task<void> AppDbSessions::sessionV3ArchivePush(
    QString peerDeviceId, SessionV3State state, std::optional<QString> handshakeBasePubB64)
{
    return run("session_v3_archive_push", [peerDeviceId, state, handshakeBasePubB64, clock = clock()](SqlDatabase& db) {
        archivePush(db, peerDeviceId, state, handshakeBasePubB64, clock->nowMs());
    });
}

void AppDbSessions::sessionV3ArchivePush(const QString& peerDeviceId, const SessionV3State& state,
    const std::optional<QString>& handshakeBasePubB64, Txn& txn)
{
    archivePush(txn.db(), peerDeviceId, state, handshakeBasePubB64, txn.nowMs());
}

std::vector<SessionV3ArchiveRow> AppDbSessions::sessionV3ArchiveList(const QString& peerDeviceId, Txn& txn)
{
    auto st = txn.db().prepare(kArchiveList);
    st.bindAll(peerDeviceId, kArchiveKeepPerPeer);
    std::vector<SessionV3ArchiveRow> out;
    while (st.step()) {
        SessionV3ArchiveRow r;
        r.id = st.int64(0);
        r.peerDeviceId = st.text(1);
        r.state = readState(st, 2);
        r.archivedAtMs = st.int64(11);
        r.handshakeBasePubB64 = st.optText(12);
        out.push_back(std::move(r));
    }
    return out;
}

void AppDbSessions::sessionV3ArchiveUpdate(int64_t id, const SessionV3State& state, Txn& txn)
{
    auto st = txn.db().prepare(kArchiveUpdate);
    st.bindTextBytes(1, state.dhSelfSeedB64);
    st.bindTextBytes(2, state.dhSelfPubB64);
    bindOptBytes(st, 3, state.dhRemotePubB64);
    bindOptBytes(st, 4, state.sendChainKeyB64);
    bindOptBytes(st, 5, state.recvChainKeyB64);
    st.bind(6, state.ns);
    st.bind(7, state.nr);
    st.bind(8, state.pn);
    st.bind(9, id);
    st.run();
}

QCoro::Task<void> AppDbSessions::_archiveSessionV3BeforeDelete(QString peerDeviceId)
{
    return run(
        "session_archive_before_delete",
        [peerDeviceId, clock = clock()](SqlDatabase& db) {
            const auto row = v3Get(db, peerDeviceId);
            if (row && !row->state.rootKeyB64.isEmpty()) {
                archivePush(db, peerDeviceId, row->state, std::nullopt, clock->nowMs());
            }
        },
        OnFailure::logAndSwallow);
}

QCoro::Task<std::optional<SessionV1Row>> AppDbSessions::sessionGet(QString peerDeviceId)
{
    return run("session_get", [peerDeviceId](SqlDatabase& db) -> std::optional<SessionV1Row> {
        auto st = db.prepare(kSessionV1Select);
        st.bind(1, peerDeviceId);
        if (!st.step()) {
            return std::nullopt;
        }
        return SessionV1Row{st.text(0), st.textBytes(1), st.textBytes(2), st.textBytes(3), st.int64(4), st.int64(5),
            st.int64(6), st.int64(7)};
    });
}

QCoro::Task<void> AppDbSessions::sessionUpsert(QString peerDeviceId, QByteArray rootKeyB64, QByteArray sendChainKeyB64,
    QByteArray recvChainKeyB64, int64_t sendCount, int64_t recvCount)
{
    return run("session_upsert", [=, clock = clock()](SqlDatabase& db) {
        const int64_t now = clock->nowMs();
        const auto created = db.queryInt(kSessionV1Created, peerDeviceId);
        auto st = db.prepare(kSessionV1Replace);
        st.bind(1, peerDeviceId);
        st.bindTextBytes(2, rootKeyB64);
        st.bindTextBytes(3, sendChainKeyB64);
        st.bindTextBytes(4, recvChainKeyB64);
        st.bind(5, sendCount);
        st.bind(6, recvCount);
        st.bind(7, created.value_or(now));
        st.bind(8, now);
        st.run();
    });
}

QCoro::Task<void> AppDbSessions::sessionDelete(QString peerDeviceId)
{
    return run("session_delete", [peerDeviceId](SqlDatabase& db) { db.exec(kSessionV1Delete, peerDeviceId); });
}

// ---- The ratchet manager's store: what it needs beyond these tables ----

AppDb::DeferredSync AppDbSessions::deferSync()
{
    return AppDb::DeferredSync(&store());
}

QCoro::Task<void> AppDbSessions::inTransaction(std::function<void(Txn&)> body)
{
    return store().runInTransaction(std::move(body));
}

QCoro::Task<void> AppDbSessions::contactDeviceUpsert(ContactDeviceRecord device)
{
    auto upsert = store().contacts().contactDeviceUpsert(std::move(device));
    co_await std::move(upsert);
}

QCoro::Task<QStringList> AppDbSessions::contactDeviceIdentityKeys(QString deviceId)
{
    return store().contacts().contactDeviceIdentityKeys(std::move(deviceId));
}

QCoro::Task<std::optional<QString>> AppDbSessions::handshakeSigCapableKey(QString deviceId)
{
    return store().keys().handshakeSigCapableKey(std::move(deviceId));
}

QCoro::Task<void> AppDbSessions::handshakeSigCapableSet(QString deviceId, QString value)
{
    return store().keys().handshakeSigCapableSet(std::move(deviceId), std::move(value));
}

QCoro::Task<std::optional<QString>> AppDbSessions::localKvGet(QString key)
{
    return store().kv().localKvGet(std::move(key));
}

QCoro::Task<void> AppDbSessions::localKvCounterInc(QString key)
{
    return store().kv().localKvCounterInc(std::move(key));
}

} // namespace quorvell
