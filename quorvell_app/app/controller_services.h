#pragma once

// The least the controller needs of services whose subsystems are not in the
// tree yet. Each seam names what the controller calls; the subsystem that
// comes later implements it (or adapts its own class to it) and the
// controller keeps calling the same names.

#include "transport/service_health_status.h"

#include <QObject>

#include <qcoro/qcorotask.h>

namespace quorvell {

class PreferencesStore;
class RelayHttpApi;
class RuntimeContext;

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

// The glass surfaces' two switches; both true until set. The controller owns
// them (AppController::panelPrefs()) and sets them from its frosted-panel and
// translucent-card settings.
class PanelPrefs : public QObject {
    Q_OBJECT
public:
    bool frostedEnabled() const { return _frosted; }
    bool translucentCards() const { return _translucent; }
    void setFrostedEnabled(bool value);
    void setTranslucentCards(bool value);

Q_SIGNALS:
    void changed();

private:
    bool _frosted = true;
    bool _translucent = true;
};

} // namespace quorvell
