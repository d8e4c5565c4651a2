// The ratchet session manager's receiving side: choosing the session (live,
// archived or new from a prekey handshake), authenticating the handshake,
// settling simultaneous starts, and committing the session advance with its
// skipped keys and the caller's journal write in one transaction.
//
// The decrypt itself runs in the decrypt worker, away from the store thread,
// whose transactions are synchronous jobs. So a decrypt reads what it needs
// (live row, archive, the stored skipped key) in one snapshot, decrypts, and
// then commits in one transaction that first checks the snapshot still
// holds; another writer in between (another runtime over the same file)
// makes it start over from a new snapshot.
#include "sessions/session_manager_v3.h"

#include "core/base64.h"
#include "core/diag_log.h"
#include "core/runtime_context.h"
#include "core/scheduler.h"
#include "crypto/crypto_errors.h"
#include "ratchet/decrypt_worker.h"
#include "ratchet/wire_v3.h"
#include "sessions/handshake_auth.h"
#include "sessions/session_errors.h"
#include "storage/app_db_keys.h"
#include "storage/app_db_sessions.h"

#include <QPointer>

namespace quorvell {

namespace {

constexpr int kSnapshotAttempts = 3;

// The snapshot moved between the read and the commit.
struct SnapshotMoved : std::runtime_error {
    SnapshotMoved()
        : std::runtime_error("session changed during decrypt")
    {
    }
};

std::optional<int64_t> headerInt(const Json& header, const char* key)
{
    const Json* v = json::member(header, key);
    return v && v->is_number() ? json::truncatedInt(*v) : std::nullopt;
}

QString headerText(const Json& header, const char* key)
{
    const Json* v = json::member(header, key);
    return v && v->is_string() ? QString::fromStdString(v->get<std::string>()) : QString();
}

bool sameRow(const std::optional<SessionV3Row>& a, const std::optional<SessionV3Row>& b)
{
    if (a.has_value() != b.has_value()) {
        return false;
    }
    if (!a) {
        return true;
    }
    return a->state == b->state && a->updatedAtMs == b->updatedAtMs && a->createdAtMs == b->createdAtMs
        && a->initiatorPendingAtMs == b->initiatorPendingAtMs && a->epoch == b->epoch
        && a->handshakeBasePubB64 == b->handshakeBasePubB64 && a->pendingPrekeyHeaderJson == b->pendingPrekeyHeaderJson;
}

} // namespace

// What one decrypt reads before it decrypts, and checks again at commit.
struct RatchetSessionManagerV3::Snapshot {
    QString peer;
    QString headerKey;
    int64_t n = 0;
    std::optional<SessionV3Row> live;
    std::vector<SessionV3ArchiveRow> archive;
    std::optional<QByteArray> skippedKeyB64;

    static Snapshot read(AppDb::Txn& txn, const QString& peer, const QString& headerKey, int64_t n)
    {
        Snapshot s;
        s.peer = peer;
        s.headerKey = headerKey;
        s.n = n;
        s.live = AppDbSessions::sessionV3Get(peer, txn);
        s.archive = AppDbSessions::sessionV3ArchiveList(peer, txn);
        if (const auto k = AppDbKeys::skippedKeyGet(peer, headerKey, n, txn)) {
            s.skippedKeyB64 = k->mkB64;
        }
        return s;
    }
    bool sameAs(const Snapshot& o) const
    {
        if (!sameRow(live, o.live) || skippedKeyB64 != o.skippedKeyB64 || archive.size() != o.archive.size()) {
            return false;
        }
        for (size_t i = 0; i < archive.size(); ++i) {
            if (archive[i].id != o.archive[i].id || !(archive[i].state == o.archive[i].state)) {
                return false;
            }
        }
        return true;
    }
};

// One successful decrypt attempt and what it asks the store to keep.
struct RatchetSessionManagerV3::Attempt {
    DoubleRatchetDecryptResultV3 result;
    bool batchSkipped = false; // the ratchet caps its skipped keys: store them as one batch
    bool trimPerPeer = false;
};

struct RatchetSessionManagerV3::DecryptOutcome {
    enum class Kind { liveRepeat, live, archive, newSession };
    Kind kind = Kind::live;
    int64_t archiveId = 0;
    std::optional<Attempt> attempt;
    // A new session from a handshake.
    bool adopt = false;
    QString newRootB64;
    QString baseKey;
    std::optional<int64_t> epoch;
    std::optional<int64_t> otkToMark;
};

int64_t RatchetSessionManagerV3::skipJumpFor(
    const QString& headerKeyB64, int64_t n, int64_t pn, const DoubleRatchetStateV3& state)
{
    const auto key = b64Decode(headerKeyB64);
    if (!key) {
        return 0;
    }
    if (state.dhRemotePub && *state.dhRemotePub == *key) {
        return n > state.nr ? n - state.nr : 0;
    }
    const int64_t rest = state.recvChainKey && pn > state.nr ? pn - state.nr : 0;
    return rest + (n > 0 ? n : 0);
}

QCoro::Task<QByteArray> RatchetSessionManagerV3::decryptFromWire(
    QString ownDeviceId, QString ownProfileId, QByteArray wire, PlaintextHook onPlaintextBeforeCommit)
{
    QString lockKey;
    try {
        if (const auto decoded = RatchetWireV3::tryDecode(wire)) {
            if (decoded->kind == RatchetWireKindV3::prekey) {
                lockKey = PrekeyHeaderV1::fromJson(decoded->header).senderDeviceId;
            } else {
                lockKey = headerText(decoded->header, "sender_device_id");
            }
        }
    } catch (...) {
        lockKey.clear();
    }
    // A named action: GCC 12 may destroy a closure built inside the co_await
    // expression twice. It may start after this manager is gone (queued
    // behind a step of the same peer when the session was disposed).
    const auto alive = _lifetime.token();
    std::function<QCoro::Task<QByteArray>()> action = [=, this] {
        if (!alive) {
            throw crypto::StateError("session manager closed");
        }
        return _decryptFromWireWithHandshakeAuth(ownDeviceId, ownProfileId, wire, onPlaintextBeforeCommit);
    };
    co_return co_await _withPeerLock<QByteArray>(lockKey, std::move(action));
}

QCoro::Task<QByteArray> RatchetSessionManagerV3::_decryptFromWireWithHandshakeAuth(
    QString ownDeviceId, QString ownProfileId, QByteArray wire, PlaintextHook hook)
{
    const auto alive = _lifetime.token();
    std::shared_ptr<HandshakeAuthVerdict> verdict;
    std::shared_ptr<RatchetWireDecodedV3> decoded;
    try {
        if (auto d = RatchetWireV3::tryDecode(wire)) {
            decoded = std::make_shared<RatchetWireDecodedV3>(std::move(*d));
        }
    } catch (...) {
        // The locked step reports the framing error.
    }
    if (decoded && decoded->kind == RatchetWireKindV3::prekey) {
        verdict = co_await _evaluateHandshakeAuth(decoded->header);
        if (!alive) {
            throw crypto::StateError("session manager closed");
        }
    }
    std::exception_ptr failure;
    QByteArray plaintext;
    try {
        plaintext = co_await _decryptFromWireLocked(ownDeviceId, ownProfileId, wire, hook, verdict);
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive && !failure && decoded) {
        co_await _rememberHandshakeSigner(decoded, verdict);
    }
    if (alive) {
        co_await _logVerdict(verdict);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return plaintext;
}

QCoro::Task<QByteArray> RatchetSessionManagerV3::_decryptFromWireLocked(QString ownDeviceId, QString ownProfileId,
    QByteArray wire, PlaintextHook hook, std::shared_ptr<HandshakeAuthVerdict> verdict)
{
    const auto alive = _lifetime.token();
    auto decodedOpt = RatchetWireV3::tryDecode(wire);
    if (!decodedOpt) {
        throw crypto::StateError("not a v1.3 ratchet wire message");
    }
    auto decoded = std::make_shared<RatchetWireDecodedV3>(std::move(*decodedOpt));
    const Json& h = decoded->header;
    const bool prekey = decoded->kind == RatchetWireKindV3::prekey;

    QString peer, headerKey;
    int64_t n = 0;
    if (prekey) {
        const auto ph = PrekeyHeaderV1::fromJson(h);
        peer = ph.senderDeviceId;
        headerKey = headerText(h, "dh_pub_b64");
        if (!json::member(h, "dh_pub_b64")) {
            headerKey = ph.senderEphPubB64;
        }
        n = headerInt(h, "n").value_or(0);
    } else {
        peer = headerText(h, "sender_device_id");
        if (peer.isEmpty()) {
            throw crypto::StateError("missing sender_device_id");
        }
        headerKey = headerText(h, "dh_pub_b64");
        if (headerKey.isEmpty()) {
            throw crypto::StateError("missing dh_pub_b64");
        }
        if (!headerInt(h, "pn") || !headerInt(h, "n")) {
            throw crypto::StateError("missing pn/n");
        }
        n = *headerInt(h, "n");
    }

    for (int round = 1;; ++round) {
        auto read = _store.runInTransaction(
            [peer, headerKey, n](AppDb::Txn& txn) { return Snapshot::read(txn, peer, headerKey, n); });
        auto snap = std::make_shared<Snapshot>(co_await std::move(read));
        if (!alive) {
            throw crypto::StateError("session manager closed");
        }
        auto outcome = std::make_shared<DecryptOutcome>();
        // Plain branches: GCC 12 mishandles co_await inside a conditional
        // expression.
        if (prekey) {
            *outcome = co_await _planPrekey(ownDeviceId, ownProfileId, decoded, snap, verdict);
        } else {
            *outcome = co_await _planSession(decoded, snap);
        }
        if (!alive) {
            throw crypto::StateError("session manager closed");
        }
        const int64_t cutoff = _ctx.scheduler().nowMs() - kSkippedKeyMaxAgeMs;
        try {
            std::function<void(AppDb::Txn&)> body = [snap, outcome, hook, cutoff](AppDb::Txn& txn) {
                if (!Snapshot::read(txn, snap->peer, snap->headerKey, snap->n).sameAs(*snap)) {
                    throw SnapshotMoved();
                }
                const QString& peer = snap->peer;
                const Attempt& a = *outcome->attempt;
                const auto& r = a.result;
                if (r.consumed) {
                    AppDbKeys::skippedKeyDelete(peer, snap->headerKey, snap->n, txn);
                }
                if (!r.skipped.empty()) {
                    if (a.batchSkipped) {
                        std::vector<SkippedKeyEntry> entries;
                        entries.reserve(r.skipped.size());
                        for (const auto& k : r.skipped) {
                            entries.push_back({k.dh, b64Encode(crypto::secretView(k.mk)), k.n});
                        }
                        AppDbKeys::skippedKeysUpsertMany(peer, entries, txn);
                    } else {
                        for (const auto& k : r.skipped) {
                            AppDbKeys::skippedKeyUpsert(peer, k.dh, b64Encode(crypto::secretView(k.mk)), k.n, txn);
                        }
                    }
                    if (a.trimPerPeer) {
                        AppDbKeys::skippedKeysTrimForPeer(peer, txn);
                    }
                }
                if (hook) {
                    hook(r.plaintext, peer, txn);
                }
                const SessionV3State rowState = _rowState(r.state);
                switch (outcome->kind) {
                case DecryptOutcome::Kind::liveRepeat:
                    AppDbSessions::sessionV3Upsert(peer, rowState, txn);
                    break;
                case DecryptOutcome::Kind::live:
                    AppDbSessions::sessionV3Upsert(peer, rowState, txn);
                    // A message of the peer's confirms the session.
                    AppDbSessions::sessionV3SetInitiatorPendingAt(peer, 0, txn);
                    AppDbSessions::sessionV3SetHandshake(peer, txn, std::nullopt, true);
                    break;
                case DecryptOutcome::Kind::archive:
                    AppDbSessions::sessionV3ArchiveUpdate(outcome->archiveId, rowState, txn);
                    break;
                case DecryptOutcome::Kind::newSession:
                    if (outcome->adopt) {
                        const auto current = AppDbSessions::sessionV3Get(peer, txn);
                        if (current && !current->state.rootKeyB64.isEmpty()
                            && QString::fromLatin1(current->state.rootKeyB64) != outcome->newRootB64) {
                            AppDbSessions::sessionV3ArchivePush(
                                peer, current->state, current->handshakeBasePubB64, txn);
                        }
                        AppDbSessions::sessionV3Upsert(peer, rowState, txn);
                        AppDbSessions::sessionV3SetHandshake(peer, txn, outcome->baseKey, true);
                        AppDbSessions::sessionV3SetInitiatorPendingAt(peer, 0, txn);
                        if (outcome->epoch && *outcome->epoch > 0) {
                            AppDbSessions::sessionV3SetEpoch(peer, *outcome->epoch, txn);
                        }
                    } else {
                        // Our own pending handshake wins; the peer's session
                        // stays readable from the archive.
                        AppDbSessions::sessionV3ArchivePush(peer, rowState, outcome->baseKey, txn);
                    }
                    break;
                }
                try {
                    AppDbKeys::skippedKeysPrune(cutoff, txn);
                    AppDbKeys::roomSkippedKeysPrune(cutoff, txn);
                } catch (...) {
                    // Pruning waits for the next decrypt.
                }
            };
            // A receiving step commits without its own sync: nothing outside
            // waits on it. It stays ahead of every later write in the log, so
            // the synced commit of the envelope's seen mark, before its
            // acknowledgement, makes it durable first; lost with a power cut
            // before that, the envelope comes again and opens with the state
            // it had.
            std::optional<QCoro::Task<void>> commit;
            {
                const AppDb::DeferredSync deferred = _store.deferSync();
                commit.emplace(_store.runInTransaction(std::move(body)));
            }
            co_await std::move(*commit);
        } catch (const SnapshotMoved&) {
            if (round >= kSnapshotAttempts) {
                throw crypto::StateError("session changed during decrypt for sender_device_id=" + peer.toStdString());
            }
            continue;
        }
        if (alive && outcome->otkToMark) {
            // Started, not awaited: the mark is bookkeeping of the keychain.
            [](DeviceKeys keys, QString device, int64_t now, int64_t otk, QString profile) -> QCoro::Task<void> {
                try {
                    co_await keys.markOneTimePrekeyUsed(device, now, otk, profile);
                } catch (...) {
                }
            }(_deviceKeys, ownDeviceId, _ctx.scheduler().nowMs(), *outcome->otkToMark, ownProfileId)
                                                                                                  .then([] {});
        }
        co_return outcome->attempt->result.plaintext;
    }
}

QCoro::Task<RatchetSessionManagerV3::Attempt> RatchetSessionManagerV3::_decryptWithSkipped(
    std::shared_ptr<RatchetWireDecodedV3> wire, QString headerKeyB64, int64_t n, int64_t pn, DoubleRatchetStateV3 state,
    std::shared_ptr<Snapshot> snap, bool archiveMode)
{
    const DoubleRatchetV3 engine = archiveMode ? _archiveRatchet : _liveRatchet;
    const RatchetSkipLimits limits = archiveMode ? RatchetSkipLimits::defaults() : _limits;
    const QString dev = DiagLog::pfx(state.peerDeviceId);
    int64_t jump = 0;
    if (!archiveMode) {
        jump = skipJumpFor(headerKeyB64, n, pn, state);
        if (jump > RatchetSkipLimits::kDefaultJump) {
            _ctx.diag().event(QStringLiteral("inbox"), QStringLiteral("ratchet_jump"),
                {{QStringLiteral("jump"), qint64(jump)}, {QStringLiteral("limit"), engine.maxSkip()},
                    {QStringLiteral("dev"), dev}});
        }
    }
    std::optional<SecretBytes<32>> stored;
    if (snap->skippedKeyB64) {
        stored = secretFromB64<32>(*snap->skippedKeyB64);
    }
    const auto alive = _lifetime.token();
    Attempt a;
    try {
        a.result = co_await _worker.decrypt(
            wire->headerBytes, wire->body, headerKeyB64, n, pn, std::move(stored), engine, std::move(state));
    } catch (const std::exception& e) {
        if (alive && !archiveMode && QString::fromUtf8(e.what()).contains(QLatin1String("too many skipped messages"))) {
            _ctx.diag().event(QStringLiteral("inbox"), QStringLiteral("ratchet_jump_too_far"),
                {{QStringLiteral("jump"), qint64(jump)}, {QStringLiteral("limit"), engine.maxSkip()},
                    {QStringLiteral("dev"), dev}});
        }
        throw;
    }
    a.batchSkipped = engine.maxStoredSkipped().has_value();
    a.trimPerPeer = limits.perPeer.has_value();
    co_return a;
}

QCoro::Task<RatchetSessionManagerV3::DecryptOutcome> RatchetSessionManagerV3::_planPrekey(QString ownDeviceId,
    QString ownProfileId, std::shared_ptr<RatchetWireDecodedV3> wire, std::shared_ptr<Snapshot> snap,
    std::shared_ptr<HandshakeAuthVerdict> verdict)
{
    const auto alive = _lifetime.token();
    const Json& h = wire->header;
    const auto ph = PrekeyHeaderV1::fromJson(h);
    const QString peer = ph.senderDeviceId;
    const QString base = ph.senderEphPubB64.trimmed();
    const QString headerKey = snap->headerKey;
    const int64_t n = snap->n;
    const int64_t pn = headerInt(h, "pn").value_or(0);

    // A repeat of the handshake that made the live session: decrypt with it,
    // never re-initialise (that would throw away our own send chain).
    if (!base.isEmpty() && snap->live && snap->live->handshakeBasePubB64
        && snap->live->handshakeBasePubB64->trimmed() == base) {
        DecryptOutcome o;
        o.kind = DecryptOutcome::Kind::liveRepeat;
        o.attempt = co_await _decryptWithSkipped(wire, headerKey, n, pn, _stateFromRow(peer, *snap->live), snap, false);
        co_return o;
    }
    bool archivedFailed = false;
    if (!base.isEmpty()) {
        for (const auto& row : snap->archive) {
            if (!row.handshakeBasePubB64 || row.handshakeBasePubB64->trimmed() != base) {
                continue;
            }
            try {
                DecryptOutcome o;
                o.kind = DecryptOutcome::Kind::archive;
                o.archiveId = row.id;
                SessionV3Row asRow;
                asRow.state = row.state;
                o.attempt
                    = co_await _decryptWithSkipped(wire, headerKey, n, pn, _stateFromRow(peer, asRow), snap, true);
                co_return o;
            } catch (...) {
                archivedFailed = true;
            }
            if (!alive) {
                throw crypto::StateError("session manager closed");
            }
        }
    }
    if (archivedFailed) {
        _ctx.diag().event(QStringLiteral("hs"), QStringLiteral("spent_handshake_replay"),
            {{QStringLiteral("peer_dev"), DiagLog::pfx(peer)}});
        throw SpentHandshakeReplayException(peer);
    }

    auto candidates = co_await _deviceKeys.loadSignedPrekeyCandidates(ownDeviceId, ownProfileId, ph.spkId);
    if (!alive) {
        throw crypto::StateError("session manager closed");
    }
    std::exception_ptr lastFailure;
    std::optional<HandshakeAuthRejectedException> rejected;
    DecryptOutcome o;
    bool otkFound = false;
    for (const auto& candidate : candidates) {
        if (verdict) {
            verdict->decide(ph, ownDeviceId, candidate.keyPair.publicKey);
            if (verdict->rejected) {
                rejected.emplace(verdict->outcome, peer);
                continue;
            }
        }
        try {
            std::optional<crypto::X25519KeyPair> otk;
            if (ph.otkId) {
                otk = co_await _deviceKeys.loadOneTimePrekeyKeyPair(ownDeviceId, *ph.otkId, ownProfileId);
                if (!alive) {
                    throw crypto::StateError("session manager closed");
                }
            }
            auto hs = _handshake.responderAccept(ph, peer, otk ? &*otk : nullptr, candidate.keyPair);
            const auto remote = b64Decode(headerKey);
            if (!remote) {
                throw crypto::FormatError("dh_pub_b64");
            }
            auto state = _liveRatchet.initResponder(*remote, peer, candidate.keyPair, hs.rootKey);
            o.attempt = co_await _decryptWithSkipped(wire, headerKey, n, pn, std::move(state), snap, false);
            otkFound = otk.has_value();
            lastFailure = nullptr;
            break;
        } catch (...) {
            lastFailure = std::current_exception();
        }
        if (!alive) {
            throw crypto::StateError("session manager closed");
        }
    }
    if (!o.attempt) {
        if (lastFailure) {
            std::rethrow_exception(lastFailure);
        }
        if (rejected) {
            throw *rejected;
        }
        throw crypto::StateError("no signed prekey candidate for handshake");
    }
    if (candidates.size() > 1) {
        _ctx.diag().event(QStringLiteral("hs"), QStringLiteral("spk_pick"),
            {{QStringLiteral("named"), qint64(ph.spkId)},
                {QStringLiteral("candidates"), static_cast<qint64>(candidates.size())}});
    }
    if (ph.otkId && otkFound) {
        o.otkToMark = ph.otkId;
    }
    o.kind = DecryptOutcome::Kind::newSession;
    o.newRootB64 = QString::fromLatin1(b64Encode(crypto::secretView(o.attempt->result.state.rootKey)));
    o.baseKey = base;
    o.epoch = headerInt(h, "se");
    const auto& live = snap->live;
    const int64_t now = _ctx.scheduler().nowMs();
    // Both sides started at about the same time: both keep the session whose
    // root key text is the smaller, so they end in the same one.
    o.adopt = !live || live->initiatorPendingAtMs < 1 || now - live->initiatorPendingAtMs >= kSimultaneousStartWindowMs
        || o.newRootB64 <= QString::fromLatin1(live->state.rootKeyB64);
    co_return o;
}

QCoro::Task<RatchetSessionManagerV3::DecryptOutcome> RatchetSessionManagerV3::_planSession(
    std::shared_ptr<RatchetWireDecodedV3> wire, std::shared_ptr<Snapshot> snap)
{
    const auto alive = _lifetime.token();
    const Json& h = wire->header;
    const QString peer = snap->peer;
    const int64_t n = snap->n;
    const int64_t pn = *headerInt(h, "pn");
    std::exception_ptr liveFailure;
    if (snap->live) {
        try {
            DecryptOutcome o;
            o.kind = DecryptOutcome::Kind::live;
            o.attempt = co_await _decryptWithSkipped(
                wire, snap->headerKey, n, pn, _stateFromRow(peer, *snap->live), snap, false);
            co_return o;
        } catch (...) {
            liveFailure = std::current_exception();
        }
        if (!alive) {
            throw crypto::StateError("session manager closed");
        }
    }
    for (const auto& row : snap->archive) {
        try {
            DecryptOutcome o;
            o.kind = DecryptOutcome::Kind::archive;
            o.archiveId = row.id;
            SessionV3Row asRow;
            asRow.state = row.state;
            o.attempt
                = co_await _decryptWithSkipped(wire, snap->headerKey, n, pn, _stateFromRow(peer, asRow), snap, true);
            co_return o;
        } catch (...) {
        }
        if (!alive) {
            throw crypto::StateError("session manager closed");
        }
    }
    const int64_t wireEpoch = headerInt(h, "se").value_or(0);
    const int64_t localEpoch = snap->live ? snap->live->epoch : 0;
    if (wireEpoch > 0 && localEpoch < wireEpoch) {
        throw EpochAheadException(wireEpoch, localEpoch);
    }
    if (!snap->live && snap->archive.empty()) {
        throw crypto::StateError("no v1.3 session for sender_device_id=" + peer.toStdString());
    }
    if (liveFailure) {
        std::rethrow_exception(liveFailure);
    }
    throw crypto::StateError("session decrypt failed for sender_device_id=" + peer.toStdString());
}

// ---- Handshake authentication ----

QCoro::Task<std::shared_ptr<HandshakeAuthVerdict>> RatchetSessionManagerV3::_evaluateHandshakeAuth(Json header)
{
    try {
        const auto ph = PrekeyHeaderV1::fromJson(header);
        const QString peer = ph.senderDeviceId.trimmed();
        if (peer.isEmpty()) {
            co_return {};
        }
        std::optional<QString> signature;
        if (const QString sig = headerText(header, "hs_sig_b64").trimmed(); !sig.isEmpty()) {
            signature = sig;
        }
        const auto alive = _lifetime.token();
        HandshakeAuthVerdict::Facts facts;
        facts.knownKeys = co_await _store.contactDeviceIdentityKeys(peer);
        if (!alive) {
            co_return {};
        }
        facts.storedCapableKey = (co_await _store.handshakeSigCapableKey(peer)).value_or(QString()).trimmed();
        if (!alive) {
            co_return {};
        }
        const auto expected = HandshakeAuthVerdict::expectedKeyFor(facts);
        if (expected) {
            facts.requireAllOn
                = (co_await _store.localKvGet(HandshakeAuthVerdict::kRequireAllKey)).value_or(QString()) == "1";
            if (!alive) {
                co_return {};
            }
        }
        auto verdict = HandshakeAuthVerdict::build(peer, signature, facts);
        if (verdict.mayReject()) {
            verdict.enforcementOff
                = (co_await _store.localKvGet(HandshakeAuthVerdict::kEnforceDisabledKey)).value_or(QString()) == "1";
        }
        co_return std::make_shared<HandshakeAuthVerdict>(std::move(verdict));
    } catch (...) {
        co_return {};
    }
}

QCoro::Task<void> RatchetSessionManagerV3::_logVerdict(std::shared_ptr<HandshakeAuthVerdict> verdict)
{
    if (!verdict || !verdict->decided) {
        co_return;
    }
    _ctx.diag().event(QStringLiteral("hs"), QStringLiteral("auth"),
        {{QStringLiteral("peer"), DiagLog::pfx(verdict->peerDeviceId)}, {QStringLiteral("outcome"), verdict->outcome},
            {QStringLiteral("rejected"), verdict->rejected}});
    const auto alive = _lifetime.token();
    co_await _store.localKvCounterInc(HandshakeAuthVerdict::kCounterPrefix + verdict->outcome);
    if (alive && verdict->rejected) {
        co_await _store.localKvCounterInc(HandshakeAuthVerdict::kRejectedCounter);
    }
}

QCoro::Task<void> RatchetSessionManagerV3::_rememberHandshakeSigner(
    std::shared_ptr<RatchetWireDecodedV3> wire, std::shared_ptr<HandshakeAuthVerdict> verdict)
{
    try {
        if (verdict && verdict->decided && verdict->signerToRemember) {
            co_await _store.handshakeSigCapableSet(verdict->peerDeviceId, *verdict->signerToRemember);
            co_return;
        }
        if (wire->kind != RatchetWireKindV3::session) {
            co_return;
        }
        const auto hsv = headerInt(wire->header, "hsv");
        if (!hsv || *hsv < 1) {
            co_return;
        }
        const QString peer = headerText(wire->header, "sender_device_id").trimmed();
        if (peer.isEmpty()) {
            co_return;
        }
        const int64_t now = _ctx.scheduler().nowMs();
        if (auto it = _signerMarkedAt.constFind(peer);
            it != _signerMarkedAt.constEnd() && now - *it < kSignerMarkIntervalMs) {
            co_return;
        }
        _signerMarkedAt.insert(peer, now);
        const auto alive = _lifetime.token();
        const auto keys = co_await _store.contactDeviceIdentityKeys(peer);
        if (!alive || keys.size() != 1) {
            co_return;
        }
        const auto stored = co_await _store.handshakeSigCapableKey(peer);
        if (!alive || (stored && stored->trimmed() == keys.front())) {
            co_return;
        }
        co_await _store.handshakeSigCapableSet(peer, keys.front());
        if (alive) {
            _ctx.diag().event(
                QStringLiteral("hs"), QStringLiteral("signer_marked"), {{QStringLiteral("peer"), DiagLog::pfx(peer)}});
        }
    } catch (...) {
        // Learning a signer is a bonus; the decrypt already succeeded.
    }
}

} // namespace quorvell
