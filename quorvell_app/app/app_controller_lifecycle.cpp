// Which servers the controller talks to and the saved binding that ties a
// profile to them.

#include "app/app_controller.h"
#include "app/app_runtime_lifecycle.h"

#include "core/preferences_store.h"
#include "core/runtime_context.h"
#include "diagnostics/identity_journal.h"

namespace quorvell {

namespace {
const QString kServerBindingKey = QStringLiteral("server_binding_v1");
}

QString AppController::keysBaseUrl() const
{
    return _service.runtimeKeysBaseUrlOverride.value_or(BuiltInServers::keysBaseUrl().toString());
}

QString AppController::relayHttpBaseUrl() const
{
    return _service.runtimeRelayHttpBaseUrlOverride.value_or(BuiltInServers::relayHttpBaseUrl().toString());
}

QString AppController::relayWsUrl() const
{
    return _service.relayWsUrlForTesting.value_or(BuiltInServers::relayWsUrl().toString());
}

QString AppController::_environmentServerBindingString() const
{
    return AppRuntimeLifecycleCoordinator::serverBindingString(
        BuiltInServers::keysBaseUrl(), BuiltInServers::relayHttpBaseUrl());
}

QString AppController::_currentServerBindingString() const
{
    return AppRuntimeLifecycleCoordinator::serverBindingString(QUrl(keysBaseUrl()), QUrl(relayHttpBaseUrl()));
}

void AppController::_applyDesktopUnauthenticatedModeResult(const DesktopUnauthenticatedModeResult& result)
{
    _setAuthFlowState(result.authFlowState, result.error);
    if (result.warning) {
        _service.startupWarning = result.warning;
    }
}

void AppController::_setDesktopAuthRequired(PreferencesStore& prefs, bool value)
{
    _identity.desktopAuthRequired = value;
    prefs.setBool(QStringLiteral("desktop_auth_required_after_logout_v1"), value);
}

QCoro::Task<void> AppController::_applyServerBindingAtStartup(PreferencesStore& prefs)
{
    QPointer<AppController> self(this);
    const QString saved = prefs.getString(kServerBindingKey).value_or(QString());
    const auto parsed = AppRuntimeLifecycleCoordinator::parseServerBinding(saved);
    _service.serverBindingMismatch = false;
    const auto resolution
        = AppRuntimeLifecycleCoordinator::resolveServerBindingMismatch(_environmentServerBindingString(), saved);
    if (!resolution.mismatch) {
        if (parsed
            && AppRuntimeLifecycleCoordinator::isServerBackedProfileId(_identity.profileId.value_or(QString()))) {
            _service.runtimeKeysBaseUrlOverride = parsed->keysBaseUrl.toString();
            _service.runtimeRelayHttpBaseUrlOverride = parsed->relayBaseUrl.toString();
        }
        co_return;
    }
    _service.transportBlocked = false;
    _service.transportBlockedReason.reset();
    if (resolution.clearSavedProfileId) {
        const auto previousProfile = _identity.profileId;
        _identity.profileId.reset();
        co_await IdentityJournal::recordProfileIdCleared(_ctx.paths(),
            QStringLiteral("server_binding_mismatch_desktop"), false, _ctx.clock().nowMs(), _identity.deviceId,
            previousProfile);
        if (!self) {
            co_return;
        }
        prefs.remove(QStringLiteral("profile_id"));
        _support.supportUnread = 0;
        _support.supportAwaitingReply = false;
    }
    if (resolution.clearSavedBinding) {
        prefs.remove(kServerBindingKey);
    }
    if (resolution.mode) {
        _applyDesktopUnauthenticatedModeResult(*resolution.mode);
    }
    _setDesktopAuthRequired(prefs, true);
}

QCoro::Task<void> AppController::_persistServerBindingIfMissing(PreferencesStore& prefs)
{
    if (prefs.getString(kServerBindingKey).value_or(QString()).isEmpty()) {
        prefs.setString(kServerBindingKey, _currentServerBindingString());
    }
    co_return;
}

} // namespace quorvell
