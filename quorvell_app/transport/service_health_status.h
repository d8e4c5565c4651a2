#pragma once

// A server's answer to the health probe, with its verdict on this client's
// protocol version. Shared by the key-server and relay probes.

#include "core/json_fwd.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace quorvell {

enum class ServiceCompatibilityState { supported, clientTooOld, clientTooNew, unknown };

struct ServiceHealthStatus {
    bool reachable = false;
    QString service;
    QString status = QStringLiteral("unreachable");
    int64_t serverProtocolVersion = 1;
    int64_t minClientProtocolVersion = 1;
    int64_t maxClientProtocolVersion = 1;
    ServiceCompatibilityState compatibility = ServiceCompatibilityState::unknown;
    std::optional<QString> compatibilityMessage;
    std::optional<QString> deploymentId;
    std::optional<QString> releaseChannel;
    std::optional<int64_t> startedAtMs;
    std::optional<int64_t> maxRequestBodyBytes;
    std::optional<int64_t> maxAttachmentBytes;
    bool onlineOnly = false;

    static ServiceHealthStatus unreachable(const QString& service);
    // Throws when the text is not a JSON object.
    static ServiceHealthStatus fromHttpResponse(const QString& service, const QString& body);
    // An integer, a truncated number or a trimmed integer text; else none.
    static std::optional<int64_t> parseInt(const Json& value);

    bool isHealthy() const { return reachable && status == u"ok"; }
    bool isUnsupported() const
    {
        return compatibility == ServiceCompatibilityState::clientTooOld
            || compatibility == ServiceCompatibilityState::clientTooNew;
    }
    QString protocolWindowLabel() const;
    std::optional<QString> releaseMetadataLabel() const;
};

} // namespace quorvell
