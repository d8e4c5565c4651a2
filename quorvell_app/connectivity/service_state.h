#pragma once

// The account's service state: what the interface shows (key server and
// relay health, the start-up warning, the transport block) and what the
// watchdog, the relay binding and the foreground switch keep. Lives on the
// interface thread; times are milliseconds since the epoch (0 = never).

#include "transport/service_health_status.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace quorvell {

// Runtime, connectivity and server state: what the interface shows as the
// service state and what the watchdog and the relay binding keep.
struct ServiceState {
    int64_t foregroundLeaseUntilMs = 0;
    bool foregroundLeaseHandedOver = false;
    bool serviceWatchdogBusy = false;
    bool relayServerErrorHandling = false;
    int64_t relayServerErrorAtMs = 0;
    bool appInForeground = true;
    QString transportNetworkId;
    QString transportNetworkKind = QStringLiteral("other");
    bool networkAvailable = true;
    int64_t lastPowerEventAtMs = 0;
    bool outboundFlushOnResumeRunning = false;
    bool flushBeforeBackgroundRunning = false;
    std::optional<QString> startupWarning;
    std::optional<ServiceHealthStatus> keysHealthStatus;
    std::optional<ServiceHealthStatus> relayHealthStatus;
    bool keysOnline = false;
    int64_t keysHealthFailureStreak = 0;
    bool relayOnline = false;
    bool relayHttpReachable = false;
    bool transportBlocked = false;
    std::optional<QString> transportBlockedReason;
    bool serverBindingMismatch = false;
    std::optional<QString> runtimeKeysBaseUrlOverride;
    std::optional<QString> runtimeRelayHttpBaseUrlOverride;
    // The relay WebSocket address is the build's own; only tests on the
    // loopback point it elsewhere.
    std::optional<QString> relayWsUrlForTesting;
    int64_t catchUpPending = 0;
    bool keysRecheckInFlight = false;
};

} // namespace quorvell
