// The controller's side of the transport paths and foreground services: the
// forwarders that need the transport records, and what the services reach of
// the controller (PathsWiring).

#include "app/app_controller.h"
#include "app/app_controller_paths_p.h"

#include "core/preferences_store.h"
#include "security/app_lock_model.h"
#include "transport/keys_client.h"
#include "transport/transport_paths.h"
#include "transport/transport_report.h"

namespace quorvell {

std::optional<TransportStatus> AppController::transportStatus() const
{
    return _transportPaths->transportStatus();
}

std::optional<TransportReport> AppController::buildTransportReport(int64_t nowMs) const
{
    return _transportPaths->buildTransportReport(nowMs);
}

// ---- TransportPathsHost ----

PreferencesStore* AppController::PathsWiring::transportPreferences()
{
    return c._prefs.get();
}

PreferencesStore& AppController::PathsWiring::transportOpenPreferences()
{
    return c._preferences();
}

QString AppController::PathsWiring::transportKeysBaseUrl() const
{
    return c.keysBaseUrl();
}

QString AppController::PathsWiring::transportRelayHttpBaseUrl() const
{
    return c.relayHttpBaseUrl();
}

KeysClient* AppController::PathsWiring::transportKeysClient()
{
    return c._keys.get();
}

RelayHttpApi* AppController::PathsWiring::transportRelayHttpApi()
{
    return c._relay ? c._relay->httpApi() : nullptr;
}

void AppController::PathsWiring::transportSettingChanged(const QString& key)
{
    c._raiseChange(kSettingsChange, key);
}

// ---- ForegroundHost: the service state ----

bool AppController::PathsWiring::appInForeground() const
{
    return c._service.appInForeground;
}

void AppController::PathsWiring::storeAppInForeground(bool visible)
{
    c._service.appInForeground = visible;
}

bool AppController::PathsWiring::preferencesOpen() const
{
    return c._prefs != nullptr;
}

bool AppController::PathsWiring::transportBlocked() const
{
    return c._service.transportBlocked;
}

bool AppController::PathsWiring::watchdogBusy() const
{
    return c._service.serviceWatchdogBusy;
}

bool AppController::PathsWiring::keysOnline() const
{
    return c._service.keysOnline;
}

void AppController::PathsWiring::storeKeysOnline(bool online)
{
    c._service.keysOnline = online;
}

std::optional<QString> AppController::PathsWiring::startupWarning() const
{
    return c._service.startupWarning;
}

void AppController::PathsWiring::serviceChanged()
{
    c._raiseChange(kServiceChange);
}

// ---- ForegroundHost: the window switch ----

void AppController::PathsWiring::lifecycleChanged(bool visible)
{
    if (c._security) {
        c._security->onAppLifecycleStateChanged(visible ? AppLifecycleState::resumed : AppLifecycleState::hidden);
    }
}

void AppController::PathsWiring::startForegroundLocalRefreshes()
{
    c._startForegroundLocalRefreshes();
}

void AppController::PathsWiring::startPushWakeSync()
{
    c._startPushWakeSync();
}

void AppController::PathsWiring::noteResumed(int64_t nowMs)
{
    c._connectivity->pumpState().lastResumeAtMs = nowMs;
}

void AppController::PathsWiring::startPresenceHeartbeat()
{
    c._startPresenceHeartbeat(true);
}

bool AppController::PathsWiring::backgroundConnectionEnabled()
{
    return c._connectivity->_backgroundConnectionEnabled();
}

// ---- ForegroundHost: the relay session ----

bool AppController::PathsWiring::relayBound() const
{
    return c._relay != nullptr;
}

bool AppController::PathsWiring::relayOnline() const
{
    return c._service.relayOnline;
}

void AppController::PathsWiring::requestRelayReconnect()
{
    if (c._relay) {
        c._relay->requestReconnect();
    }
}

void AppController::PathsWiring::scheduleRelayReconnectKick()
{
    c._connectivity->_scheduleRelayReconnectKick();
}

QCoro::Task<void> AppController::PathsWiring::disconnectRelayForBackground()
{
    // The controller, not this wiring, is what the guard follows: both end
    // together, and nothing of the wiring is read after the await.
    AppController& controller = c;
    QPointer<AppController> self(&controller);
    const std::weak_ptr<RelaySession> relay = controller._relay;
    if (!controller._relay) {
        co_return;
    }
    try {
        QCoro::Task<void> disconnecting = controller._relay->disconnect();
        co_await std::move(disconnecting);
    } catch (...) {
    }
    if (!self) {
        co_return;
    }
    // Only the session this call disconnected is shown offline; a session
    // bound in the meantime keeps its state.
    if (controller._relay && relay.lock() == controller._relay && controller._service.relayOnline) {
        controller._service.relayOnline = false;
        controller._raiseChange(kServiceChange);
    }
}

QCoro::Task<void> AppController::PathsWiring::pumpRelayOutbox()
{
    if (!c._relay) {
        return []() -> QCoro::Task<void> { co_return; }();
    }
    return c._relay->pumpOutbox();
}

// ---- ForegroundHost: parked outbound work ----

QCoro::Task<void> AppController::PathsWiring::flushPendingReceipts()
{
    return c._reliability->_flushPendingReceiptsIgnoringErrors();
}

bool AppController::PathsWiring::hasParkedSends() const
{
    return !c._delivery->noDeviceQueue().empty();
}

QCoro::Task<void> AppController::PathsWiring::retryParkedSends()
{
    return c._delivery->_retryPendingNoDeviceSend();
}

QCoro::Task<void> AppController::PathsWiring::flushParkedReadWatermarks()
{
    return c._conversations->_flushParkedReadWatermarks();
}

QCoro::Task<void> AppController::PathsWiring::flushQueuedNacks()
{
    return c._flushQueuedNacksV2();
}

// ---- ForegroundHost: the key server and network changes ----

KeysClient* AppController::PathsWiring::keysClient()
{
    return c._keys.get();
}

QCoro::Task<bool> AppController::PathsWiring::ensureKeysSetup()
{
    return c._ensureKeysSetup(c._shouldBootstrapAuthenticatedRuntime(), false);
}

void AppController::PathsWiring::maybeClearStartupWarning()
{
    c._connectivity->_maybeClearStartupWarning();
}

void AppController::PathsWiring::releaseDeferredAutoDownloads()
{
    c._releaseDeferredAutoDownloads();
}

} // namespace quorvell
