#include "messaging/decrypt_failure_verdict.h"

#include "sessions/session_errors.h"

#include <array>

namespace quorvell {

namespace {

constexpr std::array<const char*, 13> kTransientMarkers = {
    "session not found",
    "no v1.3 session",
    "no v1 session",
    "message key not found",
    "missing recv chain key",
    "missing remote dh pub",
    "too many skipped messages",
    "socketexception",
    "socketerror",
    "failed host lookup",
    "timeout",
    "database is locked",
    "database_locked",
};

constexpr std::array<const char*, 26> kGenuineMarkers = {
    // the authenticated cipher's refusal ("AuthenticationError: wrong
    // message authentication code (MAC)") and older spellings of it
    "authenticationerror",
    "wrong message authentication code",
    "invalid mac",
    "aeadbadtag",
    "bad tag",
    "failed to authenticate",
    "invalid cipher text",
    "ciphertext too short",
    "not a v1.3 ratchet wire",
    "missing sender_device_id",
    "missing dh_pub_b64",
    "missing pn/n",
    "invalid wire format",
    // malformed input ("FormatError: ...")
    "formaterror",
    "formatexception",
    // broken state ("Bad state: ...")
    "bad state",
    "bad-state",
    "badstate",
    // a native ratchet-opening routine's failure, in both spellings
    "ratchet-open",
    "ratchetopen",
    "chain key advance",
    "invalid root_key",
    "invalid root key",
    "hkdf",
    "decryption failed",
    "secretboxauthenticationerror",
};

template <size_t N> bool containsAny(QStringView lowered, const std::array<const char*, N>& markers)
{
    for (const char* marker : markers) {
        if (lowered.contains(QLatin1StringView(marker))) {
            return true;
        }
    }
    return false;
}

} // namespace

DecryptErrorKind decryptErrorKindOf(const std::exception& error)
{
    if (dynamic_cast<const InboundJournalWriteException*>(&error)) {
        return DecryptErrorKind::journalWriteFailed;
    }
    if (dynamic_cast<const SpentHandshakeReplayException*>(&error)) {
        return DecryptErrorKind::spentHandshakeReplay;
    }
    if (dynamic_cast<const HandshakeAuthRejectedException*>(&error)) {
        return DecryptErrorKind::handshakeAuthRejected;
    }
    if (dynamic_cast<const EpochAheadException*>(&error)) {
        return DecryptErrorKind::epochAhead;
    }
    return DecryptErrorKind::other;
}

// ---- acknowledge policy -----------------------------------------------------

bool DeliveredDecryptAckPolicy::isTransientDecryptError(QStringView errorText)
{
    return containsAny(errorText.toString().toLower(), kTransientMarkers);
}

bool DeliveredDecryptAckPolicy::isGenuineMacFailure(QStringView errorText)
{
    const QString lowered = errorText.toString().toLower();
    return !containsAny(lowered, kTransientMarkers) && containsAny(lowered, kGenuineMarkers);
}

bool DeliveredDecryptAckPolicy::shouldAckAndQuarantine(
    int64_t attempts, QStringView errorText, int64_t ageMs, int64_t budgetMs)
{
    return isGenuineMacFailure(errorText) || attempts > 2 || (budgetMs > 0 && ageMs >= budgetMs);
}

bool DeliveredDecryptAckPolicy::isTransientDecryptError(const std::exception& error)
{
    return isTransientDecryptError(QString::fromUtf8(error.what()));
}

bool DeliveredDecryptAckPolicy::isGenuineMacFailure(const std::exception& error)
{
    return isGenuineMacFailure(QString::fromUtf8(error.what()));
}

int64_t decryptFailingBudgetMs(const QString& senderDeviceId, std::optional<bool> hasV3Session)
{
    if (senderDeviceId.trimmed().isEmpty() || !hasV3Session) {
        return kFailingBudgetMs;
    }
    return *hasV3Session ? kFailingBudgetMs : kFailingBudgetNoSessionMs;
}

// ---- escalation and streaks -------------------------------------------------

int64_t SessionResetEscalator::cooldownMsForStep(int64_t step)
{
    switch (step) {
    case 0:
        return 30'000;
    case 1:
        return 60'000;
    case 2:
        return 120'000;
    default:
        return step < 0 ? 30'000 : 300'000;
    }
}

bool SessionResetEscalator::shouldForceReset(
    int64_t failures, int64_t step, std::optional<int64_t> lastForcedAtMs, int64_t nowMs)
{
    if (failures <= 1) {
        return false;
    }
    return !lastForcedAtMs || nowMs - *lastForcedAtMs >= cooldownMsForStep(step);
}

int64_t EpochAheadStreakClock::onEpochAheadFailure(const QString& deviceId, int64_t nowMs)
{
    const QString id = deviceId.trimmed();
    if (id.isEmpty()) {
        return 0;
    }
    auto it = _streaks.find(id);
    if (it != _streaks.end() && nowMs - it->lastAtMs <= kWindowMs) {
        it->lastAtMs = nowMs;
        return nowMs - it->firstAtMs;
    }
    _streaks.insert(id, Streak{nowMs, nowMs});
    return 0;
}

void EpochAheadStreakClock::onDecryptSuccess(const QString& deviceId, int64_t nowMs)
{
    const QString id = deviceId.trimmed();
    auto it = _streaks.find(id);
    if (it != _streaks.end() && nowMs - it->lastAtMs > kWindowMs) {
        _streaks.erase(it);
    }
}

void EpochAheadStreakClock::clear(const QString& deviceId)
{
    const QString id = deviceId.trimmed();
    if (!id.isEmpty()) {
        _streaks.remove(id);
    }
}

// ---- the verdict ------------------------------------------------------------

DecryptFailureVerdict DecryptFailureVerdict::decide(const DecryptFailureFacts& facts)
{
    DecryptFailureVerdict v;
    v._replay = facts.fromQuarantineReplay;
    v._epochAhead = facts.kind == DecryptErrorKind::epochAhead;
    v._superseded = facts.fromQuarantineReplay && facts.replaySuperseded;
    v._genuine = DeliveredDecryptAckPolicy::isGenuineMacFailure(facts.errorText);
    v._exhausted = facts.attempts >= 3;

    if (facts.kind == DecryptErrorKind::journalWriteFailed) {
        v._outcome = DecryptFailureOutcome::journalWriteFailed;
        return v;
    }
    if (facts.kind == DecryptErrorKind::spentHandshakeReplay) {
        v._outcome = DecryptFailureOutcome::spentHandshakeDropped;
        return v;
    }
    if (facts.fromQuarantineReplay) {
        v._outcome = DecryptFailureOutcome::replayFailed;
        return v;
    }
    v._ruleAck = DeliveredDecryptAckPolicy::shouldAckAndQuarantine(
        facts.attempts, facts.errorText, facts.ageMs, facts.budgetMs);
    if (!v._ruleAck) {
        v._outcome = DecryptFailureOutcome::retryUnacked;
    } else if (facts.journalHoldsPlaintext) {
        v._outcome = DecryptFailureOutcome::journalHold;
    } else if (facts.senderIsThisDevice) {
        v._outcome = DecryptFailureOutcome::ownEnvelopeDropped;
    } else {
        v._outcome = DecryptFailureOutcome::quarantineThenAck;
    }
    return v;
}

bool DecryptFailureVerdict::countsFailure() const
{
    return _outcome != DecryptFailureOutcome::journalWriteFailed
        && _outcome != DecryptFailureOutcome::spentHandshakeDropped;
}

bool DecryptFailureVerdict::nacksQuarantinedWire() const
{
    return _outcome == DecryptFailureOutcome::replayFailed && !_epochAhead && !_superseded;
}

bool DecryptFailureVerdict::considersLiveReset() const
{
    return countsFailure() && !_replay;
}

bool DecryptFailureVerdict::relayAnswer(QuarantineWrite write) const
{
    switch (_outcome) {
    case DecryptFailureOutcome::spentHandshakeDropped:
        return true;
    case DecryptFailureOutcome::quarantineThenAck:
        return write == QuarantineWrite::committed;
    default:
        return false;
    }
}

bool DecryptFailureVerdict::startsNackUndecryptable(QuarantineWrite write) const
{
    return relayAnswer(write) && _outcome == DecryptFailureOutcome::quarantineThenAck && !_epochAhead;
}

bool DecryptFailureVerdict::clearsDecryptBudget(QuarantineWrite write) const
{
    return _outcome == DecryptFailureOutcome::spentHandshakeDropped || _outcome == DecryptFailureOutcome::replayFailed
        || (_outcome == DecryptFailureOutcome::quarantineThenAck && relayAnswer(write));
}

const char* DecryptFailureVerdict::closingEvent(QuarantineWrite write) const
{
    switch (_outcome) {
    case DecryptFailureOutcome::journalWriteFailed:
        return "journal_write_failed";
    case DecryptFailureOutcome::spentHandshakeDropped:
        return "spent_handshake_replay_dropped";
    case DecryptFailureOutcome::replayFailed:
        return _superseded ? "replay_superseded_quiet" : nullptr;
    case DecryptFailureOutcome::ownEnvelopeDropped:
        return "self_envelope_dropped";
    case DecryptFailureOutcome::quarantineThenAck:
        return relayAnswer(write) ? "decrypt_dropped" : "decrypt_retry_unacked";
    case DecryptFailureOutcome::journalHold:
    case DecryptFailureOutcome::retryUnacked:
        return "decrypt_retry_unacked";
    }
    return nullptr;
}

// ---- session resets ---------------------------------------------------------

SessionResetDecision decideLiveSessionReset(const LiveResetFacts& f)
{
    SessionResetDecision d;
    d.nextForcedStep = f.forcedStep;
    bool broken = false;
    if (f.backgroundMode) {
        d.suppressReason = QStringLiteral("background");
    } else if (f.epochAhead) {
        broken = f.stuckMs >= kEpochAheadStuckResetMs && f.failures >= kResetFailureThreshold;
        d.suppressReason = QStringLiteral("epoch_ahead");
    } else if (f.genuineMac) {
        broken = f.failures >= kResetFailureThreshold;
        d.suppressReason = QStringLiteral("below_threshold");
    } else {
        d.suppressReason = QStringLiteral("transient");
    }
    if (!broken) {
        d.action = SessionResetAction::suppressed;
        return d;
    }
    d.suppressReason.clear();
    if (f.nowMs - f.lastResetPingAtMs >= kResetPingSpacingMs) {
        d.action = SessionResetAction::reset;
        return d;
    }
    if (SessionResetEscalator::shouldForceReset(f.failures, f.forcedStep, f.forcedAtMs, f.nowMs)) {
        d.action = SessionResetAction::forcedReset;
        d.nextForcedStep = f.forcedStep + 1;
        return d;
    }
    d.action = SessionResetAction::wait;
    return d;
}

ReplayResetAction decideReplaySessionReset(
    bool backgroundMode, bool genuineMac, int64_t replayFailures, int64_t nowMs, int64_t lastResetPingAtMs)
{
    if (backgroundMode || !genuineMac || replayFailures < kResetFailureThreshold) {
        return ReplayResetAction::suppressed;
    }
    return nowMs - lastResetPingAtMs >= kResetPingSpacingMs ? ReplayResetAction::forcePing : ReplayResetAction::wait;
}

} // namespace quorvell
