#pragma once

// The relay session of the signed-in device as the account's services use
// it; the relay client adapts itself to it and tests record what is asked.

#include "transport/service_health_status.h"

#include <QString>
#include <QtGlobal>

#include <qcoro/qcorotask.h>

#include <cstdint>

namespace quorvell {

class RelayHttpApi;

// The relay session of the signed-in device (RelayClient): what the timers,
// the reconnect kick and teardown call.
class RelaySession {
public:
    virtual ~RelaySession() = default;
    // Returns at once while a connect runs; fails when it cannot connect.
    virtual QCoro::Task<void> connect() = 0;
    virtual QCoro::Task<void> disconnect() = 0;
    // Cancels its timers, disconnects and closes its HTTP client.
    virtual QCoro::Task<void> close() = 0;
    virtual QCoro::Task<void> pumpInbox(bool force) = 0;
    virtual QCoro::Task<void> pumpOutbox() = 0;
    virtual void markWsStaleAndReconnect(bool urgent) = 0;
    // A reconnect through the session's back-off (the watchdog, the pump and
    // the foreground switch ask this way; only the first connect of a
    // session calls connect() directly).
    virtual void requestReconnect() = 0;
    // Never fails: an unreachable relay answers the unreachable status.
    virtual QCoro::Task<ServiceHealthStatus> healthStatus() = 0;
    // The WebSocket lifecycle summary for diagnostics ("" when none).
    virtual QString wsLifecycleSummary() const { return {}; }
    // Whether the first drain of the inbox after start has completed.
    virtual bool inboundFirstDrainDone() const { return false; }
    // Inbox pulls asked while one runs join it (the wake single-flight rollout).
    virtual void setForceInboxSingleFlight(bool on) { Q_UNUSED(on); }
    // The relay's signed HTTP API over the session's identity; none without one.
    virtual RelayHttpApi* httpApi() { return nullptr; }
    // A greeting was sent on an open socket less than the connect time-out
    // ago and is not answered yet: a reconnect now would only cut it off.
    virtual bool awaitingGreeting(int64_t nowMs) const
    {
        Q_UNUSED(nowMs);
        return false;
    }
};

} // namespace quorvell
