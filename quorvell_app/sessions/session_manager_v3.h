#pragma once

// Keeps one double-ratchet session per peer device in the store and is the
// code that creates, advances, archives and resets those sessions: sending
// (with the prekey handshake and its signature) and receiving (with the
// handshake's authentication, simultaneous starts, skipped keys and the
// inbound journal committed with the session advance).

#include "core/json.h"
#include "core/lifetime.h"
#include "crypto/primitives.h"
#include "ratchet/double_ratchet_v3.h"
#include "ratchet/ratchet_skip_limits.h"
#include "ratchet/session_v1.h"
#include "security/device_keys.h"
#include "security/keyed_async_lock.h"
#include "sessions/encryption_switches.h"
#include "storage/app_db.h"
#include "storage/app_db_records.h"
#include "storage/ratchet_session_store.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <qcoro/qcorotask.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace quorvell {

class DecryptWorker;
class KeyBundleSource;
class RuntimeContext;
struct HandshakeAuthVerdict;
struct RatchetWireDecodedV3;

class RatchetSessionManagerV3 {
public:
    static constexpr int64_t kPrekeyRepeatMaxAgeMs = 604'800'000;
    static constexpr int64_t kSkippedKeyMaxAgeMs = 604'800'000;
    static constexpr int64_t kSimultaneousStartWindowMs = 360'000;
    static constexpr int64_t kSignerMarkIntervalMs = 600'000;
    static constexpr int kCasAttempts = 3;
    static constexpr const char* kSigCapablePrefix = "hs_sig_capable:";

    using BundleList = std::vector<Json>;
    using FetchBundleAuthed = std::function<QCoro::Task<BundleList>(QString peerProfileId)>;
    using FetchDeviceBundleAuthed = std::function<QCoro::Task<std::optional<BundleList>>(QString peerDeviceId)>;
    // Writes the plaintext into the inbound journal on the transaction that
    // commits the session advance; a failure rolls the whole decrypt back.
    using PlaintextHook
        = std::function<void(const QByteArray& plaintext, const QString& senderDeviceId, AppDb::Txn& txn)>;

    struct Options {
        FetchBundleAuthed fetchBundleAuthed;
        FetchDeviceBundleAuthed fetchDeviceBundleAuthed;
        std::optional<int64_t> liveSkipJump;
        RandomBytesFn random; // tests give a seeded source
    };

    // The store, the switches, the keychain-backed device keys, the decrypt
    // worker and the bundle source must outlive the manager.
    RatchetSessionManagerV3(RuntimeContext& ctx, RatchetSessionStore& store, const RatchetSessionSwitches& switches,
        DeviceKeys deviceKeys, DecryptWorker& worker, KeyBundleSource& keysClient, Options options = {});
    ~RatchetSessionManagerV3();
    RatchetSessionManagerV3(const RatchetSessionManagerV3&) = delete;
    RatchetSessionManagerV3& operator=(const RatchetSessionManagerV3&) = delete;

    // A prekey or session wire for one peer device. deferSessionSync: the
    // session step commits without its own sync because the caller writes
    // the sealed copy in a synced commit before it can leave (a step that
    // starts a new session always syncs).
    QCoro::Task<QByteArray> encryptToPeer(bool forceSpkOnly, QString peerDeviceId, QString peerProfileId,
        QByteArray plaintext, QString senderDeviceId, QString senderProfileId, bool deferSessionSync = false);
    // Archives the peer's session and drops it; its skipped keys stay.
    QCoro::Task<void> resetSessionForPeer(QString peerDeviceId);
    // Never fails.
    QCoro::Task<void> archiveCurrentSession(QString peerDeviceId, std::optional<QString> replacementRootKeyB64 = {});
    void setLiveSkipJump(int64_t jump);
    const RatchetSkipLimits& limits() const { return _limits; }

    QCoro::Task<QByteArray> decryptFromWire(
        QString ownDeviceId, QString ownProfileId, QByteArray wire, PlaintextHook onPlaintextBeforeCommit = {});
    static int64_t skipJumpFor(const QString& headerKeyB64, int64_t n, int64_t pn, const DoubleRatchetStateV3& state);

    // Row <-> state, shared with the tests.
    static DoubleRatchetStateV3 _stateFromRow(const QString& peerDeviceId, const SessionV3Row& row);
    static SessionV3State _rowState(const DoubleRatchetStateV3& state);

    struct PeerBundle {
        QString signedPrekeyPubB64;
        int64_t signedPrekeyId = 1;
        std::optional<int64_t> oneTimePrekeyId;
        std::optional<QString> oneTimePrekeyPubB64;
    };

    // Runs action under the peer device's first-in-first-out lock (none for
    // a blank id).
    template <class T> QCoro::Task<T> _withPeerLock(QString peerDeviceId, std::function<QCoro::Task<T>()> action)
    {
        const QString key = peerDeviceId.trimmed();
        if (key.isEmpty()) {
            co_return co_await action();
        }
        co_return co_await _locks.run<T>(key, std::move(action));
    }
    size_t activeLockKeys() const { return _locks.activeKeys(); }

private:
    struct DecryptOutcome;
    struct Snapshot;
    struct Attempt;

    QCoro::Task<PeerBundle> _fetchAndVerifyPeerBundle(QString peerDeviceId, QString peerProfileId);
    QCoro::Task<std::shared_ptr<const crypto::Ed25519KeyPair>> _handshakeSigningKey(
        QString senderProfileId, QString senderDeviceId);
    QCoro::Task<QByteArray> _encryptToPeerLocked(bool forceSpkOnly, QString peerDeviceId, QString peerProfileId,
        QByteArray plaintext, QString senderDeviceId, QString senderProfileId,
        std::shared_ptr<std::optional<PeerBundle>> prefetched, bool deferSessionSync);
    QCoro::Task<void> _persistAfterEncrypt(DoubleRatchetStateV3 state, SessionV3Row before, bool deferSync);
    QCoro::Task<void> _pruneSkipped();

    QCoro::Task<QByteArray> _decryptFromWireWithHandshakeAuth(
        QString ownDeviceId, QString ownProfileId, QByteArray wire, PlaintextHook hook);
    QCoro::Task<QByteArray> _decryptFromWireLocked(QString ownDeviceId, QString ownProfileId, QByteArray wire,
        PlaintextHook hook, std::shared_ptr<HandshakeAuthVerdict> verdict);
    QCoro::Task<DecryptOutcome> _planPrekey(QString ownDeviceId, QString ownProfileId,
        std::shared_ptr<RatchetWireDecodedV3> wire, std::shared_ptr<Snapshot> snap,
        std::shared_ptr<HandshakeAuthVerdict> verdict);
    QCoro::Task<DecryptOutcome> _planSession(
        std::shared_ptr<RatchetWireDecodedV3> wire, std::shared_ptr<Snapshot> snap);
    QCoro::Task<Attempt> _decryptWithSkipped(std::shared_ptr<RatchetWireDecodedV3> wire, QString headerKeyB64,
        int64_t n, int64_t pn, DoubleRatchetStateV3 state, std::shared_ptr<Snapshot> snap, bool archiveMode);
    QCoro::Task<std::shared_ptr<HandshakeAuthVerdict>> _evaluateHandshakeAuth(Json header);
    QCoro::Task<void> _rememberHandshakeSigner(
        std::shared_ptr<RatchetWireDecodedV3> wire, std::shared_ptr<HandshakeAuthVerdict> verdict);
    QCoro::Task<void> _logVerdict(std::shared_ptr<HandshakeAuthVerdict> verdict);

    RuntimeContext& _ctx;
    RatchetSessionStore& _store;
    const RatchetSessionSwitches& _switches;
    DeviceKeys _deviceKeys;
    DecryptWorker& _worker;
    KeyBundleSource& _keysClient;
    FetchBundleAuthed _fetchBundleAuthed;
    FetchDeviceBundleAuthed _fetchDeviceBundleAuthed;
    PrekeyHandshakeV1 _handshake;
    RatchetSkipLimits _limits;
    DoubleRatchetV3 _liveRatchet;
    DoubleRatchetV3 _archiveRatchet;
    std::map<QString, std::shared_ptr<const crypto::Ed25519KeyPair>> _signingKeys;
    KeyedAsyncLock _locks;
    QHash<QString, int64_t> _signerMarkedAt;
    LifetimeGuard _lifetime;
};

} // namespace quorvell
