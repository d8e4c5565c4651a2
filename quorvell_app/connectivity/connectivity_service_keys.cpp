// The running system's calls into key set-up: at start-up for a profile the
// computer already holds, from the watchdog while the key server is marked
// offline, the desktop key pulse, and the repair after the relay rejected
// this device's signature.

#include "connectivity/connectivity_service.h"

#include "core/async.h"
#include "core/diag_log.h"
#include "core/preferences_store.h"
#include "core/runtime_context.h"
#include "transport/keys_client.h"

namespace quorvell {

namespace {

constexpr int64_t kBackgroundKeysSetupWaitMs = 10'000;
constexpr int64_t kRelayAuthRepairKeysWaitMs = 15'000;
const QString kAllowRepairOnceKey = QStringLiteral("allow_missing_current_device_repair_once_v1");

} // namespace

QCoro::Task<bool> ConnectivityService::_ensureKeysSetupFromWatchdog(bool allowMissingCurrentDeviceRepair)
{
    return _host.connectivityEnsureKeysSetup(
        _host.connectivityShouldBootstrapAuthenticatedRuntime(), allowMissingCurrentDeviceRepair);
}

QCoro::Task<void> ConnectivityService::_checkDesktopStillLinked()
{
    return _host.connectivityCheckDesktopStillLinked();
}

QCoro::Task<void> ConnectivityService::_runBackgroundKeysSetupForExistingProfile()
{
    QPointer<ConnectivityService> self(this);
    const bool keysOnlineBefore = _service.keysOnline;
    const std::optional<QString> warningBefore = _service.startupWarning;
    try {
        KeysClient* keys = _host.connectivityKeys().get();
        if (keys == nullptr) {
            throw std::runtime_error("keys client is not available");
        }
        const ServiceHealthStatus status = co_await keys->healthStatus();
        if (!self) {
            co_return;
        }
        _service.keysHealthStatus = status;
        if (status.isUnsupported()) {
            _service.keysOnline = false;
            _service.startupWarning = _serviceCompatibilityWarning(status);
            if (const std::shared_ptr<RelaySession> relay = _relay()) {
                detach(relay->close(), &_ctx.diag(), "relay_close_incompatible_keys");
            }
        } else {
            const bool allowRepair = _host.connectivityPreferences().getBool(kAllowRepairOnceKey).value_or(false);
            QCoro::Task<bool> setup = _host.connectivityEnsureKeysSetup(false, allowRepair);
            const std::optional<bool> ok
                = co_await awaitWithTimeout(_ctx.scheduler(), std::move(setup), kBackgroundKeysSetupWaitMs);
            if (!self) {
                co_return;
            }
            if (!ok) {
                throw std::runtime_error("keys setup timeout during background startup");
            }
            if (*ok) {
                try {
                    co_await _host.connectivityPersistServerBindingIfMissing(_host.connectivityPreferences());
                } catch (...) {
                }
                if (!self) {
                    co_return;
                }
            }
            _service.keysOnline = *ok;
        }
    } catch (const std::exception& e) {
        if (!self) {
            co_return;
        }
        _service.keysOnline = false;
        if (!_host.connectivityIsRelinkRequired(e) && !_service.startupWarning) {
            _service.startupWarning = _offlineHint(_host.connectivityKeysBaseUrl(), QStringLiteral("Keys"))
                + QStringLiteral(" (") + QString::fromUtf8(e.what()) + QLatin1Char(')');
        }
    }
    if (_service.keysOnline != keysOnlineBefore || _service.startupWarning != warningBefore) {
        _host.connectivityRaiseChange(kServiceChange);
    }
}

QCoro::Task<void> ConnectivityService::_relayAuthRepair()
{
    QPointer<ConnectivityService> self(this);
    const bool bootstrap = _host.connectivityShouldBootstrapAuthenticatedRuntime();
    auto finish = [this] {
        _service.relayServerErrorHandling = false;
        _host.connectivityRaiseChange(kServiceChange);
    };
    if (_service.transportBlocked || !_host.connectivityKeys() || !_relay()
        || _host.connectivityDeviceId().trimmed().isEmpty() || _host.connectivityProfileId().trimmed().isEmpty()) {
        _service.relayServerErrorHandling = false;
        co_return;
    }
    try {
        QCoro::Task<bool> setup = _host.connectivityEnsureKeysSetup(bootstrap, false);
        const std::optional<bool> ok
            = co_await awaitWithTimeout(_ctx.scheduler(), std::move(setup), kRelayAuthRepairKeysWaitMs);
        if (!self) {
            co_return;
        }
        if (!ok) {
            throw std::runtime_error("keys setup timeout during relay auth repair");
        }
        _service.keysOnline = *ok;
    } catch (const std::exception& e) {
        if (!self) {
            co_return;
        }
        if (_host.connectivityIsRelinkRequired(e)) {
            _service.relayServerErrorHandling = false;
            co_return;
        }
        _service.startupWarning = QStringLiteral(
            "Desktop device auth repair is retrying automatically. Keep this desktop open. If it still does not "
            "recover, sign in again via QR from your primary phone. Your synced profile is preserved.");
        finish();
        co_return;
    }
    const std::optional<bool> listed = co_await _host.connectivityDeviceListedOnKeys();
    if (!self) {
        co_return;
    }
    if (!listed) {
        _service.startupWarning = QStringLiteral(
            "Quorvell could not confirm this desktop in Keys yet. Keeping your synced profile intact and retrying "
            "automatically. If this continues, sign in again via QR from your primary phone.");
    } else if (!*listed) {
        _service.startupWarning = QStringLiteral(
            "Desktop device is not yet visible in Keys registration. Keeping your synced profile intact and retrying "
            "automatically. If this continues, sign in again via QR from your primary phone.");
    } else {
        // Registered again: a session that is still down reconnects with
        // the same identity; one that came up meanwhile is left alone.
        if (!_service.relayOnline) {
            requestUrgentRelayReconnect();
        }
        _maybeClearStartupWarning();
    }
    finish();
}

} // namespace quorvell
