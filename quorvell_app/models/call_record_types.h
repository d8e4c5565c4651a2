#pragma once

// The call record enumerations the payload's call event carries.

#include <QString>

#include <optional>

namespace quorvell {

enum class CallRecordDirection { outgoing, incoming };
enum class CallRecordScope { oneToOne, room, group };
enum class CallRecordMediaType { audio, video, audioVideo, screenShare };
enum class CallRecordResult { completed, missed, declined, busy, failed, canceled, ongoing };
enum class CallFailureCode {
    serviceUnavailable,
    alreadyInProgress,
    iceConfigUnavailable,
    permissionDenied,
    invalidRemoteOffer,
    invalidRemoteAnswer,
    localOfferUnavailable,
    signalingConflict,
    connectionInterrupted,
    generic,
};

// Value strings ("outgoing", "one_to_one", "audio_video", ...). fromValue
// trims and lower-cases and maps anything unknown to the first value.
QString toText(CallRecordDirection v);
QString toText(CallRecordScope v);
QString toText(CallRecordMediaType v);
QString toText(CallRecordResult v);
QString toText(CallFailureCode v); // the code's name
CallRecordDirection callRecordDirectionFromValue(const QString& value);
CallRecordScope callRecordScopeFromValue(const QString& value);
CallRecordMediaType callRecordMediaTypeFromValue(const QString& value);
CallRecordResult callRecordResultFromValue(const QString& value);
// Trimmed, compared exactly with the names; empty or unknown gives none.
std::optional<CallFailureCode> parseCallFailureCode(const std::optional<QString>& value);

} // namespace quorvell
