#pragma once

// The pure rules of the control-message road and of the push transport meta
// that user messages carry: lifetimes, the payload of a command, which
// targets count, how a fan-out ends, and the "chat_message_v1" JSON.

#include "core/json.h"
#include "models/e2e_payload_v1.h"

#include <QString>
#include <QStringList>
#include <QStringView>

#include <cstdint>
#include <optional>
#include <vector>

namespace quorvell {

inline constexpr int64_t kControlMessageTtlSeconds = 3'600;
inline constexpr int64_t kRoomMessageCommandTtlSeconds = 604'800;
inline constexpr int64_t kSelfMirrorTtlSeconds = 604'800;
inline constexpr int64_t kSelfMirrorReceiptTtlSeconds = 259'200;
inline constexpr int kPushTransportTextMaxChars = 120;
inline constexpr char kChatTransportMetaKind[] = "chat_message_v1";

// A lifetime other than the default stays; with the default, self-mirror
// receipts get 3 days and other self-mirror commands 7 days.
int64_t selfMirrorTtlSecondsFor(QStringView text, int64_t ttlSeconds);
// The lifetime of a control message: room message commands with the default
// lifetime get 7 days, then the self-mirror rule.
int64_t controlMessageTtlSeconds(QStringView text, int64_t ttlSeconds = kControlMessageTtlSeconds);

// The payload of a control message: the caller's events, or one text event
// carrying the command with the given fresh event id and no mentions; the
// capabilities this client announces.
E2ePayloadV1 buildControlPayload(const QString& senderDeviceId, int64_t nowMs, const QString& commandText,
    const QString& eventId, std::optional<std::vector<E2eEventPtr>> overrideEvents = std::nullopt);

// The given target ids that can take a copy: not empty, not this device; order kept.
QStringList acceptableTargetDeviceIds(const QStringList& deviceIds, const QString& ownDeviceId);
// A failed target counts as temporarily unreachable when the lower-cased
// error text names a rate limit, a time-out or a connection failure.
bool isTemporarilyUnreachableSendError(QStringView errorText);

// How a control send ends, once its targets were tried.
enum class ControlSendResult { sent, park, skipped };
struct ControlSendOutcome {
    ControlSendResult result = ControlSendResult::skipped;
    QString sentence; // for skipped: raised as a state error to strict callers
};
ControlSendOutcome decideControlSendOutcome(
    int targetCount, int rowsWritten, int temporarilyUnreachable, bool queueIfNoDevices, const QString& peerProfileId);
QString controlSendInfraNotReadySentence(bool db, bool relay, bool deviceId, bool keys, bool ratchet);
// The local event id of a parked control message: (eventIdRef, or a fresh
// id) + ":" + peer; the delivered rows carry it as event reference and
// correlation id.
QString parkedControlLocalEventId(const QString& eventIdRefOrFreshId, const QString& peerProfileId);

// Whether a control message carries content a person wrote (an edit's new
// text): such a message passes the unverified-device gate like a direct
// message does.
bool controlTextCarriesContent(QStringView text);

// White-space runs folded to one blank and trimmed; none when nothing is
// left; longer than maxChars (UTF-16 units): cut to maxChars - 3, trimmed,
// plus "...".
std::optional<QString> sanitizePushTransportText(const std::optional<QString>& text, int maxChars);

// The push transport meta "chat_message_v1" (`_buildChatTransportMetaJson`).
QString buildChatTransportMetaJson(const QString& convoId, int64_t createdAtMs, bool isGroup,
    const QString& messageKind, const QString& payloadEventId, const std::optional<QString>& senderDisplayName,
    const QString& senderProfileId, const std::optional<QString>& convoTitle = std::nullopt, bool silent = false);

// What the meta says, as the relay and the background handler read it.
struct ChatTransportMeta {
    QString convoId;
    bool isGroup = false;
    QString category;
    QString messageKind;
    QString payloadEventId;
    int64_t createdAtMs = 0;
    std::optional<QString> senderProfileId;
    std::optional<QString> senderDisplayName;
    std::optional<QString> convoTitle;
    bool silent = false;
    bool operator==(const ChatTransportMeta&) const = default;
};
// None unless the text is an object of kind "chat_message_v1" with a
// "message" object.
std::optional<ChatTransportMeta> parseChatTransportMeta(QStringView jsonText);

} // namespace quorvell
