// The foreground service: the window switch, the background connection
// policy, the flushes around a switch, and the power and reachability
// watchers.

#include "connectivity/foreground_service.h"
#include "connectivity/foreground_host.h"
#include "connectivity/network_reachability.h"

#include "channels/host_channels.h"
#include "core/async.h"
#include "core/diag_log.h"
#include "core/runtime_context.h"
#include "transport/keys_client.h"

#include <QPointer>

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

ForegroundService::ForegroundService(RuntimeContext& ctx, ForegroundHost& host)
    : _ctx(ctx)
    , _host(host)
{
}

ForegroundService::~ForegroundService() = default;

void ForegroundService::setAppInForeground(bool visible)
{
    if (visible == _host.appInForeground()) {
        return;
    }
    _host.storeAppInForeground(visible);
    _host.lifecycleChanged(visible);
    if (visible) {
        _host.startForegroundLocalRefreshes();
        if (!_host.transportBlocked()) {
            _host.startPushWakeSync();
            detach(_recheckKeysHealthNow(), &_ctx.diag(), "keys_recheck");
            detach(_flushOutboundOnResume(), &_ctx.diag(), "resume_flush");
        }
        _host.noteResumed(_ctx.clock().nowMs());
        _ctx.diag().event(QStringLiteral("lifecycle"), QStringLiteral("foreground"));
    } else {
        _host.startPresenceHeartbeat();
        _ctx.diag().event(QStringLiteral("lifecycle"), QStringLiteral("background"));
        detach(_flushBeforeBackgroundBestEffort(), &_ctx.diag(), "background_flush");
    }
    detach(_applyBackgroundConnectionPolicy(), &_ctx.diag(), "background_connection_policy");
}

QCoro::Task<void> ForegroundService::_applyBackgroundConnectionPolicy()
{
    if (!_host.preferencesOpen() || !_host.relayBound()) {
        co_return;
    }
    if (_host.appInForeground()) {
        if (!_host.relayOnline() && !_host.transportBlocked()) {
            _host.requestRelayReconnect();
        }
        co_return;
    }
    if (_host.backgroundConnectionEnabled()) {
        // The relay stays connected and the pump keeps running.
        co_return;
    }
    co_await _host.disconnectRelayForBackground();
}

QCoro::Task<void> ForegroundService::_flushBeforeBackgroundBestEffort()
{
    if (_power.flushBeforeBackgroundRunning) {
        co_return;
    }
    QPointer<ForegroundService> self(this);
    _power.flushBeforeBackgroundRunning = true;
    const int64_t started = _ctx.clock().nowMs();
    _ctx.diag().event(QStringLiteral("lifecycle"), QStringLiteral("flush_start"));
    QCoro::Task<void> flush = _host.flushPendingReceipts();
    co_await std::move(flush);
    if (!self) {
        co_return;
    }
    if (_host.relayBound() && !_host.transportBlocked()) {
        try {
            QCoro::Task<void> pump = _host.pumpRelayOutbox();
            co_await awaitWithTimeout(_ctx.scheduler(), std::move(pump), kBackgroundFlushTimeoutMs);
        } catch (...) {
        }
        if (!self) {
            co_return;
        }
    }
    _ctx.diag().event(QStringLiteral("lifecycle"), QStringLiteral("flush_done"),
        {{QStringLiteral("elapsed_ms"), QVariant::fromValue<qint64>(_ctx.clock().nowMs() - started)}});
    _power.flushBeforeBackgroundRunning = false;
}

QCoro::Task<void> ForegroundService::_flushOutboundOnResume()
{
    if (_power.outboundFlushOnResumeRunning || _host.transportBlocked()) {
        co_return;
    }
    QPointer<ForegroundService> self(this);
    _power.outboundFlushOnResumeRunning = true;
    if (_host.relayBound()) {
        try {
            QCoro::Task<void> pump = _host.pumpRelayOutbox();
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
    if (_host.hasParkedSends()) {
        try {
            QCoro::Task<void> step = _host.retryParkedSends();
            co_await awaitWithTimeout(_ctx.scheduler(), std::move(step), kResumeNoDeviceTimeoutMs);
        } catch (...) {
        }
        if (!self) {
            co_return;
        }
    }
    try {
        QCoro::Task<void> step = _host.flushParkedReadWatermarks();
        co_await awaitWithTimeout(_ctx.scheduler(), std::move(step), kResumeWatermarksTimeoutMs);
    } catch (...) {
    }
    if (!self) {
        co_return;
    }
    try {
        QCoro::Task<void> step = _host.flushQueuedNacks();
        co_await awaitWithTimeout(_ctx.scheduler(), std::move(step), kResumeNacksTimeoutMs);
    } catch (...) {
    }
    if (self) {
        _power.outboundFlushOnResumeRunning = false;
    }
}

QCoro::Task<void> ForegroundService::_recheckKeysHealthNow()
{
    KeysClient* keys = _host.keysClient();
    if (_power.keysRecheckInFlight || _host.watchdogBusy() || _host.transportBlocked() || keys == nullptr
        || !_host.preferencesOpen()) {
        co_return;
    }
    QPointer<ForegroundService> self(this);
    _power.keysRecheckInFlight = true;
    const bool keysBefore = _host.keysOnline();
    const auto warningBefore = _host.startupWarning();
    try {
        keys->resetConnections();
        const ServiceHealthStatus status = co_await keys->healthStatus();
        if (!self) {
            co_return;
        }
        if (status.isHealthy() && !status.isUnsupported()) {
            if (!_host.keysOnline()) {
                QCoro::Task<bool> setup = _host.ensureKeysSetup();
                const auto ok
                    = co_await awaitWithTimeout(_ctx.scheduler(), std::move(setup), kKeysRecheckSetupTimeoutMs);
                if (!self) {
                    co_return;
                }
                _host.storeKeysOnline(ok.value_or(false));
            }
            _host.maybeClearStartupWarning();
        }
    } catch (...) {
    }
    if (!self) {
        co_return;
    }
    _power.keysRecheckInFlight = false;
    if (keysBefore != _host.keysOnline() || warningBefore != _host.startupWarning()) {
        _host.serviceChanged();
    }
}

// ---- Power events ----

void ForegroundService::_startDesktopPowerWakeWatcher()
{
    if (_power.powerStateSub) {
        return;
    }
    try {
        QPointer<ForegroundService> self(this);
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

void ForegroundService::_onDesktopPowerStateEvent(const ChannelValue& event)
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
    if (now - _power.lastPowerEventAtMs < kPowerWakeGapMs) {
        return;
    }
    _power.lastPowerEventAtMs = now;
    _ctx.diag().event(
        QStringLiteral("relay"), QStringLiteral("desktop_power_wake_kick"), {{QStringLiteral("kind"), kind}});
    _host.scheduleRelayReconnectKick();
}

// ---- Network reachability ----

void ForegroundService::setNetworkReachability(std::unique_ptr<NetworkReachability> source)
{
    if (_power.reachability) {
        disconnect(_power.reachability.get(), nullptr, this, nullptr);
    }
    _power.connectivitySubscribed = false;
    _power.reachability = std::move(source);
}

void ForegroundService::_startConnectivityReconnectWatcher()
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
        _power.networkAvailable = !_power.lastConnectivity.isEmpty();
    }
}

void ForegroundService::_onConnectivityResultsChanged(const QStringList& results)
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
    const bool cellularOnly = remaining.contains(QStringLiteral("mobile"))
        && !remaining.contains(QStringLiteral("wifi")) && !remaining.contains(QStringLiteral("ethernet"));
    if (!cellularOnly) {
        _host.releaseDeferredAutoDownloads();
    }
    if (online != _power.networkAvailable) {
        _power.networkAvailable = online;
        _host.serviceChanged();
    }
    if (changed && online) {
        _host.scheduleRelayReconnectKick();
    }
}

void ForegroundService::_stopPowerAndConnectivityWatchers()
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
