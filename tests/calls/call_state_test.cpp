#include "calls/call_state.h"

#include <QMap>
#include <QStringList>

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

using S = CallLifecycleState;
using E = CallLifecycleEvent;

const QStringList kStates = {"idle", "outgoingInviting", "incomingRinging", "accepting", "offerNegotiation",
    "answerNegotiation", "connectingMedia", "connected", "reconnecting", "ending", "ended"};

// The transition table written out as text, independently of the code:
// "from: event event -> next; ..." ("next/wc" for the not-connected and
// once-connected answers). Everything not listed is rejected.
const char* const kTable[] = {
    "idle: remoteOfferReceived -> incomingRinging; reset -> idle",
    "outgoingInviting: remoteDecline localHangup remoteHangup connectTimeout ringTimeout fatalError -> ending; "
    "localOfferCreated -> offerNegotiation; remoteAnswerReceived -> connectingMedia",
    "incomingRinging: localAccept -> accepting; localDecline remoteDecline remoteHangup ringTimeout fatalError -> "
    "ending; remoteOfferReceived -> incomingRinging",
    "accepting: remoteDecline localHangup remoteHangup connectTimeout fatalError -> ending; remoteOfferReceived -> "
    "answerNegotiation; localAnswerCreated -> connectingMedia",
    "offerNegotiation: remoteDecline localHangup remoteHangup connectTimeout ringTimeout fatalError -> ending; "
    "localOfferCreated -> offerNegotiation; remoteAnswerReceived -> connectingMedia",
    "answerNegotiation: remoteDecline localHangup remoteHangup connectTimeout fatalError -> ending; "
    "remoteOfferReceived -> answerNegotiation; localAnswerCreated -> connectingMedia",
    "connectingMedia: remoteDecline localHangup remoteHangup connectTimeout fatalError -> ending; remoteOfferReceived "
    "localAnswerCreated remoteAnswerReceived transportLost peerconnectionFailed -> connectingMedia/reconnecting; "
    "mediaEstablished -> connected",
    "connected: remoteDecline localHangup remoteHangup connectTimeout fatalError -> ending; localOfferCreated "
    "remoteOfferReceived localAnswerCreated remoteAnswerReceived mediaEstablished -> connected; transportLost "
    "peerconnectionFailed -> reconnecting",
    "reconnecting: remoteDecline localHangup remoteHangup connectTimeout fatalError -> ending; localOfferCreated "
    "remoteOfferReceived localAnswerCreated remoteAnswerReceived transportLost peerconnectionFailed -> reconnecting; "
    "mediaEstablished -> connected",
    "ending: localDecline remoteDecline localHangup remoteHangup connectTimeout ringTimeout fatalError -> ending; "
    "cleanupCompleted -> ended",
    "ended: localDecline remoteDecline localHangup remoteHangup connectTimeout ringTimeout fatalError "
    "cleanupCompleted -> ended; reset -> idle",
};

TEST(CallLifecycle, EveryStateAndEventAgainstTheTable)
{
    QMap<QString, QString> expected; // "state|event|wc" -> next
    for (const char* row : kTable) {
        const QString text = QString::fromLatin1(row);
        const QString from = text.section(QLatin1Char(':'), 0, 0);
        for (const QString& rule : text.section(QLatin1Char(':'), 1).split(QLatin1Char(';'))) {
            const QStringList events
                = rule.section(QStringLiteral("->"), 0, 0).split(QLatin1Char(' '), Qt::SkipEmptyParts);
            const QString next = rule.section(QStringLiteral("->"), 1).trimmed();
            for (const QString& event : events) {
                expected[from + '|' + event + "|0"] = next.section(QLatin1Char('/'), 0, 0);
                expected[from + '|' + event + "|1"]
                    = next.contains(QLatin1Char('/')) ? next.section(QLatin1Char('/'), 1) : next;
            }
        }
    }
    int checked = 0;
    for (int s = 0; s <= static_cast<int>(S::ended); ++s) {
        for (int e = 0; e <= static_cast<int>(E::reset); ++e) {
            for (bool wc : {false, true}) {
                const auto next = reduceCallLifecycle(static_cast<S>(s), static_cast<E>(e), wc);
                const QString key = kStates[s] + '|' + callLifecycleEventName(static_cast<E>(e)) + (wc ? "|1" : "|0");
                const QString got = next ? kStates[static_cast<int>(*next)] : QStringLiteral("rejected");
                EXPECT_EQ(got, expected.value(key, QStringLiteral("rejected"))) << key.toStdString();
                ++checked;
            }
        }
    }
    EXPECT_EQ(checked, 11 * 22 * 2);
}

CallState stateIn(S lifecycle)
{
    CallState s;
    s.lifecycle = lifecycle;
    s.phase = callPhaseOf(lifecycle);
    s.callId = QStringLiteral("call-1");
    return s;
}

TEST(CallLifecycle, WhatATransitionPublishes)
{
    CallState connected = stateIn(S::connected);
    connected.connectedAtMs = 1000;
    auto same = transitionCallLifecycle(connected, E::mediaEstablished);
    EXPECT_TRUE(same.accepted);
    EXPECT_FALSE(same.publish.has_value()) << "nothing changed: nothing to publish";
    auto stamped = transitionCallLifecycle(connected, E::mediaEstablished, 2000);
    ASSERT_TRUE(stamped.publish.has_value());
    EXPECT_EQ(stamped.publish->connectedAtMs, std::optional<int64_t>(2000));

    CallState failed = connected;
    failed.failure = CallFailure{QStringLiteral("ice"), QStringLiteral("no route")};
    auto cleared = transitionCallLifecycle(failed, E::mediaEstablished);
    ASSERT_TRUE(cleared.publish.has_value()) << "an accepted step drops an earlier failure";
    EXPECT_FALSE(cleared.publish->failure.has_value());

    CallState ending = stateIn(S::ending);
    ending.failure = failed.failure;
    auto endedWithError = transitionCallLifecycle(ending, E::cleanupCompleted, std::nullopt, CallEndReason::error);
    ASSERT_TRUE(endedWithError.publish.has_value());
    EXPECT_TRUE(endedWithError.publish->failure.has_value()) << "ending with an error keeps the failure";
    auto endedPlain = transitionCallLifecycle(ending, E::cleanupCompleted);
    EXPECT_FALSE(endedPlain.publish->failure.has_value());

    EXPECT_FALSE(transitionCallLifecycle(stateIn(S::incomingRinging), E::localHangup).accepted);
    auto fresh = transitionCallLifecycle(stateIn(S::connectingMedia), E::transportLost);
    EXPECT_TRUE(fresh.accepted);
    EXPECT_FALSE(fresh.publish.has_value()) << "stays connectingMedia before any connection";
    CallState recovering = stateIn(S::connectingMedia);
    recovering.connectedAtMs = 5;
    EXPECT_EQ(transitionCallLifecycle(recovering, E::transportLost).publish->phase, CallPhase::reconnecting);
}

TEST(CallLifecycle, TheEventTeardownStartsWith)
{
    EXPECT_EQ(endLifecycleEvent(CallEndReason::timeout, CallPhase::ringingIncoming), E::ringTimeout);
    EXPECT_EQ(endLifecycleEvent(CallEndReason::timeout, CallPhase::connecting), E::connectTimeout)
        << "accepting is already connecting: a time-out there is a connect time-out";
    EXPECT_EQ(endLifecycleEvent(CallEndReason::remoteSuperseded, CallPhase::connected), E::remoteHangup);
    EXPECT_EQ(endLifecycleEvent(CallEndReason::error, CallPhase::connected), E::fatalError);
    for (CallEndReason r : {CallEndReason::localHangup, CallEndReason::remoteSuperseded, CallEndReason::localDecline}) {
        EXPECT_EQ(callEndReasonFromText(callEndReasonText(r)), r);
    }
    EXPECT_FALSE(callEndReasonFromText(QStringLiteral("LocalHangup")).has_value());
}

} // namespace
} // namespace quorvell::test
