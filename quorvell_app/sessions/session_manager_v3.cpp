// The ratchet session manager: construction, the per-peer lock, the stored
// row and its state, bundle verification, sending, reset and archive.
#include "sessions/session_manager_v3.h"

#include "core/base64.h"
#include "core/diag_log.h"
#include "core/runtime_context.h"
#include "core/scheduler.h"
#include "crypto/crypto_errors.h"
#include "ratchet/decrypt_worker.h"
#include "ratchet/handshake_signature.h"
#include "ratchet/wire_v3.h"
#include "sessions/key_bundle_source.h"
#include "sessions/session_errors.h"
#include "storage/app_db_keys.h"
#include "storage/app_db_sessions.h"

#include <typeinfo>

namespace quorvell {

namespace {

SecretBytes<32> decodeSecret(const QByteArray& b64, const char* column)
{
    auto s = secretFromB64<32>(b64);
    if (!s) {
        throw crypto::FormatError(std::string("bad ") + column);
    }
    return std::move(*s);
}

QByteArray decodeKey(const QByteArray& b64, const char* column)
{
    auto k = b64Decode(b64);
    if (!k) {
        throw crypto::FormatError(std::string("bad ") + column);
    }
    return *k;
}

// A bundle text field: absent or a string; another type is an error.
std::optional<QString> bundleText(const Json& entry, const char* key)
{
    const Json* v = json::member(entry, key);
    if (!v || v->is_null()) {
        return std::nullopt;
    }
    if (!v->is_string()) {
        throw crypto::FormatError(std::string(key) + " must be a string");
    }
    return QString::fromStdString(v->get<std::string>());
}

bool entryIsDevice(const Json& entry, const QString& deviceId)
{
    const Json* v = json::member(entry, "device_id");
    return v && v->is_string() && QString::fromStdString(v->get<std::string>()) == deviceId;
}

} // namespace

RatchetSessionManagerV3::RatchetSessionManagerV3(RuntimeContext& ctx, RatchetSessionStore& store,
    const RatchetSessionSwitches& switches, DeviceKeys deviceKeys, DecryptWorker& worker, KeyBundleSource& keysClient,
    Options options)
    : _ctx(ctx)
    , _store(store)
    , _switches(switches)
    , _deviceKeys(std::move(deviceKeys))
    , _worker(worker)
    , _keysClient(keysClient)
    , _fetchBundleAuthed(std::move(options.fetchBundleAuthed))
    , _fetchDeviceBundleAuthed(std::move(options.fetchDeviceBundleAuthed))
    , _handshake(options.random)
    , _limits(RatchetSkipLimits::forJump(options.liveSkipJump.value_or(RatchetSkipLimits::kDefaultJump)))
    , _liveRatchet(buildRatchet(_limits))
    , _archiveRatchet()
{
}

RatchetSessionManagerV3::~RatchetSessionManagerV3() = default;

// ---- Row and state ----

DoubleRatchetStateV3 RatchetSessionManagerV3::_stateFromRow(const QString& peerDeviceId, const SessionV3Row& row)
{
    const auto& s = row.state;
    if (s.rootKeyB64.isEmpty() || s.dhSelfSeedB64.isEmpty() || s.dhSelfPubB64.isEmpty()) {
        throw crypto::FormatError("session row misses a required key");
    }
    DoubleRatchetStateV3 st;
    st.peerDeviceId = peerDeviceId;
    st.rootKey = decodeSecret(s.rootKeyB64, "root_key_b64");
    st.dhSelfSeed = decodeSecret(s.dhSelfSeedB64, "dh_self_seed_b64");
    st.dhSelfPub = decodeKey(s.dhSelfPubB64, "dh_self_pub_b64");
    if (s.dhRemotePubB64 && !s.dhRemotePubB64->isEmpty()) {
        st.dhRemotePub = decodeKey(*s.dhRemotePubB64, "dh_remote_pub_b64");
    }
    if (s.sendChainKeyB64 && !s.sendChainKeyB64->isEmpty()) {
        st.sendChainKey = decodeSecret(*s.sendChainKeyB64, "send_chain_key_b64");
    }
    if (s.recvChainKeyB64 && !s.recvChainKeyB64->isEmpty()) {
        st.recvChainKey = decodeSecret(*s.recvChainKeyB64, "recv_chain_key_b64");
    }
    st.ns = s.ns;
    st.nr = s.nr;
    st.pn = s.pn;
    return st;
}

SessionV3State RatchetSessionManagerV3::_rowState(const DoubleRatchetStateV3& st)
{
    SessionV3State s;
    s.rootKeyB64 = b64Encode(crypto::secretView(st.rootKey));
    s.dhSelfSeedB64 = b64Encode(crypto::secretView(st.dhSelfSeed));
    s.dhSelfPubB64 = b64Encode(st.dhSelfPub);
    if (st.dhRemotePub) {
        s.dhRemotePubB64 = b64Encode(*st.dhRemotePub);
    }
    if (st.sendChainKey) {
        s.sendChainKeyB64 = b64Encode(crypto::secretView(*st.sendChainKey));
    }
    if (st.recvChainKey) {
        s.recvChainKeyB64 = b64Encode(crypto::secretView(*st.recvChainKey));
    }
    s.ns = st.ns;
    s.nr = st.nr;
    s.pn = st.pn;
    return s;
}

// ---- Bundle ----

QCoro::Task<RatchetSessionManagerV3::PeerBundle> RatchetSessionManagerV3::_fetchAndVerifyPeerBundle(
    QString peerDeviceId, QString peerProfileId)
{
    const auto alive = _lifetime.token();
    std::optional<BundleList> entries;
    if (_fetchDeviceBundleAuthed) {
        try {
            auto got = co_await _fetchDeviceBundleAuthed(peerDeviceId);
            if (got && std::any_of(got->begin(), got->end(), [&](const Json& e) {
                    return entryIsDevice(e, peerDeviceId);
                })) {
                entries = std::move(got);
            }
        } catch (...) {
            // The device fetch is a shortcut; the profile fetch below decides.
        }
        if (!alive) {
            throw crypto::StateError("session manager closed");
        }
    }
    if (!entries) {
        // Plain branches: GCC 12 mishandles co_await inside a conditional
        // expression.
        if (_fetchBundleAuthed) {
            entries = co_await _fetchBundleAuthed(peerProfileId);
        } else {
            entries = co_await _keysClient.fetchBundle(peerProfileId);
        }
        if (!alive) {
            throw crypto::StateError("session manager closed");
        }
    }
    const Json* entry = nullptr;
    for (const auto& e : *entries) {
        if (entryIsDevice(e, peerDeviceId)) {
            entry = &e;
            break;
        }
    }
    if (!entry) {
        throw crypto::StateError("peer device not found in bundle: " + peerDeviceId.toStdString());
    }
    const auto identity = bundleText(*entry, "identity_key_pub_b64");
    const auto spk = bundleText(*entry, "signed_prekey_pub_b64");
    const auto spkSig = bundleText(*entry, "signed_prekey_sig_b64");
    if (!identity || !spk || !spkSig) {
        throw crypto::StateError("bundle missing required fields");
    }
    const auto identityBytes = b64Decode(*identity);
    const auto spkBytes = b64Decode(*spk);
    const auto sigBytes = b64Decode(*spkSig);
    if (!identityBytes || !spkBytes || !sigBytes) {
        throw crypto::FormatError("bundle key is not base64");
    }
    if (!crypto::ed25519Verify(*identityBytes, *spkBytes, *sigBytes)) {
        throw crypto::StateError("signed prekey signature verification failed");
    }
    PeerBundle bundle;
    bundle.signedPrekeyPubB64 = *spk;
    if (const Json* otk = json::member(*entry, "one_time_prekey"); otk && otk->is_object()) {
        if (const Json* id = json::member(*otk, "prekey_id"); id && id->is_number()) {
            bundle.oneTimePrekeyId = json::truncatedInt(*id);
        }
        if (const Json* pub = json::member(*otk, "prekey_pub_b64"); pub && pub->is_string()) {
            bundle.oneTimePrekeyPubB64 = QString::fromStdString(pub->get<std::string>());
        }
    }
    if (const Json* id = json::member(*entry, "signed_prekey_id"); id && id->is_number()) {
        const auto v = json::truncatedInt(*id);
        bundle.signedPrekeyId = v && *v >= 1 ? *v : 1;
    }
    // Pins the identity key: a different key already stored for this device
    // fails here, after the store has dropped the device's sessions.
    ContactDeviceRecord device{peerProfileId, peerDeviceId, *identity, *spk, *spkSig};
    co_await _store.contactDeviceUpsert(std::move(device));
    co_return bundle;
}

QCoro::Task<std::shared_ptr<const crypto::Ed25519KeyPair>> RatchetSessionManagerV3::_handshakeSigningKey(
    QString senderProfileId, QString senderDeviceId)
{
    const QString profile = senderProfileId.trimmed();
    const QString device = senderDeviceId.trimmed();
    if (profile.isEmpty() || device.isEmpty()) {
        co_return {};
    }
    const QString cacheKey = profile + QLatin1Char('/') + device;
    if (auto it = _signingKeys.find(cacheKey); it != _signingKeys.end()) {
        // A named copy: GCC 12 moves out of a member named in co_return,
        // which would empty the cache.
        auto cached = it->second;
        co_return cached;
    }
    const auto alive = _lifetime.token();
    auto pair = co_await _deviceKeys.loadIdentityKeyPairIfPresent(device, profile);
    if (!alive || !pair) {
        // Not cached: a key made later is found at the next send.
        co_return {};
    }
    auto shared = std::make_shared<const crypto::Ed25519KeyPair>(std::move(*pair));
    _signingKeys.emplace(cacheKey, shared);
    co_return shared;
}

// ---- Sending ----

QCoro::Task<QByteArray> RatchetSessionManagerV3::encryptToPeer(bool forceSpkOnly, QString peerDeviceId,
    QString peerProfileId, QByteArray plaintext, QString senderDeviceId, QString senderProfileId, bool deferSessionSync)
{
    const auto alive = _lifetime.token();
    // Network waits never hold the peer's lock: a new session's bundle is
    // fetched first.
    auto prefetched = std::make_shared<std::optional<PeerBundle>>();
    const auto row = co_await _store.sessionV3Get(peerDeviceId);
    if (!alive) {
        throw crypto::StateError("session manager closed");
    }
    if (!row) {
        *prefetched = co_await _fetchAndVerifyPeerBundle(peerDeviceId, peerProfileId);
        // The fetch waits on the network and the store: the manager may be
        // gone when it returns, and the peer lock is its own.
        if (!alive) {
            throw crypto::StateError("session manager closed");
        }
    }
    for (int attempt = 1;; ++attempt) {
        try {
            // A named action: GCC 12 may destroy a closure built inside the
            // co_await expression twice.
            std::function<QCoro::Task<QByteArray>()> action = [=, this] {
                // Queued behind another step of the peer, it may start after
                // this manager is gone.
                if (!alive) {
                    throw crypto::StateError("session manager closed");
                }
                return _encryptToPeerLocked(forceSpkOnly, peerDeviceId, peerProfileId, plaintext, senderDeviceId,
                    senderProfileId, prefetched, deferSessionSync);
            };
            co_return co_await _withPeerLock<QByteArray>(peerDeviceId, std::move(action));
        } catch (const SessionCasConflictException&) {
            if (!alive) {
                throw;
            }
            _ctx.diag().event(QStringLiteral("send"), QStringLiteral("ratchet_cas_conflict"),
                {{QStringLiteral("dev"), DiagLog::pfx(peerDeviceId)}, {QStringLiteral("attempt"), attempt}});
            if (attempt >= kCasAttempts) {
                throw;
            }
        }
    }
}

QCoro::Task<QByteArray> RatchetSessionManagerV3::_encryptToPeerLocked(bool forceSpkOnly, QString peerDeviceId,
    QString peerProfileId, QByteArray plaintext, QString senderDeviceId, QString senderProfileId,
    std::shared_ptr<std::optional<PeerBundle>> prefetched, bool deferSessionSync)
{
    const auto alive = _lifetime.token();
    const auto closed = [] { return crypto::StateError("session manager closed"); };
    auto row = co_await _store.sessionV3Get(peerDeviceId);
    if (!alive) {
        throw closed();
    }
    auto signingKey = co_await _handshakeSigningKey(senderProfileId, senderDeviceId);
    if (!alive) {
        throw closed();
    }
    const int64_t now = _ctx.scheduler().nowMs();

    if (!row) {
        PeerBundle bundle;
        if (*prefetched) {
            bundle = **prefetched;
        } else {
            bundle = co_await _fetchAndVerifyPeerBundle(peerDeviceId, peerProfileId);
        }
        if (!alive) {
            throw closed();
        }
        const auto otkId = forceSpkOnly ? std::nullopt : bundle.oneTimePrekeyId;
        const auto otkPub = forceSpkOnly ? std::nullopt : bundle.oneTimePrekeyPubB64;
        auto init = _handshake.initiatorCreate(
            peerDeviceId, otkId, otkPub, bundle.signedPrekeyId, bundle.signedPrekeyPubB64, senderDeviceId);
        const QByteArray spkBytes = decodeKey(bundle.signedPrekeyPubB64.toLatin1(), "signed_prekey_pub_b64");
        auto state = _liveRatchet.initInitiator(init.ephKeyPair, peerDeviceId, spkBytes, init.session.rootKey);
        const int64_t epoch = now;
        Json pending = init.header.toJson();
        if (signingKey) {
            try {
                const QByteArray message = HandshakeSignature::message(init.header.otkId, peerDeviceId, spkBytes,
                    senderDeviceId, init.ephKeyPair.publicKey, bundle.signedPrekeyId);
                pending["hs_sig_b64"] = HandshakeSignature::sign(*signingKey, message).toStdString();
            } catch (const std::exception& e) {
                _ctx.diag().event(QStringLiteral("hs"), QStringLiteral("sign_failed"),
                    {{QStringLiteral("reason"), QString::fromLatin1(typeid(e).name())}});
            }
        }
        Json header = pending;
        header["dh_pub_b64"] = b64EncodeStd(state.dhSelfPub);
        header["pn"] = state.pn;
        header["n"] = state.ns;
        header["se"] = epoch;
        const QByteArray aad = RatchetWireV3::headerBytes(header);
        auto sealed = _liveRatchet.encrypt(aad, plaintext, state);
        const SessionV3State rowState = _rowState(sealed.state);
        const QString baseKey = QString::fromLatin1(b64Encode(init.ephKeyPair.publicKey)).trimmed();
        const QString pendingText = QString::fromUtf8(dumpJsonBytes(pending));
        auto write = _store.runInTransaction([=](AppDb::Txn& txn) {
            AppDbSessions::sessionV3Upsert(peerDeviceId, rowState, txn);
            AppDbSessions::sessionV3SetInitiatorPendingAt(peerDeviceId, now, txn);
            AppDbSessions::sessionV3SetEpoch(peerDeviceId, epoch, txn);
            AppDbSessions::sessionV3SetHandshake(peerDeviceId, txn, baseKey, false, pendingText);
        });
        co_await std::move(write);
        if (!alive) {
            throw closed();
        }
        co_await _pruneSkipped();
        co_return RatchetWireV3::encodeWithHeaderBytes(RatchetWireKindV3::prekey, aad, sealed.ciphertext);
    }

    auto state = _liveRatchet.ensureSendChain(_stateFromRow(peerDeviceId, *row));
    const int64_t epoch = row->epoch;
    const int64_t pendingAt = row->initiatorPendingAtMs;
    const QString pending = row->pendingPrekeyHeaderJson.value_or(QString()).trimmed();
    const bool capped = pendingAt >= 1 && now - pendingAt > kPrekeyRepeatMaxAgeMs;
    if (capped && !pending.isEmpty()) {
        _ctx.diag().event(QStringLiteral("send"), QStringLiteral("prekey_repeat_capped"),
            {{QStringLiteral("dev"), DiagLog::pfx(peerDeviceId)}, {QStringLiteral("age_ms"), qint64(now - pendingAt)}});
    }
    if (_switches.prekeyUntilConfirmedSend.load() && pendingAt > 0 && !capped && !pending.isEmpty()) {
        auto parsed = parseJsonObject(pending.toUtf8());
        if (parsed && !parsed->empty()) {
            Json header = std::move(*parsed);
            header["dh_pub_b64"] = b64EncodeStd(state.dhSelfPub);
            header["pn"] = state.pn;
            header["n"] = state.ns;
            if (epoch > 0) {
                header["se"] = epoch;
            }
            const QByteArray aad = RatchetWireV3::headerBytes(header);
            auto sealed = _liveRatchet.encrypt(aad, plaintext, state);
            co_await _persistAfterEncrypt(std::move(sealed.state), *row, deferSessionSync);
            if (!alive) {
                throw closed();
            }
            co_await _pruneSkipped();
            co_return RatchetWireV3::encodeWithHeaderBytes(RatchetWireKindV3::prekey, aad, sealed.ciphertext);
        }
    }
    const QString dh = QString::fromLatin1(b64Encode(state.dhSelfPub));
    const std::optional<int64_t> hsv = signingKey ? std::optional<int64_t>(1) : std::nullopt;
    const std::optional<int64_t> se = epoch > 0 ? std::optional<int64_t>(epoch) : std::nullopt;
    const QByteArray aad = RatchetWireV3::sessionHeaderBytes(dh, hsv, state.ns, state.pn, se, senderDeviceId);
    auto sealed = _liveRatchet.encrypt(aad, plaintext, state);
    co_await _persistAfterEncrypt(std::move(sealed.state), *row, deferSessionSync);
    if (!alive) {
        throw closed();
    }
    co_await _pruneSkipped();
    co_return RatchetWireV3::encodeWithHeaderBytes(RatchetWireKindV3::session, aad, sealed.ciphertext);
}

QCoro::Task<void> RatchetSessionManagerV3::_persistAfterEncrypt(
    DoubleRatchetStateV3 state, SessionV3Row before, bool deferSync)
{
    const QString peer = state.peerDeviceId;
    // The scope covers only the start of the write: it ends before the wait.
    if (_switches.ratchetCasEnabled.load()) {
        std::optional<QCoro::Task<bool>> swap;
        {
            const AppDb::DeferredSync deferred = deferSync ? _store.deferSync() : AppDb::DeferredSync(nullptr);
            swap.emplace(_store.sessionV3CompareAndSwap(peer, _rowState(state), before));
        }
        const bool swapped = co_await std::move(*swap);
        if (!swapped) {
            throw SessionCasConflictException(peer);
        }
        co_return;
    }
    std::optional<QCoro::Task<void>> upsert;
    {
        const AppDb::DeferredSync deferred = deferSync ? _store.deferSync() : AppDb::DeferredSync(nullptr);
        upsert.emplace(_store.sessionV3Upsert(peer, _rowState(state)));
    }
    co_await std::move(*upsert);
}

QCoro::Task<void> RatchetSessionManagerV3::_pruneSkipped()
{
    const int64_t cutoff = _ctx.scheduler().nowMs() - kSkippedKeyMaxAgeMs;
    try {
        auto prune = _store.runInTransaction([cutoff](AppDb::Txn& txn) {
            AppDbKeys::skippedKeysPrune(cutoff, txn);
            AppDbKeys::roomSkippedKeysPrune(cutoff, txn);
        });
        co_await std::move(prune);
    } catch (...) {
        // Old keys go at the next send or receive.
    }
}

// ---- Reset and archive ----

QCoro::Task<void> RatchetSessionManagerV3::resetSessionForPeer(QString peerDeviceId)
{
    const QString peer = peerDeviceId.trimmed();
    if (peer.isEmpty()) {
        co_return;
    }
    const auto queuedAlive = _lifetime.token();
    std::function<QCoro::Task<void>()> action = [this, peer, queuedAlive]() -> QCoro::Task<void> {
        return [](RatchetSessionManagerV3* self, QString peer, LifetimeToken alive) -> QCoro::Task<void> {
            // Queued behind another step of the peer, it may start after the
            // manager is gone.
            if (!alive) {
                co_return;
            }
            co_await self->archiveCurrentSession(peer);
            if (!alive) {
                co_return;
            }
            try {
                // The skipped keys stay: late messages of the old session may
                // still open with them.
                co_await self->_store.sessionV3Delete(peer, false);
            } catch (...) {
            }
        }(this, peer, queuedAlive);
    };
    co_await _withPeerLock<void>(peer, std::move(action));
}

QCoro::Task<void> RatchetSessionManagerV3::archiveCurrentSession(
    QString peerDeviceId, std::optional<QString> replacementRootKeyB64)
{
    try {
        auto push = _store.runInTransaction([peerDeviceId, replacementRootKeyB64](AppDb::Txn& txn) {
            const auto row = AppDbSessions::sessionV3Get(peerDeviceId, txn);
            if (!row || row->state.rootKeyB64.isEmpty()
                || (replacementRootKeyB64 && QString::fromLatin1(row->state.rootKeyB64) == *replacementRootKeyB64)) {
                return;
            }
            AppDbSessions::sessionV3ArchivePush(peerDeviceId, row->state, row->handshakeBasePubB64, txn);
        });
        co_await std::move(push);
    } catch (...) {
        // Archiving is best effort: a reset must not fail on it.
    }
}

void RatchetSessionManagerV3::setLiveSkipJump(int64_t jump)
{
    const auto next = RatchetSkipLimits::forJump(jump);
    if (next == _limits) {
        return;
    }
    _limits = next;
    _liveRatchet = buildRatchet(_limits);
    _ctx.diag().event(QStringLiteral("inbox"), QStringLiteral("ratchet_limits"),
        {{QStringLiteral("jump"), _limits.jump}, {QStringLiteral("per_wire"), _limits.perWire.value_or(0)}});
}

} // namespace quorvell
