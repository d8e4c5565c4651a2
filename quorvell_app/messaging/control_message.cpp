#include "messaging/control_message.h"

#include "messaging/command_text.h"
#include "models/payload_events_v1.h"

#include <QRegularExpression>

#include <memory>

namespace quorvell {

int64_t selfMirrorTtlSecondsFor(QStringView text, int64_t ttlSeconds)
{
    if (ttlSeconds != kControlMessageTtlSeconds) {
        return ttlSeconds;
    }
    if (text.startsWith(QLatin1StringView(commandprefix::kSelfMirrorReceipt))) {
        return kSelfMirrorReceiptTtlSeconds;
    }
    if (text.startsWith(QLatin1StringView(commandprefix::kSelfMirrorFamily))) {
        return kSelfMirrorTtlSeconds;
    }
    return ttlSeconds;
}

int64_t controlMessageTtlSeconds(QStringView text, int64_t ttlSeconds)
{
    int64_t ttl = ttlSeconds;
    if (ttl == kControlMessageTtlSeconds && text.startsWith(QLatin1StringView(commandprefix::kGroupMsg))) {
        ttl = kRoomMessageCommandTtlSeconds;
    }
    return selfMirrorTtlSecondsFor(text, ttl);
}

bool controlTextCarriesContent(QStringView text)
{
    return startsWithPrefix(text, commandprefix::kEdit, LeadingSpace::skipped);
}

E2ePayloadV1 buildControlPayload(const QString& senderDeviceId, int64_t nowMs, const QString& commandText,
    const QString& eventId, std::optional<std::vector<E2eEventPtr>> overrideEvents)
{
    std::vector<E2eEventPtr> events;
    if (overrideEvents) {
        events = std::move(*overrideEvents);
    } else {
        auto msg = std::make_shared<MsgEventV1>();
        msg->eventId = eventId;
        msg->text = commandText;
        events.push_back(std::move(msg));
    }
    return E2ePayloadV1(senderDeviceId, nowMs, std::move(events), E2ePayloadV1::ownCaps());
}

QStringList acceptableTargetDeviceIds(const QStringList& deviceIds, const QString& ownDeviceId)
{
    QStringList out;
    for (const QString& id : deviceIds) {
        if (!id.isEmpty() && id != ownDeviceId) {
            out.append(id);
        }
    }
    return out;
}

bool isTemporarilyUnreachableSendError(QStringView errorText)
{
    const QString lowered = errorText.toString().toLower();
    for (const char* marker : {"429", "rate_limited", "timeout", "unavailable", "socketexception", "connection"}) {
        if (lowered.contains(QLatin1StringView(marker))) {
            return true;
        }
    }
    return false;
}

ControlSendOutcome decideControlSendOutcome(
    int targetCount, int rowsWritten, int temporarilyUnreachable, bool queueIfNoDevices, const QString& peerProfileId)
{
    if (targetCount > 0 && rowsWritten > 0) {
        return {ControlSendResult::sent, {}};
    }
    if (queueIfNoDevices) {
        return {ControlSendResult::park, {}};
    }
    if (targetCount <= 0) {
        return {ControlSendResult::skipped,
            QStringLiteral("sendControlMessage SKIPPED: no target devices for peer=") + peerProfileId};
    }
    if (temporarilyUnreachable <= 0) {
        return {ControlSendResult::skipped,
            QStringLiteral("sendControlMessage SKIPPED: no deliverable target devices for peer=") + peerProfileId};
    }
    return {ControlSendResult::skipped,
        QStringLiteral("sendControlMessage SKIPPED: transient send failure (%1 target(s) temporarily unreachable) "
                       "for peer=%2")
            .arg(temporarilyUnreachable)
            .arg(peerProfileId)};
}

QString controlSendInfraNotReadySentence(bool db, bool relay, bool deviceId, bool keys, bool ratchet)
{
    const auto flag = [](bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); };
    return QStringLiteral("sendControlMessage SKIPPED: infra not ready (db=") + flag(db) + QStringLiteral(" relay=")
        + flag(relay) + QStringLiteral(" did=") + flag(deviceId) + QStringLiteral(" keys=") + flag(keys)
        + QStringLiteral(" ratchet=") + flag(ratchet) + QLatin1Char(')');
}

QString parkedControlLocalEventId(const QString& eventIdRefOrFreshId, const QString& peerProfileId)
{
    return eventIdRefOrFreshId + QLatin1Char(':') + peerProfileId;
}

std::optional<QString> sanitizePushTransportText(const std::optional<QString>& text, int maxChars)
{
    if (!text) {
        return std::nullopt;
    }
    static const QRegularExpression whiteRuns(QStringLiteral("\\s+"));
    QString s = QString(*text).replace(whiteRuns, QStringLiteral(" ")).trimmed();
    if (s.isEmpty()) {
        return std::nullopt;
    }
    if (s.size() > maxChars) {
        const int keep = maxChars < 4 ? maxChars : maxChars - 3;
        s = s.left(keep).trimmed() + QStringLiteral("...");
    }
    return s;
}

QString buildChatTransportMetaJson(const QString& convoId, int64_t createdAtMs, bool isGroup,
    const QString& messageKind, const QString& payloadEventId, const std::optional<QString>& senderDisplayName,
    const QString& senderProfileId, const std::optional<QString>& convoTitle, bool silent)
{
    Json message = Json::object();
    message["convo_id"] = toStd(convoId.trimmed());
    message["is_group"] = isGroup;
    message["category"] = isGroup ? "group" : "direct";
    const QString kind = messageKind.trimmed().toLower();
    message["message_kind"] = kind.isEmpty() ? std::string("message") : toStd(kind);
    message["payload_event_id"] = toStd(payloadEventId.trimmed());
    message["created_at_ms"] = createdAtMs;
    if (!senderProfileId.trimmed().isEmpty()) {
        message["sender_profile_id"] = toStd(senderProfileId.trimmed());
    }
    if (const auto name = sanitizePushTransportText(senderDisplayName, kPushTransportTextMaxChars)) {
        message["sender_display_name"] = toStd(*name);
    }
    if (const auto title = sanitizePushTransportText(convoTitle, kPushTransportTextMaxChars)) {
        message["convo_title"] = toStd(*title);
    }
    if (silent) {
        message["silent"] = true;
    }
    Json meta = Json::object();
    meta["kind"] = kChatTransportMetaKind;
    meta["message"] = std::move(message);
    return toQString(dumpJson(meta));
}

std::optional<ChatTransportMeta> parseChatTransportMeta(QStringView jsonText)
{
    const auto meta = parseJsonObject(jsonText.toUtf8());
    if (!meta || json::strictString(*meta, "kind") != std::optional<std::string>(kChatTransportMetaKind)) {
        return std::nullopt;
    }
    const Json* m = json::strictObject(*meta, "message");
    if (!m) {
        return std::nullopt;
    }
    const auto text = [&](std::string_view key) -> std::optional<QString> {
        const auto s = json::strictString(*m, key);
        return s ? std::optional<QString>(toQString(*s)) : std::nullopt;
    };
    ChatTransportMeta out;
    out.convoId = text("convo_id").value_or(QString());
    out.isGroup = json::strictBool(*m, "is_group").value_or(false);
    out.category = text("category").value_or(QString());
    out.messageKind = text("message_kind").value_or(QString());
    out.payloadEventId = text("payload_event_id").value_or(QString());
    out.createdAtMs = json::strictInt(*m, "created_at_ms").value_or(0);
    out.senderProfileId = text("sender_profile_id");
    out.senderDisplayName = text("sender_display_name");
    out.convoTitle = text("convo_title");
    out.silent = json::strictBool(*m, "silent").value_or(false);
    return out;
}

} // namespace quorvell
