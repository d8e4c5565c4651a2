// Foreground, background, power and connectivity: what the controller does
// when the window is shown or hidden, whether the relay stays connected
// while hidden, and how it reacts to the computer waking and to network
// changes. Everything is best effort and ends in the relay kicks and the
// reconnect kick.

#include "app/app_controller.h"
#include "connectivity/network_reachability.h"

#include "channels/channel_bus.h"
#include "channels/host_channels.h"
#include "core/async.h"
#include "core/change_hub.h"
#include "core/diag_log.h"
#include "core/preferences_store.h"
#include "core/runtime_context.h"
#include "security/app_lock_model.h"
#include "transport/keys_client.h"

namespace quorvell {

namespace {
constexpr int64_t kBackgroundFlushTimeoutMs = 8'000;
constexpr int64_t kResumeOutboxTimeoutMs = 10'000;
constexpr int64_t kResumeNoDeviceTimeoutMs = 12'000;
constexpr int64_t kResumeWatermarksTimeoutMs = 10'000;
constexpr int64_t kResumeNacksTimeoutMs = 20'000;
constexpr int64_t kKeysRecheckSetupTimeoutMs = 12'000;
// Wake events closer together than this give one reconnect kick.
constexpr int64_t kPowerWakeGapMs = 1'500;
} // namespace

void AppController::setAppInForeground(bool visible)
{
    if (visible == _service.appInForeground) {
        return;
    }
    _service.appInForeground = visible;
    if (_security) {
        _security->onAppLifecycleStateChanged(visible ? AppLifecycleState::resumed : AppLifecycleState::hidden);
    }
    if (visible) {
        const int64_t now = _ctx.clock().nowMs();
        _service.foregroundSinceMs = now;
        _startForegroundLocalRefreshes();
        if (!_service.transportBlocked) {
            _startPushWakeSync();
            detach(_recheckKeysHealthNow(), &_ctx.diag(), "keys_recheck");
            detach(_flushOutboundOnResume(), &_ctx.diag(), "resume_flush");
        }
        _pump.lastResumeAtMs = _ctx.clock().nowMs();
        _ctx.diag().event(QStringLiteral("lifecycle"), QStringLiteral("foreground"));
    } else {
        _startPresenceHeartbeat(true);
        _ctx.diag().event(QStringLiteral("lifecycle"), QStringLiteral("background"));
        detach(_flushBeforeBackgroundBestEffort(), &_ctx.diag(), "background_flush");
    }
    detach(_applyBackgroundConnectionPolicy(), &_ctx.diag(), "background_connection_policy");
}

QCoro::Task<void> AppController::_applyBackgroundConnectionPolicy()
{
    QPointer<AppController> self(this);
    const std::weak_ptr<RelaySession> relay = _relay;
    if (!_prefs || !_relay) {
        co_return;
    }
    if (_service.appInForeground) {
        if (!_service.relayOnline && !_service.transportBlocked) {
            _relay->requestReconnect();
        }
        co_return;
    }
    if (_backgroundConnectionEnabled()) {
        // The relay stays connected and the pump keeps running.
        co_return;
    }
    try {
        QCoro::Task<void> disconnecting = _relay->disconnect();
        co_await std::move(disconnecting);
    } catch (...) {
    }
    if (!self) {
        co_return;
    }
    if (_relay && relay.lock() == _relay && _service.relayOnline) {
        _service.relayOnline = false;
        _raiseChange(kServiceChange);
    }
}

QCoro::Task<void> AppController::_flushBeforeBackgroundBestEffort()
{
    if (_service.flushBeforeBackgroundRunning) {
        co_return;
    }
    QPointer<AppController> self(this);
    _service.flushBeforeBackgroundRunning = true;
    const int64_t started = _ctx.clock().nowMs();
    _ctx.diag().event(QStringLiteral("lifecycle"), QStringLiteral("flush_start"));
    QCoro::Task<void> flush = _delivery->_flushPendingReceiptsIgnoringErrors();
    co_await std::move(flush);
    if (!self) {
        co_return;
    }
    if (_relay && !_service.transportBlocked) {
        try {
            QCoro::Task<void> pump = _relay->pumpOutbox();
            co_await awaitWithTimeout(_ctx.scheduler(), std::move(pump), kBackgroundFlushTimeoutMs);
        } catch (...) {
        }
        if (!self) {
            co_return;
        }
    }
    _ctx.diag().event(QStringLiteral("lifecycle"), QStringLiteral("flush_done"),
        {{QStringLiteral("elapsed_ms"), QVariant::fromValue<qint64>(_ctx.clock().nowMs() - started)}});
    _service.flushBeforeBackgroundRunning = false;
}

QCoro::Task<void> AppController::_flushOutboundOnResume()
{
    if (_service.outboundFlushOnResumeRunning || _service.transportBlocked) {
        co_return;
    }
    QPointer<AppController> self(this);
    _service.outboundFlushOnResumeRunning = true;
    if (_relay) {
        try {
            QCoro::Task<void> pump = _relay->pumpOutbox();
            co_await awaitWithTimeout(_ctx.scheduler(), std::move(pump), kResumeOutboxTimeoutMs);
        } catch (...) {
        }
        if (!self) {
            co_return;
        }
    }
    // The no-device queue, read watermarks parked while in the background
    // and queued negative acknowledgements, each bounded by its own
    // time-out.
    if (!_delivery->noDeviceQueue().empty()) {
        try {
            QCoro::Task<void> step = _delivery->_retryPendingNoDeviceSend();
            co_await awaitWithTimeout(_ctx.scheduler(), std::move(step), kResumeNoDeviceTimeoutMs);
        } catch (...) {
        }
        if (!self) {
            co_return;
        }
    }
    try {
        QCoro::Task<void> step = _flushParkedReadWatermarks();
        co_await awaitWithTimeout(_ctx.scheduler(), std::move(step), kResumeWatermarksTimeoutMs);
    } catch (...) {
    }
    if (!self) {
        co_return;
    }
    try {
        QCoro::Task<void> step = _flushQueuedNacksV2();
        co_await awaitWithTimeout(_ctx.scheduler(), std::move(step), kResumeNacksTimeoutMs);
    } catch (...) {
    }
    if (self) {
        _service.outboundFlushOnResumeRunning = false;
    }
}

QCoro::Task<void> AppController::_recheckKeysHealthNow()
{
    if (_power.keysRecheckInFlight || _service.serviceWatchdogBusy || _service.transportBlocked || !_keys || !_prefs) {
        co_return;
    }
    QPointer<AppController> self(this);
    _power.keysRecheckInFlight = true;
    const bool keysBefore = _service.keysOnline;
    const auto warningBefore = _service.startupWarning;
    try {
        _keys->resetConnections();
        const ServiceHealthStatus status = co_await _keys->healthStatus();
        if (!self) {
            co_return;
        }
        if (status.isHealthy() && !status.isUnsupported()) {
            if (!_service.keysOnline) {
                QCoro::Task<bool> setup = _ensureKeysSetup(_shouldBootstrapAuthenticatedRuntime(), false);
                const auto ok
                    = co_await awaitWithTimeout(_ctx.scheduler(), std::move(setup), kKeysRecheckSetupTimeoutMs);
                if (!self) {
                    co_return;
                }
                _service.keysOnline = ok.value_or(false);
            }
            _maybeClearStartupWarning();
        }
    } catch (...) {
    }
    if (!self) {
        co_return;
    }
    _power.keysRecheckInFlight = false;
    if (keysBefore != _service.keysOnline || warningBefore != _service.startupWarning) {
        _raiseChange(kServiceChange);
    }
}

// ---- Power events ----

void AppController::_startDesktopPowerWakeWatcher()
{
    if (_power.powerStateSub) {
        return;
    }
    try {
        QPointer<AppController> self(this);
        _power.powerStateSub = _ctx.slot<ChannelBus>().listen(
            QString::fromLatin1(host_channels::kPowerState), [self](const ChannelEvent& event) {
                // Stream errors and a missing host handler are ignored.
                if (self && event.kind == ChannelEvent::Kind::value) {
                    self->_onDesktopPowerStateEvent(event.value);
                }
            });
    } catch (...) {
        _power.powerStateSub.reset();
    }
}

void AppController::_onDesktopPowerStateEvent(const ChannelValue& event)
{
    const ChannelMap* map = event.map();
    if (map == nullptr) {
        return;
    }
    const QString kind = map->textOr(QStringLiteral("event"), QString()).trimmed();
    if (kind.isEmpty()) {
        return;
    }
    if (kind == u"sleep") {
        _ctx.diag().event(QStringLiteral("relay"), QStringLiteral("desktop_power_sleep"));
        return;
    }
    if (kind != u"wake" && kind != u"screen_wake") {
        return;
    }
    const int64_t now = _ctx.clock().nowMs();
    if (now - _service.lastPowerEventAtMs < kPowerWakeGapMs) {
        return;
    }
    _service.lastPowerEventAtMs = now;
    _ctx.diag().event(
        QStringLiteral("relay"), QStringLiteral("desktop_power_wake_kick"), {{QStringLiteral("kind"), kind}});
    _scheduleRelayReconnectKick();
}

// ---- Network reachability ----

void AppController::setNetworkReachability(std::unique_ptr<NetworkReachability> source)
{
    if (_power.reachability) {
        disconnect(_power.reachability.get(), nullptr, this, nullptr);
    }
    _power.connectivitySubscribed = false;
    _power.reachability = std::move(source);
}

void AppController::_startConnectivityReconnectWatcher()
{
    if (_power.connectivitySubscribed) {
        return;
    }
    if (!_power.reachability) {
        _power.reachability = SystemNetworkReachability::tryCreate();
    }
    if (!_power.reachability) {
        return; // no reachability service: the watcher stays off
    }
    _power.connectivitySubscribed = true;
    connect(_power.reachability.get(), &NetworkReachability::resultsChanged, this, [this](const QStringList& results) {
        // Consecutive equal lists are dropped.
        if (_power.lastDeliveredConnectivity && *_power.lastDeliveredConnectivity == results) {
            return;
        }
        _power.lastDeliveredConnectivity = results;
        _onConnectivityResultsChanged(results);
    });
    // The state found at subscription is the baseline: the service's first
    // report of it is no change.
    if (const auto current = _power.reachability->current()) {
        _power.lastDeliveredConnectivity = *current;
        _power.lastConnectivity.clear();
        for (const QString& kind : *current) {
            if (kind != u"none") {
                _power.lastConnectivity << kind;
            }
        }
        _service.networkAvailable = !_power.lastConnectivity.isEmpty();
        if (!_power.connectivityForDownloads) {
            _power.connectivityForDownloads = _power.lastConnectivity;
        }
    }
}

void AppController::_onConnectivityResultsChanged(const QStringList& results)
{
    QStringList remaining;
    for (const QString& kind : results) {
        if (kind != u"none") {
            remaining << kind;
        }
    }
    const bool online = !remaining.isEmpty();
    const bool changed = remaining != _power.lastConnectivity;
    _power.lastConnectivity = remaining;
    _power.connectivityForDownloads = remaining;
    const bool cellularOnly = remaining.contains(QStringLiteral("mobile"))
        && !remaining.contains(QStringLiteral("wifi")) && !remaining.contains(QStringLiteral("ethernet"));
    if (!cellularOnly) {
        _releaseDeferredAutoDownloads();
    }
    if (online != _service.networkAvailable) {
        _service.networkAvailable = online;
        _raiseChange(kServiceChange);
    }
    if (changed && online) {
        _scheduleRelayReconnectKick();
    }
}

void AppController::_stopPowerAndConnectivityWatchers()
{
    if (_power.powerStateSub) {
        _power.powerStateSub->cancel();
        _power.powerStateSub.reset();
    }
    if (_power.reachability) {
        disconnect(_power.reachability.get(), nullptr, this, nullptr);
    }
    _power.connectivitySubscribed = false;
}

} // namespace quorvell
