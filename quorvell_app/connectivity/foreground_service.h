#pragma once

// Foreground, background, power and connectivity of one account: what
// happens when the window is shown or hidden, whether the relay stays
// connected while hidden, and how the account reacts to the computer waking
// and to network changes. Everything is best effort and ends in the relay
// kicks and the reconnect kick.

#include "channels/channel_bus.h"
#include "connectivity/network_reachability.h"
#include "session/session_service.h"

#include <QObject>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace quorvell {

class ForegroundHost;
class RuntimeContext;

// Power events, network reachability and the switch's own bookkeeping.
struct PowerConnectivityState {
    bool keysRecheckInFlight = false;
    bool outboundFlushOnResumeRunning = false;
    bool flushBeforeBackgroundRunning = false;
    std::optional<EventSubscription> powerStateSub;
    int64_t lastPowerEventAtMs = 0;
    std::unique_ptr<NetworkReachability> reachability;
    bool connectivitySubscribed = false;
    // Whether any network is reachable (until the service says otherwise).
    bool networkAvailable = true;
    // The last list the service delivered (to drop an equal one after it).
    std::optional<QStringList> lastDeliveredConnectivity;
    // The last results without "none" entries.
    QStringList lastConnectivity;
};

class ForegroundService final : public QObject, public SessionService {
    Q_OBJECT
public:
    ForegroundService(RuntimeContext& ctx, ForegroundHost& host);
    ~ForegroundService() override;

    const char* serviceName() const override { return "foreground"; }
    // The watchers end with the session.
    void stop() override { _stopPowerAndConnectivityWatchers(); }

    // The main window's visibility changed (shown = the foreground).
    void setAppInForeground(bool visible);
    // Whether any network is reachable (as the reachability service says).
    bool networkAvailable() const { return _power.networkAvailable; }
    // The reachability service (before the watcher starts; the system's
    // when none is set).
    void setNetworkReachability(std::unique_ptr<NetworkReachability> source);

    // ---- Steps the rest of the account calls ----
    // The leading underscores are the names the session's other parts know
    // these steps by; the interface never calls them.
    QCoro::Task<void> _applyBackgroundConnectionPolicy();
    QCoro::Task<void> _flushBeforeBackgroundBestEffort();
    // The outbox, parked sends, read watermarks and negative
    // acknowledgements, each under its own time-out.
    QCoro::Task<void> _flushOutboundOnResume();
    QCoro::Task<void> _recheckKeysHealthNow();
    void _startDesktopPowerWakeWatcher();
    void _onDesktopPowerStateEvent(const ChannelValue& event);
    void _startConnectivityReconnectWatcher();
    void _onConnectivityResultsChanged(const QStringList& results);
    void _stopPowerAndConnectivityWatchers();

private:
    RuntimeContext& _ctx;
    ForegroundHost& _host;
    PowerConnectivityState _power;
};

} // namespace quorvell
