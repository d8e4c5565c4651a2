#include "calls/call_signal_codec.h"

#include "core/text.h"
#include "messaging/command_text.h"

#include <stdexcept>

namespace quorvell {

namespace {

QString jsonText(const Json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return QString();
    }
    return QString::fromStdString(it->get<std::string>());
}

std::optional<int64_t> jsonInteger(const Json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number()) {
        return std::nullopt;
    }
    return it->is_number_float() ? static_cast<int64_t>(it->get<double>()) : it->get<int64_t>();
}

QString attemptIdOf(const Json& payload, const QString& callId)
{
    QString attempt = jsonText(payload, "callAttemptId").trimmed();
    if (attempt.isEmpty()) {
        attempt = jsonText(payload, "call_attempt_id").trimmed();
    }
    return attempt.isEmpty() ? callId : attempt;
}

} // namespace

QString CallSignalCommandCodec::encode(const Json& payload)
{
    return encodeCommandPayload(commandprefix::kCallCmd, payload);
}

std::optional<Json> CallSignalCommandCodec::decode(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (!trimmed.startsWith(QLatin1String(commandprefix::kCallCmd))) {
        return std::nullopt;
    }
    return decodeCommandPayload(trimmed, commandprefix::kCallCmd);
}

bool CallSignalCommandCodec::isEncodedText(const QString& text)
{
    return text.trimmed().startsWith(QLatin1String(commandprefix::kCallCmd));
}

QString CallSignalCommandCodec::resolveSignalId(const Json& payload)
{
    return jsonText(payload, "signalId").trimmed();
}

QString CallSignalCommandCodec::resolveInboundSignalId(
    const Json& payload, const QString& senderDeviceId, const QString& senderProfileId)
{
    const QString signalId = resolveSignalId(payload);
    if (!signalId.isEmpty()) {
        return signalId;
    }
    const QString action = jsonText(payload, "action").trimmed().toLower();
    const QString callId = jsonText(payload, "callId").trimmed();
    const std::optional<int64_t> createdAt = jsonInteger(payload, "createdAtMs");
    if (action.isEmpty() || callId.isEmpty() || !createdAt) {
        return QString();
    }
    return QStringList{QStringLiteral("legacy"), senderProfileId.trimmed(), senderDeviceId.trimmed(), callId,
        attemptIdOf(payload, callId), action, QString::number(*createdAt)}
        .join(QLatin1Char(':'));
}

Json CallSignalCommandCodec::normalizeOutgoingPayload(
    const Json& payload, int64_t nowMs, const QString& fallbackSignalId)
{
    Json out = payload.is_object() ? payload : Json::object();
    const QString action = jsonText(out, "action").trimmed().toLower();
    const QString callId = jsonText(out, "callId").trimmed();
    QString attempt = jsonText(out, "callAttemptId").trimmed();
    if (attempt.isEmpty()) {
        attempt = jsonText(out, "call_attempt_id").trimmed();
    }
    if (attempt.isEmpty()) {
        attempt = callId;
    }
    QString signalId = jsonText(out, "signalId").trimmed();
    if (signalId.isEmpty()) {
        signalId = fallbackSignalId;
    }
    int64_t createdAt = jsonInteger(out, "createdAtMs").value_or(nowMs);
    if (createdAt <= 0) {
        createdAt = nowMs;
    }
    if (!action.isEmpty()) {
        out["action"] = toStd(action);
    }
    if (!callId.isEmpty()) {
        out["callId"] = toStd(callId);
    }
    if (!attempt.isEmpty()) {
        out["callAttemptId"] = toStd(attempt);
    }
    out["signalId"] = toStd(signalId);
    out["createdAtMs"] = createdAt;
    return out;
}

QStringList parseCallSignalCaps(const Json& value)
{
    QStringList caps;
    if (!value.is_array()) {
        return caps;
    }
    for (const Json& element : value) {
        if (!element.is_string()) {
            continue;
        }
        const QString cap = QString::fromStdString(element.get<std::string>()).trimmed();
        if (cap == QLatin1String("ringing") || cap == QLatin1String("ice_batch")) {
            caps << cap;
        }
    }
    return caps;
}

std::vector<IceBatchCandidate> parseIceBatchCandidates(const Json& value)
{
    std::vector<IceBatchCandidate> out;
    if (!value.is_array()) {
        return out;
    }
    for (const Json& element : value) {
        if (out.size() >= 64) {
            break;
        }
        if (!element.is_object()) {
            continue;
        }
        const QString candidate = jsonText(element, "candidate");
        if (candidate.isEmpty()) {
            continue;
        }
        IceBatchCandidate c;
        c.candidate = candidate;
        const QString mid = jsonText(element, "sdpMid");
        if (!mid.isEmpty()) {
            c.sdpMid = mid;
        }
        c.sdpMLineIndex = jsonInteger(element, "sdpMLineIndex");
        out.push_back(std::move(c));
    }
    return out;
}

const CallSignalDeliveryPolicy& CallSignalDeliveryPolicy::critical()
{
    static const CallSignalDeliveryPolicy p{
        QStringLiteral("critical"), 100, 1200, QStringLiteral("call_signal"), QStringLiteral("call_critical"), true};
    return p;
}

const CallSignalDeliveryPolicy& CallSignalDeliveryPolicy::ice()
{
    static const CallSignalDeliveryPolicy p{
        QStringLiteral("ice"), 95, 1500, QStringLiteral("call_signal"), QStringLiteral("call_critical"), true};
    return p;
}

const CallSignalDeliveryPolicy& CallSignalDeliveryPolicy::recoveryIce()
{
    static const CallSignalDeliveryPolicy p{QStringLiteral("recovery_ice"), 90, 900,
        QStringLiteral("call_ice_recovery"), QStringLiteral("call_ice_recovery"), true};
    return p;
}

const CallSignalDeliveryPolicy& CallSignalDeliveryPolicy::forAction(const QString& action, bool recovery)
{
    const QString a = action.trimmed().toLower();
    if (a == QLatin1String("ice") || a == QLatin1String("ice_batch") || a == QLatin1String("ringing")) {
        return recovery ? recoveryIce() : ice();
    }
    return critical();
}

QString CallSignalDeliveryPolicy::buildTransportMetaJson(const QString& action, const QString& callAttemptId,
    const QString& callId, int64_t createdAtMs, const QString& signalId, const MetaExtras& extras)
{
    const QString signal = signalId.trimmed();
    if (signal.isEmpty()) {
        throw std::invalid_argument("signalId: must not be empty");
    }
    QString mode = extras.deliveryMode.trimmed().toLower();
    if (mode.isEmpty()) {
        mode = QStringLiteral("normal");
    }
    Json call = Json::object();
    call["action"] = toStd(action.trimmed().toLower());
    call["call_id"] = toStd(callId.trimmed());
    call["call_attempt_id"] = toStd(callAttemptId.trimmed());
    call["signal_id"] = toStd(signal);
    call["created_at_ms"] = createdAtMs;
    call["delivery_mode"] = toStd(mode);
    auto optionalText = [&](const char* key, const std::optional<QString>& value) {
        if (value && !value->trimmed().isEmpty()) {
            call[key] = toStd(value->trimmed());
        }
    };
    optionalText("caller_profile_id", extras.callerProfileId);
    optionalText("caller_display_name", extras.callerDisplayName);
    if (extras.isVideo) {
        call["is_video"] = *extras.isVideo;
    }
    optionalText("convo_id", extras.convoId);
    Json meta = Json::object();
    meta["kind"] = "call_signal_v1";
    meta["call"] = std::move(call);
    return QString::fromStdString(meta.dump());
}

} // namespace quorvell
