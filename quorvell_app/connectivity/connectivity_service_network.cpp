// Start-up, network phase: the transport policy, the key server, the relay
// session of a signed-in device, then the running system (timers and the
// first relay connection) and the authentication flow state.

#include "connectivity/connectivity_host.h"
#include "connectivity/connectivity_service.h"

#include "connectivity/relay_session.h"
#include "core/async.h"
#include "core/diag_log.h"
#include "core/preferences_store.h"
#include "core/runtime_context.h"
#include "transport/keys_client.h"
#include "transport/transport_policy.h"
#include "version/app_package_info.h"

#include <QPointer>
#include <QUrl>

namespace quorvell {

namespace {
constexpr int64_t kStartupKeysSetupWaitMs = 10'000;
} // namespace

QCoro::Task<void> ConnectivityService::_enterDesktopUnauthenticatedMode(
    PreferencesStore&, std::optional<QString> warning)
{
    _host.connectivityApplyUnauthenticatedMode(std::move(warning));
    co_return;
}

QCoro::Task<void> ConnectivityService::_startNetworkPhase(PreferencesStore& prefs)
{
    QPointer<ConnectivityService> self(this);

    // 1. Transport policy: a refused address blocks every network start.
    try {
        const TransportPolicyResult policy = TransportPolicy::evaluate(QUrl(_host.connectivityKeysBaseUrl()),
            QUrl(_host.connectivityRelayHttpBaseUrl()), QUrl(_host.connectivityRelayWsUrl()));
        if (!policy.allowed) {
            _service.transportBlocked = true;
            _service.transportBlockedReason = policy.reason.value_or(QString());
        }
    } catch (const std::exception& e) {
        _service.transportBlocked = true;
        _service.transportBlockedReason
            = QStringLiteral("Transport policy failed to parse URLs: ") + QString::fromUtf8(e.what());
    }
    if (_service.transportBlocked && !_service.startupWarning) {
        _service.startupWarning = _service.transportBlockedReason;
    }

    // 2. The key-server client.
    _host.connectivityKeys() = std::make_unique<KeysClient>(
        _ctx, QUrl(_host.connectivityKeysBaseUrl()), AppPackageInfo::buildNumberFromEnv());

    // 3 and 4. The key server, in exactly one of three ways.
    const bool canStart = _host.connectivityCanStartAuthenticatedRuntime();
    bool unsupported = false;
    co_await _startupKeysPhase(prefs, canStart, unsupported);
    if (!self) {
        co_return;
    }

    // 5. Sessions of a signed-in device (key setup may have given it its profile).
    if (_host.connectivityCanStartAuthenticatedRuntime()) {
        _writeBackgroundFetchUrls(prefs);
        _relay() = _makeRelaySession(prefs, QString());
        _host.connectivityCreateSessionManagers();
        _kickRelayOutbox();
        _createRelayCompanions();
        if (!_service.transportBlocked && !unsupported) {
            _startRunningSystem(prefs);
        }
    } else {
        _relay().reset();
        _closeRelayCompanions();
    }

    // 6. Authentication flow state.
    _host.connectivityUpdateAuthFlowState();
}

QCoro::Task<void> ConnectivityService::_startupKeysPhase(PreferencesStore& prefs, bool canStart, bool& unsupported)
{
    QPointer<ConnectivityService> self(this);
    if (_service.transportBlocked) {
        _service.keysOnline = false;
        _service.relayOnline = false;
        if (!_host.connectivityShouldBootstrapAuthenticatedRuntime()) {
            co_await _enterDesktopUnauthenticatedMode(prefs, _service.transportBlockedReason);
        }
        co_return;
    }
    if (canStart) {
        // A signed-in device does not wait for the key server.
        _service.keysOnline = true;
        detach(_runBackgroundKeysSetupForExistingProfile(), &_ctx.diag(), "background_keys_setup");
        co_return;
    }

    const ServiceHealthStatus status = co_await _host.connectivityKeys()->healthStatus();
    if (!self) {
        co_return;
    }
    _service.keysHealthStatus = status;
    unsupported = status.isUnsupported();
    if (unsupported) {
        _service.keysOnline = false;
        _service.startupWarning = _serviceCompatibilityWarning(status);
        if (!_host.connectivityShouldBootstrapAuthenticatedRuntime()) {
            co_await _enterDesktopUnauthenticatedMode(prefs, _service.startupWarning);
        }
        co_return;
    }

    const bool allowRepair
        = prefs.getBool(QStringLiteral("allow_missing_current_device_repair_once_v1")).value_or(false);
    std::optional<bool> answer;
    std::optional<QString> failure;
    try {
        // The wait ends after 10 s; key setup itself keeps running.
        QCoro::Task<bool> setup = _host.connectivityEnsureKeysSetup(false, allowRepair);
        answer = co_await awaitWithTimeout(_ctx.scheduler(), std::move(setup), kStartupKeysSetupWaitMs);
        if (!answer) {
            failure = QStringLiteral("keys setup timeout during startup");
        }
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!self) {
        co_return;
    }
    if (answer && *answer) {
        try {
            co_await _host.connectivityPersistServerBindingIfMissing(prefs);
        } catch (...) {
        }
        if (!self) {
            co_return;
        }
        _service.keysOnline = true;
    } else if (answer) {
        _service.keysOnline = false;
        co_await _enterDesktopUnauthenticatedMode(prefs);
    } else {
        _service.keysOnline = false;
        _service.startupWarning = _offlineHint(_host.connectivityKeysBaseUrl(), QStringLiteral("Keys"))
            + QStringLiteral(" (") + failure.value_or(QString()) + QStringLiteral(")");
        if (!_host.connectivityShouldBootstrapAuthenticatedRuntime()) {
            co_await _enterDesktopUnauthenticatedMode(prefs, _service.startupWarning);
        }
    }
}

} // namespace quorvell
