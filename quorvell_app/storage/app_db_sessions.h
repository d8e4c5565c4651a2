#pragma once

#include "storage/app_db_area.h"
#include "storage/app_db_records.h"
#include "storage/legacy_session_store.h"
#include "storage/ratchet_session_store.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace quorvell {

// Pairwise ratchet session records: V3 sessions, their archive of earlier
// states, and the legacy V1 sessions. Database errors reach the caller,
// except where said. It is the store of the session managers: the legacy
// reader's and the ratchet manager's, whose other needs (contact devices,
// signer marks, settings) it hands on to their areas.
class AppDbSessions : public AppDbArea, public LegacySessionStore, public RatchetSessionStore {
public:
    static constexpr int kArchiveKeepPerPeer = 8;

    explicit AppDbSessions(AppDb& db)
        : AppDbArea(db)
    {
    }

    QCoro::Task<std::optional<SessionV3Row>> sessionV3Get(QString peerDeviceId) override;
    static std::optional<SessionV3Row> sessionV3Get(const QString& peerDeviceId, Txn& txn);
    // A full write of the nine ratchet values; the row's other fields stay.
    QCoro::Task<void> sessionV3Upsert(QString peerDeviceId, SessionV3State state) override;
    static void sessionV3Upsert(const QString& peerDeviceId, const SessionV3State& state, Txn& txn);
    // Writes newState only when the stored row still holds expected's state
    // (the seed is not compared); true when it did.
    QCoro::Task<bool> sessionV3CompareAndSwap(
        QString peerDeviceId, SessionV3State newState, SessionV3Row expected) override;
    static void sessionV3SetHandshake(const QString& peerDeviceId, Txn& txn,
        const std::optional<QString>& baseKeyB64 = std::nullopt, bool clearPendingHeader = false,
        const std::optional<QString>& pendingPrekeyHeaderJson = std::nullopt);
    static void sessionV3SetEpoch(const QString& peerDeviceId, int64_t epoch, Txn& txn);
    static void sessionV3SetInitiatorPendingAt(const QString& peerDeviceId, int64_t atMs, Txn& txn);
    // 0 without a session.
    QCoro::Task<int64_t> sessionV3EpochFor(QString peerDeviceId);
    QCoro::Task<void> sessionV3Delete(QString peerDeviceId, bool pruneSkippedKeys = true) override;

    // The archive keeps the eight newest states per peer.
    QCoro::Task<void> sessionV3ArchivePush(
        QString peerDeviceId, SessionV3State state, std::optional<QString> handshakeBasePubB64 = std::nullopt);
    static void sessionV3ArchivePush(const QString& peerDeviceId, const SessionV3State& state,
        const std::optional<QString>& handshakeBasePubB64, Txn& txn);
    // Newest first.
    static std::vector<SessionV3ArchiveRow> sessionV3ArchiveList(const QString& peerDeviceId, Txn& txn);
    // Rewrites the ratchet values of one archived state; its root key stays.
    static void sessionV3ArchiveUpdate(int64_t id, const SessionV3State& state, Txn& txn);

    QCoro::Task<std::optional<SessionV1Row>> sessionGet(QString peerDeviceId) override;
    QCoro::Task<void> sessionUpsert(QString peerDeviceId, QByteArray rootKeyB64, QByteArray sendChainKeyB64,
        QByteArray recvChainKeyB64, int64_t sendCount, int64_t recvCount) override;
    QCoro::Task<void> sessionDelete(QString peerDeviceId);

    // The ratchet manager's session saves that something synced follows.
    AppDb::DeferredSync deferSync() override;

private:
    friend struct AppDbTestPeer;

    // The ratchet manager's needs outside these tables, reachable only
    // through its store interface.
    QCoro::Task<void> inTransaction(std::function<void(Txn&)> body) override;
    QCoro::Task<void> contactDeviceUpsert(ContactDeviceRecord device) override;
    QCoro::Task<QStringList> contactDeviceIdentityKeys(QString deviceId) override;
    QCoro::Task<std::optional<QString>> handshakeSigCapableKey(QString deviceId) override;
    QCoro::Task<void> handshakeSigCapableSet(QString deviceId, QString value) override;
    QCoro::Task<std::optional<QString>> localKvGet(QString key) override;
    QCoro::Task<void> localKvCounterInc(QString key) override;
    friend class AppDbContacts; // ends a device's sessions when its identity key changes

    // Copies the current V3 session into the archive before its owner deletes
    // it; nothing without a session or with an empty root key. Never fails.
    QCoro::Task<void> _archiveSessionV3BeforeDelete(QString peerDeviceId);
};

} // namespace quorvell
