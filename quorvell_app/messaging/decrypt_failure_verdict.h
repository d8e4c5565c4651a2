#pragma once

// What happens to an inbound envelope that could not be opened: acknowledge
// it into the local inbox quarantine (with a negative acknowledgement to the
// sender), leave it unacknowledged for another delivery, or, for a
// quarantine replay, report the attempt as failed; and when a sender
// device's sessions are evidently broken, whether to reset them.
//
// Pure rules. The delivery handler gathers the facts (journal row, failure
// count, failing budget), asks for the verdict, carries out its store writes
// and reports their result back: an envelope whose quarantine row was not
// committed is never acknowledged, so no envelope is acknowledged without a
// local copy.

#include <QHash>
#include <QString>
#include <QStringView>

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>

namespace quorvell {

// Raised by the delivery handler when the ratchet commit could not journal
// the plaintext: the ratchet state did not advance, so the next delivery of
// the envelope opens it.
class InboundJournalWriteException : public std::runtime_error {
public:
    explicit InboundJournalWriteException(const std::string& message)
        : std::runtime_error("InboundJournalWriteException: " + message)
    {
    }
};

enum class DecryptErrorKind { journalWriteFailed, spentHandshakeReplay, handshakeAuthRejected, epochAhead, other };
DecryptErrorKind decryptErrorKindOf(const std::exception& error);

// Which error texts are transient, which are genuine authentication or
// format failures, and when an envelope is to be acknowledged and
// quarantined. Texts are matched lower-cased, as substrings.
class DeliveredDecryptAckPolicy {
public:
    static bool isTransientDecryptError(QStringView errorText);
    static bool isGenuineMacFailure(QStringView errorText);
    // Genuine, or attempts > 2, or budgetMs > 0 and ageMs >= budgetMs.
    static bool shouldAckAndQuarantine(int64_t attempts, QStringView errorText, int64_t ageMs, int64_t budgetMs);

    static bool isTransientDecryptError(const std::exception& error);
    static bool isGenuineMacFailure(const std::exception& error);
};

// How long an envelope may stay unacknowledged: 60 s from a sender with no
// stored session, 10 min otherwise (also for a blank sender or when the
// session lookup failed, given as none).
inline constexpr int64_t kFailingBudgetNoSessionMs = 60'000;
inline constexpr int64_t kFailingBudgetMs = 600'000;
int64_t decryptFailingBudgetMs(const QString& senderDeviceId, std::optional<bool> hasV3Session);

// Escalated session resets: allowed after more than one failure when there
// was no forced reset yet or the cooldown of the step has passed (30 s,
// 60 s, 120 s, then 300 s).
class SessionResetEscalator {
public:
    static int64_t cooldownMsForStep(int64_t step);
    static bool shouldForceReset(int64_t failures, int64_t step, std::optional<int64_t> lastForcedAtMs, int64_t nowMs);
};

// How long a sender device has been sending wires of a session epoch ahead
// of the stored one, without a gap longer than the window.
class EpochAheadStreakClock {
public:
    static constexpr int64_t kWindowMs = 300'000;

    // The stuck time; a new streak (answer 0) after a gap beyond the window.
    int64_t onEpochAheadFailure(const QString& deviceId, int64_t nowMs);
    // Ends the streak only once its last failure is older than the window.
    void onDecryptSuccess(const QString& deviceId, int64_t nowMs);
    void clear(const QString& deviceId);

private:
    struct Streak {
        int64_t firstAtMs = 0;
        int64_t lastAtMs = 0;
    };
    QHash<QString, Streak> _streaks;
};

// The outcome of the local store's quarantine write, as the handler reports it.
enum class QuarantineWrite { notAttempted, committed, failed };

struct DecryptFailureFacts {
    DecryptErrorKind kind = DecryptErrorKind::other;
    QString errorText; // the error's what()
    bool fromQuarantineReplay = false;
    // After the failure bump of this attempt.
    int64_t attempts = 1;
    int64_t ageMs = 0;
    int64_t budgetMs = kFailingBudgetMs;
    // The inbound journal holds a plaintext for the message (journal recovery
    // was tried and did not settle it): the envelope must not be acknowledged.
    bool journalHoldsPlaintext = false;
    bool senderIsThisDevice = false;
    // Replay only: the envelope was parked before the sender's current session.
    bool replaySuperseded = false;
};

enum class DecryptFailureOutcome {
    journalWriteFailed, // not acknowledged, nothing counted
    spentHandshakeDropped, // acknowledged, nothing counted
    replayFailed, // not acknowledged; the replayer counts the attempt
    retryUnacked, // not acknowledged: the relay offers it again
    journalHold, // the rule says acknowledge, but the journal keeps a plaintext
    ownEnvelopeDropped, // not acknowledged; its quarantine row is deleted
    quarantineThenAck, // acknowledged once the quarantine row is committed
};

class DecryptFailureVerdict {
public:
    static DecryptFailureVerdict decide(const DecryptFailureFacts& facts);

    DecryptFailureOutcome outcome() const { return _outcome; }
    // The failure is counted (failure bump, "decrypt_fail", recovery failure).
    bool countsFailure() const;
    bool genuineMac() const { return _genuine; }
    bool exhausted() const { return _exhausted; }
    // What the acknowledge rule said, before the journal hold ("ack_decided").
    bool ruleAck() const { return _ruleAck; }

    bool writesQuarantine() const { return _outcome == DecryptFailureOutcome::quarantineThenAck; }
    bool deletesQuarantineRow() const { return _outcome == DecryptFailureOutcome::ownEnvelopeDropped; }
    // Replay: claim a negative acknowledgement through the quarantine row.
    bool nacksQuarantinedWire() const;
    // Replay: the failure counts towards the sender's replay reset.
    bool considersReplayReset() const { return nacksQuarantinedWire(); }
    // Live: the failure counts towards the sender's session reset.
    bool considersLiveReset() const;

    // The handler's answer to the relay. The quarantine outcome answers true
    // only once the row is committed; a failed or skipped write answers false
    // so the envelope stays with the relay.
    bool relayAnswer(QuarantineWrite write) const;
    // A negative acknowledgement follows only a committed quarantine row,
    // never for an epoch-ahead failure.
    bool startsNackUndecryptable(QuarantineWrite write) const;
    // The message's failure count is deleted ("idf:").
    bool clearsDecryptBudget(QuarantineWrite write) const;
    // The diagnostic event that closes the verdict (area "inbox").
    const char* closingEvent(QuarantineWrite write) const;

private:
    DecryptFailureOutcome _outcome = DecryptFailureOutcome::retryUnacked;
    bool _replay = false;
    bool _epochAhead = false;
    bool _superseded = false;
    bool _genuine = false;
    bool _exhausted = false;
    bool _ruleAck = false;
};

// ---- session resets after failures -----------------------------------------

inline constexpr int64_t kResetPingSpacingMs = 30'000;
inline constexpr int64_t kEpochAheadStuckResetMs = 120'000;
inline constexpr int64_t kResetFailureThreshold = 3;

enum class SessionResetAction {
    suppressed, // not broken: "i4_reset_suppressed" with the reason
    reset, // drop the session, schedule a reset ping, zero the counts, end the streak
    forcedReset, // escalation: drop the session, force a ping, next step
    wait, // broken, but a ping went out lately and the escalator says wait
};

struct LiveResetFacts {
    bool backgroundMode = false;
    bool epochAhead = false;
    bool genuineMac = false;
    int64_t failures = 0; // the sender's live failures, this one included
    int64_t stuckMs = 0;
    int64_t nowMs = 0;
    int64_t lastResetPingAtMs = 0; // 0: none
    int64_t forcedStep = 0;
    std::optional<int64_t> forcedAtMs;
};

struct SessionResetDecision {
    SessionResetAction action = SessionResetAction::suppressed;
    // "background", "epoch_ahead", "below_threshold" or "transient".
    QString suppressReason;
    int64_t nextForcedStep = 0;
};

SessionResetDecision decideLiveSessionReset(const LiveResetFacts& facts);

enum class ReplayResetAction { suppressed, forcePing, wait };
// A replayed envelope from a peer device (not this account's) that failed
// again: a forced reset ping with cause "decrypt_failed" once the session is
// evidently broken.
ReplayResetAction decideReplaySessionReset(
    bool backgroundMode, bool genuineMac, int64_t replayFailures, int64_t nowMs, int64_t lastResetPingAtMs);

} // namespace quorvell
