#pragma once

#include <QString>

#include <cstdint>
#include <optional>

namespace quorvell {

enum class CallPhase { idle, ringingOutgoing, ringingIncoming, connecting, connected, reconnecting, ended };
enum class CallDirection { outgoing, incoming };
// The names are also the stored and parsed texts.
enum class CallEndReason { localHangup, remoteHangup, remoteSuperseded, remoteDecline, timeout, error, localDecline };

enum class CallLifecycleState {
    idle,
    outgoingInviting,
    incomingRinging,
    accepting,
    offerNegotiation,
    answerNegotiation,
    connectingMedia,
    connected,
    reconnecting,
    ending,
    ended,
};

// Only the order and the names matter; no code raises the reserved slots.
enum class CallLifecycleEvent {
    reserved0,
    reserved1,
    localAccept,
    localDecline,
    remoteDecline,
    localHangup,
    remoteHangup,
    localOfferCreated,
    remoteOfferReceived,
    localAnswerCreated,
    remoteAnswerReceived,
    reserved11,
    reserved12,
    transportLost,
    reserved14,
    peerconnectionFailed,
    mediaEstablished,
    connectTimeout,
    ringTimeout,
    fatalError,
    cleanupCompleted,
    reset,
};

QString callEndReasonText(CallEndReason reason);
std::optional<CallEndReason> callEndReasonFromText(const QString& text);
QString callLifecycleEventName(CallLifecycleEvent event);

// The phase screens show for a lifecycle state (an offer sent but not yet
// answered still rings).
CallPhase callPhaseOf(CallLifecycleState state);

// The failure shown to the person, as the call's failure classification
// gives it.
struct CallFailure {
    QString code;
    QString message;
};

// Everything known about the one call: replaced, never changed in place.
struct CallState {
    CallLifecycleState lifecycle = CallLifecycleState::idle;
    CallPhase phase = CallPhase::idle;
    QString callId;
    QString peerProfileId;
    QString peerName;
    std::optional<QString> peerAvatarPath;
    QString callAttemptId;
    CallDirection direction = CallDirection::outgoing;
    std::optional<int64_t> startedAtMs;
    bool isVideo = false;
    bool isMuted = false;
    bool isSpeaker = false;
    bool isCameraOff = false;
    bool isScreenSharing = false;
    bool isUiMinimized = false;
    bool remoteRinging = false;
    std::optional<int64_t> connectedAtMs;
    std::optional<CallEndReason> endReason;
    std::optional<CallFailure> failure;

    bool isActive() const;
};

// The next lifecycle state, or none when the state does not take the event.
// `wasConnected`: the call was connected once (a fresh session during
// recovery is reconnecting, not connecting).
std::optional<CallLifecycleState> reduceCallLifecycle(
    CallLifecycleState state, CallLifecycleEvent event, bool wasConnected);

// What applying an event to the call gives: rejected; accepted with nothing
// to publish; or accepted with the state to publish.
struct CallTransition {
    bool accepted = false;
    std::optional<CallState> publish;
};
CallTransition transitionCallLifecycle(const CallState& current, CallLifecycleEvent event,
    std::optional<int64_t> connectedAtMs = std::nullopt, std::optional<CallEndReason> endReason = std::nullopt);

// The event teardown starts with for an end reason.
CallLifecycleEvent endLifecycleEvent(CallEndReason reason, CallPhase currentPhase);

} // namespace quorvell
