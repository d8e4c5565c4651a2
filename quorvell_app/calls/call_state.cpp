#include "calls/call_state.h"

#include <array>
#include <initializer_list>

namespace quorvell {

namespace {

using S = CallLifecycleState;
using E = CallLifecycleEvent;

bool oneOf(E event, std::initializer_list<E> events)
{
    for (E e : events) {
        if (e == event) {
            return true;
        }
    }
    return false;
}

// The ends every active state after the invite takes.
bool endsCall(E e)
{
    return oneOf(e, {E::remoteDecline, E::localHangup, E::remoteHangup, E::connectTimeout, E::fatalError});
}

// Every end event, absorbed once the call is ending.
bool anyEnd(E e)
{
    return oneOf(e,
        {E::localDecline, E::remoteDecline, E::localHangup, E::remoteHangup, E::connectTimeout, E::ringTimeout,
            E::fatalError});
}

const std::array<const char*, 7>& endReasonNames()
{
    static const std::array<const char*, 7> names
        = {"localHangup", "remoteHangup", "remoteSuperseded", "remoteDecline", "timeout", "error", "localDecline"};
    return names;
}

} // namespace

QString callEndReasonText(CallEndReason reason)
{
    return QString::fromLatin1(endReasonNames()[static_cast<size_t>(reason)]);
}

std::optional<CallEndReason> callEndReasonFromText(const QString& text)
{
    for (size_t i = 0; i < endReasonNames().size(); ++i) {
        if (text == QLatin1String(endReasonNames()[i])) {
            return static_cast<CallEndReason>(i);
        }
    }
    return std::nullopt;
}

QString callLifecycleEventName(CallLifecycleEvent event)
{
    static const std::array<const char*, 22> names
        = {"reserved0", "reserved1", "localAccept", "localDecline", "remoteDecline", "localHangup", "remoteHangup",
            "localOfferCreated", "remoteOfferReceived", "localAnswerCreated", "remoteAnswerReceived", "reserved11",
            "reserved12", "transportLost", "reserved14", "peerconnectionFailed", "mediaEstablished", "connectTimeout",
            "ringTimeout", "fatalError", "cleanupCompleted", "reset"};
    return QString::fromLatin1(names[static_cast<size_t>(event)]);
}

CallPhase callPhaseOf(CallLifecycleState state)
{
    switch (state) {
    case S::idle:
        return CallPhase::idle;
    case S::outgoingInviting:
    case S::offerNegotiation:
        return CallPhase::ringingOutgoing;
    case S::incomingRinging:
        return CallPhase::ringingIncoming;
    case S::accepting:
    case S::answerNegotiation:
    case S::connectingMedia:
        return CallPhase::connecting;
    case S::connected:
        return CallPhase::connected;
    case S::reconnecting:
        return CallPhase::reconnecting;
    case S::ending:
    case S::ended:
        break;
    }
    return CallPhase::ended;
}

bool CallState::isActive() const
{
    return phase == CallPhase::ringingOutgoing || phase == CallPhase::ringingIncoming || phase == CallPhase::connecting
        || phase == CallPhase::connected || phase == CallPhase::reconnecting;
}

std::optional<CallLifecycleState> reduceCallLifecycle(CallLifecycleState state, CallLifecycleEvent e, bool wasConnected)
{
    switch (state) {
    case S::idle:
        if (e == E::remoteOfferReceived) {
            return S::incomingRinging;
        }
        if (e == E::reset) {
            return S::idle;
        }
        return std::nullopt;
    case S::outgoingInviting:
    case S::offerNegotiation:
        if (endsCall(e) || e == E::ringTimeout) {
            return S::ending;
        }
        if (e == E::localOfferCreated) {
            return S::offerNegotiation;
        }
        if (e == E::remoteAnswerReceived) {
            return S::connectingMedia;
        }
        return std::nullopt;
    case S::incomingRinging:
        // Not a local hang-up or a connect time-out: declining is how this
        // side ends a call it has not taken.
        if (e == E::localAccept) {
            return S::accepting;
        }
        if (oneOf(e, {E::localDecline, E::remoteDecline, E::remoteHangup, E::ringTimeout, E::fatalError})) {
            return S::ending;
        }
        if (e == E::remoteOfferReceived) {
            return S::incomingRinging;
        }
        return std::nullopt;
    case S::accepting:
    case S::answerNegotiation:
        if (endsCall(e)) {
            return S::ending;
        }
        if (e == E::remoteOfferReceived) {
            return S::answerNegotiation;
        }
        if (e == E::localAnswerCreated) {
            return S::connectingMedia;
        }
        return std::nullopt;
    case S::connectingMedia:
        if (endsCall(e)) {
            return S::ending;
        }
        if (oneOf(e,
                {E::remoteOfferReceived, E::localAnswerCreated, E::remoteAnswerReceived, E::transportLost,
                    E::peerconnectionFailed})) {
            return wasConnected ? S::reconnecting : S::connectingMedia;
        }
        if (e == E::mediaEstablished) {
            return S::connected;
        }
        return std::nullopt;
    case S::connected:
        if (endsCall(e)) {
            return S::ending;
        }
        if (oneOf(e,
                {E::localOfferCreated, E::remoteOfferReceived, E::localAnswerCreated, E::remoteAnswerReceived,
                    E::mediaEstablished})) {
            return S::connected;
        }
        if (oneOf(e, {E::transportLost, E::peerconnectionFailed})) {
            return S::reconnecting;
        }
        return std::nullopt;
    case S::reconnecting:
        if (endsCall(e)) {
            return S::ending;
        }
        if (oneOf(e,
                {E::localOfferCreated, E::remoteOfferReceived, E::localAnswerCreated, E::remoteAnswerReceived,
                    E::transportLost, E::peerconnectionFailed})) {
            return S::reconnecting;
        }
        if (e == E::mediaEstablished) {
            return S::connected;
        }
        return std::nullopt;
    case S::ending:
        if (anyEnd(e)) {
            return S::ending;
        }
        if (e == E::cleanupCompleted) {
            return S::ended;
        }
        return std::nullopt;
    case S::ended:
        if (anyEnd(e) || e == E::cleanupCompleted) {
            return S::ended;
        }
        if (e == E::reset) {
            return S::idle;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

CallTransition transitionCallLifecycle(const CallState& s, CallLifecycleEvent event,
    std::optional<int64_t> connectedAtMs, std::optional<CallEndReason> endReason)
{
    const std::optional<CallLifecycleState> next = reduceCallLifecycle(s.lifecycle, event, s.connectedAtMs.has_value());
    if (!next) {
        return {};
    }
    const CallPhase phase = callPhaseOf(*next);
    // Every accepted step drops an earlier failure, except the one that ends
    // the call with an error.
    const bool clearFailure = !(phase == CallPhase::ended && endReason == CallEndReason::error);
    if (*next == s.lifecycle && phase == s.phase && !connectedAtMs && !endReason
        && (!clearFailure || !s.failure.has_value())) {
        return {true, std::nullopt};
    }
    CallState p = s;
    p.lifecycle = *next;
    p.phase = phase;
    if (connectedAtMs) {
        p.connectedAtMs = connectedAtMs;
    }
    if (endReason) {
        p.endReason = endReason;
    }
    if (clearFailure) {
        p.failure.reset();
    }
    return {true, std::move(p)};
}

CallLifecycleEvent endLifecycleEvent(CallEndReason reason, CallPhase currentPhase)
{
    switch (reason) {
    case CallEndReason::localHangup:
        return E::localHangup;
    case CallEndReason::remoteHangup:
    case CallEndReason::remoteSuperseded:
        return E::remoteHangup;
    case CallEndReason::remoteDecline:
        return E::remoteDecline;
    case CallEndReason::timeout:
        return currentPhase == CallPhase::ringingOutgoing || currentPhase == CallPhase::ringingIncoming
            ? E::ringTimeout
            : E::connectTimeout;
    case CallEndReason::error:
        return E::fatalError;
    case CallEndReason::localDecline:
        break;
    }
    return E::localDecline;
}

} // namespace quorvell
