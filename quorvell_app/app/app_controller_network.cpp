// Start-up, network phase: the transport policy, the key server, the relay
// session of a signed-in device, then the running system (timers and the
// first relay connection) and the authentication flow state.

#include "app/app_controller.h"
#include "app/app_runtime_lifecycle.h"

#include "core/async.h"
#include "core/diag_log.h"
#include "core/preferences_store.h"
#include "core/runtime_context.h"
#include "session/account_session.h"
#include "transport/keys_client.h"
#include "transport/transport_policy.h"
#include "version/app_package_info.h"

#include <QUrl>

namespace quorvell {

namespace {
constexpr int64_t kStartupKeysSetupWaitMs = 10'000;
} // namespace

QCoro::Task<void> AppController::_enterDesktopUnauthenticatedMode(PreferencesStore&, std::optional<QString> warning)
{
    _applyDesktopUnauthenticatedModeResult(AppRuntimeLifecycleCoordinator::desktopUnauthenticatedMode(warning));
    co_return;
}

QCoro::Task<void> AppController::_startNetworkPhase(PreferencesStore& prefs)
{
    QPointer<AppController> self(this);
    _session->startNetwork();

    // 1. Transport policy: a refused address blocks every network start.
    try {
        const TransportPolicyResult policy
            = TransportPolicy::evaluate(QUrl(keysBaseUrl()), QUrl(relayHttpBaseUrl()), QUrl(relayWsUrl()));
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
    _keys = std::make_unique<KeysClient>(_ctx, QUrl(keysBaseUrl()), AppPackageInfo::buildNumberFromEnv());

    // 3 and 4. The key server, in exactly one of three ways.
    const bool canStart = _canStartAuthenticatedRuntime();
    bool unsupported = false;
    co_await _startupKeysPhase(prefs, canStart, unsupported);
    if (!self) {
        co_return;
    }

    // 5. Sessions of a signed-in device (key setup may have given it its profile).
    if (_canStartAuthenticatedRuntime()) {
        _writeBackgroundFetchUrls(prefs);
        _relay = _makeRelaySession(prefs, QString());
        _createRatchetManagers();
        _kickRelayOutbox();
        _createRelayCompanions();
        if (!_service.transportBlocked && !unsupported) {
            _startRunningSystem(prefs);
        }
    } else {
        _relay.reset();
        _closeRelayCompanions();
    }

    // 6. Authentication flow state.
    if (!_shouldBootstrapAuthenticatedRuntime()) {
        if (_identity.authFlowState != AuthFlowState::authError) {
            _setAuthFlowState(AuthFlowState::unauthenticated, _identity.authFlowError, _identity.authFlowFailure);
        }
    } else {
        _setAuthFlowState(AuthFlowState::authenticated);
    }
}

QCoro::Task<void> AppController::_startupKeysPhase(PreferencesStore& prefs, bool canStart, bool& unsupported)
{
    QPointer<AppController> self(this);
    if (_service.transportBlocked) {
        _service.keysOnline = false;
        _service.relayOnline = false;
        if (!_shouldBootstrapAuthenticatedRuntime()) {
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

    const ServiceHealthStatus status = co_await _keys->healthStatus();
    if (!self) {
        co_return;
    }
    _service.keysHealthStatus = status;
    unsupported = status.isUnsupported();
    if (unsupported) {
        _service.keysOnline = false;
        _service.startupWarning = _serviceCompatibilityWarning(status);
        if (!_shouldBootstrapAuthenticatedRuntime()) {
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
        QCoro::Task<bool> setup = _ensureKeysSetup(false, allowRepair);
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
            co_await _persistServerBindingIfMissing(prefs);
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
        _service.startupWarning = _offlineHint(keysBaseUrl(), QStringLiteral("Keys")) + QStringLiteral(" (")
            + failure.value_or(QString()) + QStringLiteral(")");
        if (!_shouldBootstrapAuthenticatedRuntime()) {
            co_await _enterDesktopUnauthenticatedMode(prefs, _service.startupWarning);
        }
    }
}

} // namespace quorvell
