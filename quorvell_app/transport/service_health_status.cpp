#include "transport/service_health_status.h"

#include "core/json.h"
#include "transport/transport_util_p.h"

#include <QStringList>

#include <cmath>
#include <stdexcept>

namespace quorvell {

namespace {

using transport_util::trimmedText;

std::optional<QString> nonEmpty(std::optional<QString> v)
{
    return v && !v->isEmpty() ? v : std::nullopt;
}

std::optional<int64_t> intMember(const Json& obj, const char* name)
{
    const auto it = obj.find(name);
    return it == obj.end() ? std::nullopt : ServiceHealthStatus::parseInt(*it);
}

} // namespace

std::optional<int64_t> ServiceHealthStatus::parseInt(const Json& v)
{
    if (v.is_number_integer()) {
        return v.is_number_unsigned() ? static_cast<int64_t>(v.get<uint64_t>()) : v.get<int64_t>();
    }
    if (v.is_number_float()) {
        const double d = std::trunc(v.get<double>());
        return std::isfinite(d) && std::fabs(d) < 9.0e18 ? std::optional<int64_t>(static_cast<int64_t>(d))
                                                         : std::nullopt;
    }
    if (v.is_string()) {
        bool ok = false;
        const qlonglong n = QString::fromStdString(v.get<std::string>()).trimmed().toLongLong(&ok);
        return ok ? std::optional<int64_t>(n) : std::nullopt;
    }
    return std::nullopt;
}

ServiceHealthStatus ServiceHealthStatus::unreachable(const QString& service)
{
    ServiceHealthStatus s;
    s.service = service;
    return s;
}

ServiceHealthStatus ServiceHealthStatus::fromHttpResponse(const QString& service, const QString& body)
{
    const Json j = parseJsonOrThrow(body.toUtf8());
    if (!j.is_object()) {
        throw std::runtime_error("health answer is not a JSON object");
    }
    ServiceHealthStatus s;
    s.reachable = true;
    s.service = nonEmpty(trimmedText(j, "service")).value_or(service);
    s.status = trimmedText(j, "status").value_or(QStringLiteral("unknown"));
    s.serverProtocolVersion = intMember(j, "server_protocol_version").value_or(1);
    s.minClientProtocolVersion = intMember(j, "min_client_protocol_version").value_or(1);
    s.maxClientProtocolVersion = intMember(j, "max_client_protocol_version")
                                     .value_or(std::max(s.serverProtocolVersion, s.minClientProtocolVersion));
    const QString wire = trimmedText(j, "compatibility_status").value_or(QString()).toLower();
    if (wire == u"supported") {
        s.compatibility = ServiceCompatibilityState::supported;
    } else if (wire == u"client_too_old") {
        s.compatibility = ServiceCompatibilityState::clientTooOld;
    } else if (wire == u"client_too_new") {
        s.compatibility = ServiceCompatibilityState::clientTooNew;
    } else {
        const int64_t client = intMember(j, "client_protocol_version").value_or(1);
        s.compatibility = client < s.minClientProtocolVersion ? ServiceCompatibilityState::clientTooOld
            : s.maxClientProtocolVersion < client             ? ServiceCompatibilityState::clientTooNew
                                                              : ServiceCompatibilityState::supported;
    }
    s.compatibilityMessage = trimmedText(j, "compatibility_message");
    s.deploymentId = nonEmpty(trimmedText(j, "deployment_id"));
    s.releaseChannel = nonEmpty(trimmedText(j, "release_channel"));
    s.startedAtMs = intMember(j, "service_started_at_ms");
    s.maxRequestBodyBytes = intMember(j, "max_request_body_bytes");
    s.maxAttachmentBytes = intMember(j, "max_attachment_bytes");
    const auto online = j.find("online_only");
    s.onlineOnly = online != j.end() && online->is_boolean() && online->get<bool>();
    return s;
}

QString ServiceHealthStatus::protocolWindowLabel() const
{
    return QString::number(minClientProtocolVersion) + QLatin1Char('-') + QString::number(maxClientProtocolVersion);
}

std::optional<QString> ServiceHealthStatus::releaseMetadataLabel() const
{
    QStringList parts;
    if (releaseChannel && !releaseChannel->trimmed().isEmpty()) {
        parts.append(*releaseChannel);
    }
    if (deploymentId && !deploymentId->trimmed().isEmpty()) {
        parts.append(QStringLiteral("deployment=") + *deploymentId);
    }
    return parts.isEmpty() ? std::nullopt : std::optional<QString>(parts.join(QStringLiteral(" | ")));
}

} // namespace quorvell
