#include "messaging/decrypt_failure_verdict.h"

#include "crypto/crypto_errors.h"
#include "sessions/session_errors.h"

#include <gtest/gtest.h>

namespace quorvell {
namespace {

using Outcome = DecryptFailureOutcome;
using QW = QuarantineWrite;

TEST(DecryptFailureVerdict, ErrorKindsAndTexts)
{
    const crypto::AuthenticationError mac;
    const crypto::FormatError format("wire header: not a JSON object");
    const crypto::StateError noSession("session not found");
    const EpochAheadException epoch(20, 10);
    const HandshakeAuthRejectedException rejected(QStringLiteral("bad_sig"), QStringLiteral("d1"));
    const SpentHandshakeReplayException spent(QStringLiteral("d1"));
    const InboundJournalWriteException journal("disk full");

    EXPECT_EQ(decryptErrorKindOf(mac), DecryptErrorKind::other);
    EXPECT_EQ(decryptErrorKindOf(epoch), DecryptErrorKind::epochAhead);
    EXPECT_EQ(decryptErrorKindOf(rejected), DecryptErrorKind::handshakeAuthRejected);
    EXPECT_EQ(decryptErrorKindOf(spent), DecryptErrorKind::spentHandshakeReplay);
    EXPECT_EQ(decryptErrorKindOf(journal), DecryptErrorKind::journalWriteFailed);

    struct Case {
        QString text;
        bool transient;
        bool genuine;
    };
    const std::vector<Case> cases = {
        {QString::fromUtf8(mac.what()), false, true},
        {QString::fromUtf8(format.what()), false, true},
        {QString::fromUtf8(noSession.what()), true, false}, // "Bad state: session not found"
        {QString::fromUtf8(epoch.what()), false, false},
        {QString::fromUtf8(rejected.what()), false, true},
        {QStringLiteral("Invalid MAC and then a Timeout"), true, false},
        {QStringLiteral("SocketException: connection reset"), true, false},
        {QStringLiteral("something else"), false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DeliveredDecryptAckPolicy::isTransientDecryptError(c.text), c.transient) << c.text.toStdString();
        EXPECT_EQ(DeliveredDecryptAckPolicy::isGenuineMacFailure(c.text), c.genuine) << c.text.toStdString();
    }
    EXPECT_EQ(decryptFailingBudgetMs(QStringLiteral("d1"), false), 60'000);
    EXPECT_EQ(decryptFailingBudgetMs(QStringLiteral("d1"), true), 600'000);
    EXPECT_EQ(decryptFailingBudgetMs(QStringLiteral(" "), false), 600'000);
    EXPECT_EQ(decryptFailingBudgetMs(QStringLiteral("d1"), std::nullopt), 600'000);
}

// The verdict as one table: error kind x live or replay x attempts and age,
// with what the handler reports of its quarantine write.
TEST(DecryptFailureVerdict, VerdictTable)
{
    const QString mac = QStringLiteral("AuthenticationError: wrong message authentication code (MAC)");
    const QString transient = QStringLiteral("Bad state: session not found");
    const QString epoch = QStringLiteral("EpochAheadException(epoch_ahead: wire=20 local=10)");
    const QString other = QStringLiteral("something else");
    using K = DecryptErrorKind;

    struct Row {
        const char* name;
        DecryptFailureFacts facts;
        QW write;
        Outcome outcome;
        bool answer;
        bool nack; // negative acknowledgement started (live) / claimed (replay)
        bool counted;
        const char* event;
    };
    const auto live = [](K kind, const QString& text, int64_t attempts, int64_t ageMs, int64_t budget) {
        DecryptFailureFacts f;
        f.kind = kind;
        f.errorText = text;
        f.attempts = attempts;
        f.ageMs = ageMs;
        f.budgetMs = budget;
        return f;
    };
    const auto replay = [&](K kind, const QString& text, bool superseded) {
        DecryptFailureFacts f = live(kind, text, 1, 0, 600'000);
        f.fromQuarantineReplay = true;
        f.replaySuperseded = superseded;
        return f;
    };
    const auto with = [](DecryptFailureFacts f, bool journalHold, bool ownSender) {
        f.journalHoldsPlaintext = journalHold;
        f.senderIsThisDevice = ownSender;
        return f;
    };

    const std::vector<Row> rows = {
        {"journal write failed", live(K::journalWriteFailed, other, 5, 0, 600'000), QW::notAttempted,
            Outcome::journalWriteFailed, false, false, false, "journal_write_failed"},
        {"spent handshake, live", live(K::spentHandshakeReplay, other, 1, 0, 600'000), QW::notAttempted,
            Outcome::spentHandshakeDropped, true, false, false, "spent_handshake_replay_dropped"},
        {"spent handshake, replay", replay(K::spentHandshakeReplay, other, false), QW::notAttempted,
            Outcome::spentHandshakeDropped, true, false, false, "spent_handshake_replay_dropped"},
        // live, transient: attempts and age decide
        {"transient, attempt 1", live(K::other, transient, 1, 0, 600'000), QW::notAttempted, Outcome::retryUnacked,
            false, false, true, "decrypt_retry_unacked"},
        {"transient, attempt 2, 599,999 ms", live(K::other, transient, 2, 599'999, 600'000), QW::notAttempted,
            Outcome::retryUnacked, false, false, true, "decrypt_retry_unacked"},
        {"transient, attempt 2, budget used", live(K::other, transient, 2, 600'000, 600'000), QW::committed,
            Outcome::quarantineThenAck, true, true, true, "decrypt_dropped"},
        {"transient, attempt 3", live(K::other, transient, 3, 0, 600'000), QW::committed, Outcome::quarantineThenAck,
            true, true, true, "decrypt_dropped"},
        {"no session stored, 60 s old", live(K::other, other, 1, 60'000, 60'000), QW::committed,
            Outcome::quarantineThenAck, true, true, true, "decrypt_dropped"},
        {"no budget", live(K::other, other, 2, 10'000'000, 0), QW::notAttempted, Outcome::retryUnacked, false, false,
            true, "decrypt_retry_unacked"},
        // live, genuine: first attempt
        {"genuine, attempt 1", live(K::other, mac, 1, 0, 600'000), QW::committed, Outcome::quarantineThenAck, true,
            true, true, "decrypt_dropped"},
        {"handshake auth rejected",
            live(K::handshakeAuthRejected, QStringLiteral("Bad state: handshake auth rejected"), 1, 0, 600'000),
            QW::committed, Outcome::quarantineThenAck, true, true, true, "decrypt_dropped"},
        // the mended fault: no acknowledgement without a committed quarantine row
        {"genuine, quarantine write failed", live(K::other, mac, 1, 0, 600'000), QW::failed, Outcome::quarantineThenAck,
            false, false, true, "decrypt_retry_unacked"},
        {"genuine, quarantine never written", live(K::other, mac, 1, 0, 600'000), QW::notAttempted,
            Outcome::quarantineThenAck, false, false, true, "decrypt_retry_unacked"},
        // epoch ahead: neither transient nor genuine, never NACKed
        {"epoch ahead, attempt 2", live(K::epochAhead, epoch, 2, 0, 600'000), QW::notAttempted, Outcome::retryUnacked,
            false, false, true, "decrypt_retry_unacked"},
        {"epoch ahead, attempt 3", live(K::epochAhead, epoch, 3, 0, 600'000), QW::committed, Outcome::quarantineThenAck,
            true, false, true, "decrypt_dropped"},
        // journal hold and own envelopes
        {"journal holds the plaintext", with(live(K::other, mac, 1, 0, 600'000), true, false), QW::notAttempted,
            Outcome::journalHold, false, false, true, "decrypt_retry_unacked"},
        {"own device's envelope", with(live(K::other, mac, 3, 0, 600'000), false, true), QW::notAttempted,
            Outcome::ownEnvelopeDropped, false, false, true, "self_envelope_dropped"},
        {"own device, not yet acknowledged by rule", with(live(K::other, transient, 1, 0, 600'000), false, true),
            QW::notAttempted, Outcome::retryUnacked, false, false, true, "decrypt_retry_unacked"},
        // replay: always false
        {"replay, genuine", replay(K::other, mac, false), QW::notAttempted, Outcome::replayFailed, false, true, true,
            nullptr},
        {"replay, transient", replay(K::other, transient, false), QW::notAttempted, Outcome::replayFailed, false, true,
            true, nullptr},
        {"replay, superseded", replay(K::other, mac, true), QW::notAttempted, Outcome::replayFailed, false, false, true,
            "replay_superseded_quiet"},
        {"replay, epoch ahead", replay(K::epochAhead, epoch, false), QW::notAttempted, Outcome::replayFailed, false,
            false, true, nullptr},
    };
    for (const Row& r : rows) {
        const auto v = DecryptFailureVerdict::decide(r.facts);
        EXPECT_EQ(v.outcome(), r.outcome) << r.name;
        EXPECT_EQ(v.relayAnswer(r.write), r.answer) << r.name;
        const bool nack = r.facts.fromQuarantineReplay ? v.nacksQuarantinedWire() : v.startsNackUndecryptable(r.write);
        EXPECT_EQ(nack, r.nack) << r.name;
        EXPECT_EQ(v.countsFailure(), r.counted) << r.name;
        EXPECT_EQ(v.closingEvent(r.write) ? std::string(v.closingEvent(r.write)) : std::string("-"),
            r.event ? std::string(r.event) : std::string("-"))
            << r.name;
        // The failure count is cleared exactly when the envelope is settled or replayed.
        const bool settled = r.answer || r.outcome == Outcome::replayFailed;
        EXPECT_EQ(v.clearsDecryptBudget(r.write), settled) << r.name;
        EXPECT_EQ(v.writesQuarantine(), r.outcome == Outcome::quarantineThenAck) << r.name;
    }
}

TEST(DecryptFailureVerdict, SessionResetDecisions)
{
    using A = SessionResetAction;
    struct Row {
        const char* name;
        LiveResetFacts facts;
        A action;
        const char* reason;
        int64_t nextStep;
    };
    const int64_t now = 1'000'000;
    const auto f = [&](bool genuine, int64_t failures, int64_t lastPing, int64_t step = 0,
                       std::optional<int64_t> forcedAt = std::nullopt) {
        LiveResetFacts x;
        x.genuineMac = genuine;
        x.failures = failures;
        x.nowMs = now;
        x.lastResetPingAtMs = lastPing;
        x.forcedStep = step;
        x.forcedAtMs = forcedAt;
        return x;
    };
    const auto epochAhead = [&](int64_t stuck, int64_t failures) {
        LiveResetFacts x = f(false, failures, 0);
        x.epochAhead = true;
        x.stuckMs = stuck;
        return x;
    };
    auto background = f(true, 9, 0);
    background.backgroundMode = true;
    const std::vector<Row> rows = {
        {"genuine, two failures", f(true, 2, 0), A::suppressed, "below_threshold", 0},
        {"genuine, three failures", f(true, 3, 0), A::reset, "", 0},
        {"transient never resets", f(false, 9, 0), A::suppressed, "transient", 0},
        {"background never resets", background, A::suppressed, "background", 0},
        {"epoch ahead, stuck 119 s", epochAhead(119'999, 5), A::suppressed, "epoch_ahead", 0},
        {"epoch ahead, stuck 2 min, 2 failures", epochAhead(120'000, 2), A::suppressed, "epoch_ahead", 0},
        {"epoch ahead, stuck 2 min, 3 failures", epochAhead(120'000, 3), A::reset, "", 0},
        {"pinged lately, first forced reset", f(true, 3, now - 10'000), A::forcedReset, "", 1},
        {"pinged lately, step 1 within 60 s", f(true, 3, now - 10'000, 1, now - 59'999), A::wait, "", 1},
        {"pinged lately, step 1 after 60 s", f(true, 3, now - 10'000, 1, now - 60'000), A::forcedReset, "", 2},
        {"pinged lately, step 3 after 300 s", f(true, 3, now - 10'000, 3, now - 300'000), A::forcedReset, "", 4},
        {"pinged lately, step 5 within 300 s", f(true, 3, now - 10'000, 5, now - 299'000), A::wait, "", 5},
    };
    for (const Row& r : rows) {
        const auto d = decideLiveSessionReset(r.facts);
        EXPECT_EQ(d.action, r.action) << r.name;
        EXPECT_EQ(d.suppressReason, QString::fromLatin1(r.reason)) << r.name;
        EXPECT_EQ(d.nextForcedStep, r.nextStep) << r.name;
    }
    EXPECT_FALSE(SessionResetEscalator::shouldForceReset(1, 0, std::nullopt, now));

    EXPECT_EQ(decideReplaySessionReset(false, true, 3, now, 0), ReplayResetAction::forcePing);
    EXPECT_EQ(decideReplaySessionReset(false, true, 3, now, now - 29'999), ReplayResetAction::wait);
    EXPECT_EQ(decideReplaySessionReset(false, true, 2, now, 0), ReplayResetAction::suppressed);
    EXPECT_EQ(decideReplaySessionReset(false, false, 9, now, 0), ReplayResetAction::suppressed);
    EXPECT_EQ(decideReplaySessionReset(true, true, 9, now, 0), ReplayResetAction::suppressed);
}

TEST(DecryptFailureVerdict, EpochAheadStreakClock)
{
    EpochAheadStreakClock clock;
    const QString d = QStringLiteral("d1");
    EXPECT_EQ(clock.onEpochAheadFailure(QStringLiteral(" "), 5), 0);
    EXPECT_EQ(clock.onEpochAheadFailure(d, 1'000), 0);
    EXPECT_EQ(clock.onEpochAheadFailure(d, 301'000), 300'000); // gap exactly the window: same streak
    clock.onDecryptSuccess(d, 500'000); // inside the window: streak runs on
    EXPECT_EQ(clock.onEpochAheadFailure(d, 600'000), 599'000);
    EXPECT_EQ(clock.onEpochAheadFailure(d, 900'001), 0); // gap beyond the window: new streak
    clock.onDecryptSuccess(d, 1'200'002);
    EXPECT_EQ(clock.onEpochAheadFailure(d, 1'200'003), 0);
    clock.clear(QStringLiteral(" d1 "));
    EXPECT_EQ(clock.onEpochAheadFailure(d, 1'200'004), 0);
}

} // namespace
} // namespace quorvell
