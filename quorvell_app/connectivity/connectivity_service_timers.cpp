// The timers that keep the running system alive: the inbox pump whose pace
// follows user activity, the heartbeat that holds the decrypt lease and the
// alive stamp, the service watchdog, the recovery sweep, the keys pulse and
// the reconnect kick. Every one runs on the runtime's scheduler.
//
// The heartbeat is a timer of its own: a change of pump period restarts only
// the pump, so lease renewal and the alive stamp never stop while the window
// is shown or the background connection is kept.

#include "connectivity/connectivity_host.h"
#include "connectivity/connectivity_service.h"
#include "connectivity/relay_session.h"

#include "core/async.h"
#include "core/diag_log.h"
#include "core/preferences_store.h"
#include "core/runtime_context.h"
#include "diagnostics/short_reason.h"
#include "storage/app_db.h"
#include "storage/app_db_kv.h"
#include "transport/keys_client.h"

#include <QPointer>
#include <QUrl>

namespace quorvell {

namespace {
constexpr int64_t kKickTimeoutMs = 15'000;
constexpr int64_t kHealthProbeTimeoutMs = 5'000;
constexpr int64_t kKeysSetupWatchdogTimeoutMs = 12'000;
constexpr int64_t kBackgroundReconnectGapMs = 12'000;

bool isLoopbackHost(const QString& url)
{
    const QString host = QUrl(url.trimmed()).host().trimmed().toLower();
    return !host.isEmpty() && (host == u"localhost" || host == u"::1" || host.startsWith(QStringLiteral("127.")));
}
} // namespace

void ConnectivityService::_startRunningSystem(PreferencesStore& prefs)
{
    Q_UNUSED(prefs);
    detach(_initialRelayConnect(), &_ctx.diag(), "initial_relay_connect");
    _startServiceWatchdog();
    _pumpTimer.cancel();
    _heartbeatTimer.cancel();
    _pump.pumpPrefsSet = true;
    _restartPumpTimer();
    _startHeartbeatTimer();
    _startRecoverySweep();
    _startDesktopKeysPulse();
    detach(_maybeRunAutoSafeBackup(false), nullptr, "auto_safe_backup");
    _host.connectivityStartupMark(QStringLiteral("auto_backup_dispatched"));
}

// The account's backup service decides whether a run is due.
QCoro::Task<void> ConnectivityService::_maybeRunAutoSafeBackup(bool force)
{
    co_await _host.connectivityMaybeRunAutoSafeBackup(force);
}

void ConnectivityService::_cancelRuntimeTimers()
{
    _pumpTimer.cancel();
    _heartbeatTimer.cancel();
    _desktopKeysPulseTimer.cancel();
    _serviceWatchdogTimer.cancel();
    _quarantineRecoverySweepTimer.cancel();
}

bool ConnectivityService::_backgroundConnectionEnabled()
{
    PreferencesStore& prefs = _host.connectivityPreferences();
    const QString key = QString::fromLatin1(kBackgroundConnectionKey);
    if (auto v = prefs.getBool(key)) {
        return *v;
    }
    if (auto legacy = prefs.getBool(QString::fromLatin1(kBackgroundConnectionLegacyKey))) {
        prefs.setBool(key, *legacy);
        return *legacy;
    }
    return true;
}

// ---- Inbox pump ----

void ConnectivityService::noteInteractiveActivity()
{
    _pump.lastInteractiveActivityAtMs = _ctx.clock().nowMs();
    if (_pump.pumpPeriodMs != 1000) {
        _restartPumpTimer();
    }
}

int64_t ConnectivityService::_pumpPeriodFor(int64_t nowMs) const
{
    // No activity noted yet counts as none idle: the pump starts at its
    // fastest pace.
    const int64_t idle = _pump.lastInteractiveActivityAtMs == 0 ? 0 : nowMs - _pump.lastInteractiveActivityAtMs;
    if (idle < 60'000) {
        return 1000;
    }
    if (idle < 300'000) {
        return 5000;
    }
    return _service.appInForeground ? 5000 : 15'000;
}

void ConnectivityService::_restartPumpTimer()
{
    if (!_pump.pumpPrefsSet || _host.connectivityDisposed()) {
        return;
    }
    const int64_t period = _pumpPeriodFor(_ctx.clock().nowMs());
    if (_pumpTimer.isActive() && _pumpTimer.periodMs() == period) {
        return;
    }
    _pump.pumpPeriodMs = period;
    // Only the pump is replaced; the heartbeat keeps its own timer.
    _pumpTimer.startPeriodic(period, [this] { detach(_pumpTimerFired(), &_ctx.diag(), "inbox_pump_tick"); });
}

QCoro::Task<void> ConnectivityService::_pumpTimerFired()
{
    QPointer<ConnectivityService> self(this);
    co_await _runInboxPumpTick();
    if (self) {
        _restartPumpTimer();
    }
}

QCoro::Task<void> ConnectivityService::_runInboxPumpTick()
{
    QPointer<ConnectivityService> self(this);
    try {
        const int64_t now = _ctx.clock().nowMs();
        if (!_service.appInForeground) {
            if (!_backgroundConnectionEnabled()) {
                co_return;
            }
            if (now - _pump.lastBackgroundPumpAtMs < 5000) {
                co_return;
            }
            _pump.lastBackgroundPumpAtMs = now;
        }
        _kickRelayOutbox();
        const bool recentResume = _pump.lastResumeAtMs != 0 && now - _pump.lastResumeAtMs < 60'000;
        const int64_t forceGap = recentResume ? 8'000 : 20'000;
        const bool force = now - _pump.lastForcedInboxPumpAtMs >= forceGap;
        if (force) {
            _pump.lastForcedInboxPumpAtMs = now;
        }
        if (_relay()) {
            QCoro::Task<void> pull = _relay()->pumpInbox(force);
            co_await std::move(pull);
            if (!self) {
                co_return;
            }
        }
        co_await _sweepDueScheduledGroupMessages();
        if (!self) {
            co_return;
        }
        co_await _sweepDueScheduledDirectMessages();
    } catch (...) {
        // A failing tick ends quietly; the next one tries again.
    }
}

// ---- Heartbeat ----

void ConnectivityService::_startHeartbeatTimer()
{
    _heartbeatTimer.startPeriodic(
        kHeartbeatPeriodMs, [this] { detach(_heartbeatTick(), &_ctx.diag(), "heartbeat_tick"); });
}

QCoro::Task<void> ConnectivityService::_heartbeatTick()
{
    QPointer<ConnectivityService> self(this);
    const int64_t now = _ctx.clock().nowMs();
    if (_service.appInForeground || _backgroundConnectionEnabled()) {
        _service.foregroundLeaseHandedOver = false;
        _host.connectivityPreferences().setInt(QString::fromLatin1(kMainAliveKey), now);
        if (_host.connectivityStore()) {
            try {
                const bool granted = co_await _host.connectivityStore()->kv().acquireDecryptLease(
                    QStringLiteral("main"), now, kForegroundLeaseMs);
                if (self && granted) {
                    _service.foregroundLeaseUntilMs = now + kForegroundLeaseMs;
                }
            } catch (...) {
            }
        }
        co_return;
    }
    if (_service.foregroundLeaseHandedOver) {
        co_return;
    }
    _service.foregroundLeaseHandedOver = true;
    _service.foregroundLeaseUntilMs = 0;
    if (_host.connectivityStore()) {
        try {
            co_await _host.connectivityStore()->kv().releaseDecryptLease(QStringLiteral("main"));
        } catch (...) {
        }
        if (self) {
            _ctx.diag().event(QStringLiteral("db"), QStringLiteral("fg_lease_handed_over"));
        }
    }
}

// ---- Service watchdog ----

void ConnectivityService::_startServiceWatchdog()
{
    _serviceWatchdogTimer.startPeriodic(
        kWatchdogPeriodMs, [this] { detach(_serviceWatchdogTick(), &_ctx.diag(), "service_watchdog_tick"); });
}

QCoro::Task<void> ConnectivityService::_serviceWatchdogTick()
{
    detach(_host.connectivityRecoverClosedStore(QStringLiteral("watchdog")), &_ctx.diag(), "db_reopen_watchdog");
    if (_service.serviceWatchdogBusy) {
        co_return;
    }
    QPointer<ConnectivityService> self(this);
    _service.serviceWatchdogBusy = true;
    const bool keysBefore = _service.keysOnline;
    const bool relayBefore = _service.relayOnline;
    const auto warningBefore = _service.startupWarning;
    std::exception_ptr failure;
    try {
        co_await _serviceWatchdogSteps();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    _maybeClearStartupWarning();
    _service.serviceWatchdogBusy = false;
    if (keysBefore != _service.keysOnline || relayBefore != _service.relayOnline
        || warningBefore != _service.startupWarning) {
        _host.connectivityRaiseChange(kServiceChange);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<void> ConnectivityService::_serviceWatchdogSteps()
{
    QPointer<ConnectivityService> self(this);
    if (!_service.relayOnline && !_service.transportBlocked && _relay()
        && !_relay()->awaitingGreeting(_ctx.clock().nowMs())) {
        // Through the session's back-off: under a lasting refusal a direct
        // connect every tick would greet the relay every 3 s.
        _relay()->requestReconnect();
    }

    bool keysHealthy = false;
    if (_host.connectivityKeys()) {
        try {
            const ServiceHealthStatus status = co_await _host.connectivityKeys()->healthStatus();
            if (!self) {
                co_return;
            }
            _service.keysHealthStatus = status;
            if (status.isUnsupported()) {
                _service.keysOnline = false;
                _service.startupWarning = _serviceCompatibilityWarning(status);
            } else {
                keysHealthy = status.isHealthy();
            }
        } catch (...) {
            if (!self) {
                co_return;
            }
            _service.keysOnline = false;
        }
    }
    if (keysHealthy && !_service.keysOnline) {
        const bool allowRepair = _host.connectivityPreferences()
                                     .getBool(QStringLiteral("allow_missing_current_device_repair_once_v1"))
                                     .value_or(false);
        try {
            const auto ok = co_await awaitWithTimeout(
                _ctx.scheduler(), _ensureKeysSetupFromWatchdog(allowRepair), kKeysSetupWatchdogTimeoutMs);
            if (!self) {
                co_return;
            }
            if (!ok) {
                throw std::runtime_error("keys setup timeout during watchdog");
            }
            _service.keysOnline = *ok;
        } catch (const std::exception& e) {
            if (!self) {
                co_return;
            }
            _service.keysOnline = false;
            if (!_service.startupWarning) {
                _service.startupWarning = _offlineHint(_host.connectivityKeysBaseUrl(), QStringLiteral("Keys"))
                    + QStringLiteral(" (") + QString::fromUtf8(e.what()) + QLatin1Char(')');
            }
        }
    } else if (!keysHealthy) {
        _service.keysOnline = false;
    }

    // Offline warning hysteresis: a plain "is offline at" warning shows only
    // after three unhealthy ticks in a row.
    _service.keysHealthFailureStreak = keysHealthy ? 0 : _service.keysHealthFailureStreak + 1;
    const QString warning = _service.startupWarning.value_or(QString());
    if (keysHealthy || _service.keysHealthFailureStreak < 3) {
        if (warning.contains(QStringLiteral(" is offline at ")) && !warning.endsWith(QLatin1Char(')'))) {
            _service.startupWarning.reset();
        }
    } else if (warning.isEmpty()) {
        _service.startupWarning = _offlineHint(_host.connectivityKeysBaseUrl(), QStringLiteral("Keys"));
    }

    bool relayIncompatible = false;
    if (_relay()) {
        try {
            QCoro::Task<ServiceHealthStatus> probe = _relay()->healthStatus();
            const ServiceHealthStatus status = co_await std::move(probe);
            if (!self) {
                co_return;
            }
            _service.relayHealthStatus = status;
            if (status.isUnsupported() && _relay()) {
                _service.relayOnline = false;
                _service.startupWarning = _serviceCompatibilityWarning(status);
                relayIncompatible = true;
                QCoro::Task<void> disconnecting = _relay()->disconnect();
                co_await std::move(disconnecting);
                if (!self) {
                    co_return;
                }
            }
        } catch (...) {
            if (!self) {
                co_return;
            }
        }
    }
    _maybeClearStartupWarning();
    try {
        co_await _maybeRunAutoSafeBackup(false);
    } catch (...) {
    }
    if (!self) {
        co_return;
    }

    const std::weak_ptr<RelaySession> relay = _relay();
    if (!_service.relayOnline && !relayIncompatible && _relay() && !_relay()->awaitingGreeting(_ctx.clock().nowMs())) {
        if (!_service.appInForeground) {
            if (!_backgroundConnectionEnabled()) {
                co_return;
            }
            const int64_t now = _ctx.clock().nowMs();
            if (now - _pump.lastBackgroundRelayReconnectAtMs < kBackgroundReconnectGapMs) {
                co_return;
            }
            _pump.lastBackgroundRelayReconnectAtMs = now;
        }
        _relay()->requestReconnect();
        if (!_service.relayOnline && _relay() && relay.lock() == _relay()) {
            if (!co_await _probeRelayHttp()) {
                co_return;
            }
            _maybeClearStartupWarning();
        }
    }

    co_await _host.connectivityWatchdogProfileSteps(keysHealthy);
    if (!self) {
        co_return;
    }
    co_await _host.connectivityWatchdogReliabilitySteps(keysHealthy);
}

void ConnectivityService::_maybeClearStartupWarning()
{
    if (_service.keysOnline && (_service.relayOnline || _service.relayHttpReachable)) {
        _service.startupWarning.reset();
    }
}

QString ConnectivityService::_offlineHint(const QString& url, const QString& service) const
{
    if (isLoopbackHost(url)) {
        return service + QStringLiteral(" is offline at ") + url
            + QStringLiteral(". This looks like a local-development build: builds for internet servers must set "
                             "QUORVELL_KEYS_BASE_URL and QUORVELL_RELAY_HTTP_BASE_URL to the key-server and relay "
                             "addresses.");
    }
    return service + QStringLiteral(" is offline at ") + url + QStringLiteral(". Check internet/VPS / DNS / TLS.");
}

QString ConnectivityService::_serviceCompatibilityWarning(const ServiceHealthStatus& status)
{
    const QString message = status.compatibilityMessage.value_or(QString()).trimmed();
    if (!message.isEmpty()) {
        return message;
    }
    return status.service + QStringLiteral(" rejects this Quorvell build because of protocol mismatch.");
}

// ---- Relay connection and kicks ----

QCoro::Task<void> ConnectivityService::_initialRelayConnect()
{
    QPointer<ConnectivityService> self(this);
    // A weak reference: the session (and the store it writes) ends with a
    // rebind or teardown; each step below uses the current one.
    const std::weak_ptr<RelaySession> relay = _relay();
    if (!_relay()) {
        co_return;
    }
    const bool relayBefore = _service.relayOnline;
    const auto warningBefore = _service.startupWarning;
    std::optional<QString> connectError;
    try {
        QCoro::Task<void> connecting = _relay()->connect();
        co_await std::move(connecting);
    } catch (const std::exception& e) {
        connectError = QString::fromUtf8(e.what());
    }
    if (!self || !_relay() || relay.lock() != _relay()) {
        co_return;
    }
    if (!connectError) {
        // The greeting is sent, not yet answered: the session's connection
        // event marks the relay online once the relay accepts it. A refused
        // greeting leaves it offline, so the watchdog keeps reconnecting.
        try {
            QCoro::Task<ServiceHealthStatus> probe = _relay()->healthStatus();
            const ServiceHealthStatus status = co_await std::move(probe);
            if (!self || !_relay() || relay.lock() != _relay()) {
                co_return;
            }
            _service.relayHealthStatus = status;
            if (status.isUnsupported()) {
                _service.relayOnline = false;
                _service.relayHttpReachable = false;
                if (!_service.startupWarning) {
                    _service.startupWarning = _serviceCompatibilityWarning(status);
                }
                QCoro::Task<void> disconnecting = _relay()->disconnect();
                co_await std::move(disconnecting);
                if (!self) {
                    co_return;
                }
            } else if (status.isHealthy()) {
                _service.relayHttpReachable = true;
                _maybeClearStartupWarning();
            }
        } catch (...) {
            // The health answer only refines the state.
        }
    } else {
        _service.relayOnline = false;
        if (!co_await _probeRelayHttp()) {
            co_return;
        }
        if (!_service.relayHttpReachable && !_service.startupWarning) {
            _service.startupWarning = _offlineHint(_host.connectivityRelayHttpBaseUrl(), QStringLiteral("Relay"))
                + QStringLiteral(" (") + *connectError + QLatin1Char(')');
        }
    }
    if (relayBefore != _service.relayOnline || warningBefore != _service.startupWarning) {
        _host.connectivityRaiseChange(kServiceChange);
    }
}

void ConnectivityService::_kickRelayOutbox(std::shared_ptr<RelaySession> relay)
{
    if (!relay) {
        relay = _relay();
    }
    if (!relay) {
        return;
    }
    // Queued receipts first, so they leave with this pump. The kick keeps
    // no strong reference to the session, which ends (with its work) at a
    // rebind or teardown.
    auto kick = [](Scheduler& scheduler, QCoro::Task<void> work) -> QCoro::Task<void> {
        try {
            co_await awaitWithTimeout(scheduler, std::move(work), kKickTimeoutMs);
        } catch (...) {
        }
    };
    detach(kick(_ctx.scheduler(), _host.connectivityFlushReceiptsAndPumpOutbox(relay)), nullptr, "kick_relay_outbox");
}

void ConnectivityService::_kickRelayInbox(std::shared_ptr<RelaySession> relay)
{
    if (!relay) {
        relay = _relay();
    }
    if (!relay) {
        return;
    }
    auto kick
        = [](QPointer<ConnectivityService> self, Scheduler& scheduler, QCoro::Task<void> pull) -> QCoro::Task<void> {
        try {
            co_await awaitWithTimeout(scheduler, std::move(pull), kKickTimeoutMs);
        } catch (const std::exception& e) {
            if (self) {
                self->_ctx.diag().event(QStringLiteral("relay"), QStringLiteral("kick_inbox_failed"),
                    {{QStringLiteral("force"), true}, {QStringLiteral("reason"), errorTypeName(e)}});
            }
        }
    };
    detach(kick(QPointer<ConnectivityService>(this), _ctx.scheduler(), relay->pumpInbox(true)), nullptr,
        "kick_relay_inbox");
}

void ConnectivityService::_scheduleRelayReconnectKick()
{
    _relayReconnectKickTimer.startSingleShot(
        kReconnectKickDelayMs, [this] { detach(_relayReconnectKick(), &_ctx.diag(), "relay_reconnect_kick"); });
}

QCoro::Task<void> ConnectivityService::_relayReconnectKick()
{
    QPointer<ConnectivityService> self(this);
    if (!_relay()) {
        co_return;
    }
    _ctx.diag().event(QStringLiteral("relay"), QStringLiteral("net_change_reconnect_kick"));
    try {
        _relay()->markWsStaleAndReconnect(false);
    } catch (...) {
    }
    _kickRelayOutbox();
    try {
        co_await _host.connectivityRecoverClosedStore(QStringLiteral("net_change"));
    } catch (...) {
    }
    if (self) {
        _kickRelayInbox();
    }
}

// ---- Recovery sweep and keys pulse ----

void ConnectivityService::_startRecoverySweep()
{
    _quarantineRecoverySweepTimer.startPeriodic(kRecoverySweepPeriodMs, [this] { _recoverySweepTick(); });
}

void ConnectivityService::_recoverySweepTick()
{
    detach(_runQuarantineRecoverySweep(), &_ctx.diag(), "quarantine_recovery_sweep");
    detach(_runSilenceRecoverySweep(), &_ctx.diag(), "silence_recovery_sweep");
    detach(_runNackV2Housekeeping(), &_ctx.diag(), "nack_housekeeping");
}

void ConnectivityService::_startDesktopKeysPulse()
{
    _desktopKeysPulseTimer.startPeriodic(
        kKeysPulsePeriodMs, [this] { detach(_keysPulseTick(), &_ctx.diag(), "desktop_keys_pulse"); });
}

QCoro::Task<void> ConnectivityService::_keysPulseTick()
{
    co_await _checkDesktopStillLinked();
}

QCoro::Task<bool> ConnectivityService::_probeRelayHttp()
{
    QPointer<ConnectivityService> self(this);
    try {
        QCoro::Task<ServiceHealthStatus> probe = _relay()->healthStatus();
        const auto status = co_await awaitWithTimeout(_ctx.scheduler(), std::move(probe), kHealthProbeTimeoutMs);
        if (!self) {
            co_return false;
        }
        if (status) {
            _service.relayHealthStatus = *status;
        }
        _service.relayHttpReachable = status && status->isHealthy() && !status->isUnsupported();
    } catch (...) {
        if (!self) {
            co_return false;
        }
        _service.relayHttpReachable = false;
    }
    co_return true;
}

} // namespace quorvell
