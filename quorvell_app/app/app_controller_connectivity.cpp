// The controller's side of the connectivity service: what the service asks
// of the account (ConnectivityHost), and the session managers of the relay
// runtime, which the controller still makes and owns.

#include "app/app_controller_connectivity_p.h"
#include "app/app_runtime_lifecycle.h"
#include "app/relay_client_session.h"

#include "core/async.h"
#include "core/runtime_context.h"
#include "delivery/relay_outbox_store.h"
#include "inbound/relay_inbox_store.h"
#include "security/device_keys.h"
#include "session/account_session.h"
#include "sessions/session_manager_v1.h"
#include "sessions/session_manager_v3.h"
#include "storage/app_db.h"
#include "storage/app_db_sessions.h"
#include "transport/keys_client.h"

#include <string_view>

namespace quorvell {

// The service raises the controller's topics by their names.
static_assert(std::string_view(ConnectivityService::kServiceChange) == AppController::kServiceChange);
static_assert(std::string_view(ConnectivityService::kConversationsChange) == AppController::kConversationsChange);

int64_t AppController::_ratchetLiveSkipJump() const
{
    return _config->flags().multidevice.ratchetJumpFor();
}

void AppController::_createRatchetManagers()
{
    if (!_db) {
        return;
    }
    if (!_ratchetV1) {
        _ratchetV1 = std::make_unique<RatchetSessionManagerV1>(_db->sessions(), DeviceKeys::create(_ctx));
    }
    _createRatchetSessionManager();
    if (_ratchetV3) {
        _ratchetV3->setLiveSkipJump(_ratchetLiveSkipJump());
    }
}

// ---- What is made at start-up ----

AppDb* AppController::ConnectivityWiring::connectivityStore()
{
    return c._db.get();
}

PreferencesStore& AppController::ConnectivityWiring::connectivityPreferences()
{
    return c._preferences();
}

std::shared_ptr<PreferencesStore> AppController::ConnectivityWiring::connectivitySharedPreferences()
{
    return c._prefs;
}

std::unique_ptr<KeysClient>& AppController::ConnectivityWiring::connectivityKeys()
{
    return c._keys;
}

std::shared_ptr<RelaySession>& AppController::ConnectivityWiring::connectivityRelay()
{
    return c._relay;
}

std::unique_ptr<RelaySession> AppController::ConnectivityWiring::connectivityMakeRelayClientSession(
    RelayClientConfig config, std::function<void(RelaySession*, bool)> onConnectionChanged,
    std::function<void()> onFirstDrain, std::function<void(RelayClient&)> tune)
{
    // The relay client reads and writes the outbox and inbox tables through
    // the delivery and inbound services' stores.
    config.outbox = std::make_shared<RelayOutboxStore>(*c._db);
    config.inbox = std::make_shared<RelayInboxStore>(*c._db);
    c._wrapRelayEventsForReliability(onConnectionChanged, onFirstDrain);
    auto session = std::make_unique<RelayClientSession>(
        c._ctx, std::move(config), std::move(onConnectionChanged), std::move(onFirstDrain));
    if (tune) {
        tune(session->client());
    }
    // The relay's verdicts on this device's signed pulls reach the devices
    // service (a lasting bad signature signs the desktop out as unlinked).
    QPointer<AppController> self(&c);
    session->client().onDeviceAccepted = [self] {
        if (self && self->_devices != nullptr) {
            self->_devices->_onRelayAcceptedOwnDevice();
        }
    };
    session->client().onBadSignature = [self] {
        if (self && self->_devices != nullptr) {
            self->_devices->_onRelaySaysBadSignature();
        }
    };
    session->client().onUnknownDevice = [self] {
        if (self && self->_devices != nullptr) {
            self->_devices->_onRelaySaysUnknownDevice();
        }
    };
    return session;
}

// ---- Identity, addresses and the controller's own state ----

QString AppController::ConnectivityWiring::connectivityDeviceId() const
{
    return c._identity.deviceId.value_or(QString()).trimmed();
}

QString AppController::ConnectivityWiring::connectivityProfileId() const
{
    return c._identity.profileId.value_or(QString()).trimmed();
}

bool AppController::ConnectivityWiring::connectivityBackgroundRuntime() const
{
    return c._identity.backgroundInboundRuntime;
}

bool AppController::ConnectivityWiring::connectivityDisposed() const
{
    return c._disposed;
}

QString AppController::ConnectivityWiring::connectivityKeysBaseUrl() const
{
    return c.keysBaseUrl();
}

QString AppController::ConnectivityWiring::connectivityRelayHttpBaseUrl() const
{
    return c.relayHttpBaseUrl();
}

QString AppController::ConnectivityWiring::connectivityRelayWsUrl() const
{
    return c.relayWsUrl();
}

int64_t AppController::ConnectivityWiring::connectivityReadyAtMs() const
{
    return c._startup.readyAtMs;
}

void AppController::ConnectivityWiring::connectivityRaiseChange(const char* what)
{
    c._raiseChange(what);
}

void AppController::ConnectivityWiring::connectivityStartupMark(const QString& phase)
{
    c._startupMark(phase);
}

// ---- The inbound path and sending ----

QCoro::Task<bool> AppController::ConnectivityWiring::connectivityHandleDelivered(QString msgId, QString ciphertextB64)
{
    return c._inboundService->_handleDelivered(std::move(msgId), std::move(ciphertextB64), false, 0, true);
}

bool AppController::ConnectivityWiring::connectivityTakeEnvelopeKept(const QString& msgId)
{
    return c._router->takeEnvelopeKept(msgId);
}

QCoro::Task<void> AppController::ConnectivityWiring::connectivityFlushReceiptsAndPumpOutbox(
    std::weak_ptr<RelaySession> relay)
{
    return c._flushPendingReceiptsAndPumpOutbox(std::move(relay));
}

QCoro::Task<void> AppController::ConnectivityWiring::connectivityWatchdogProfileSteps(bool keysHealthy)
{
    return c._runWatchdogProfileSteps(keysHealthy);
}

QCoro::Task<void> AppController::ConnectivityWiring::connectivityWatchdogReliabilitySteps(bool keysHealthy)
{
    // Every tick offers the block-list reconcile, which spaces itself.
    detach(c._contacts->reconcileBlockedProfilesFromServer(), &c._ctx.diag(), "blocked_reconcile");
    return c._runWatchdogReliabilitySteps(keysHealthy);
}

QCoro::Task<void> AppController::ConnectivityWiring::connectivityRecoverClosedStore(QString source)
{
    return c._recoverUnexpectedlyClosedDb(std::move(source));
}

// ---- Start-up decisions ----

bool AppController::ConnectivityWiring::connectivityCanStartAuthenticatedRuntime() const
{
    return c._canStartAuthenticatedRuntime();
}

bool AppController::ConnectivityWiring::connectivityShouldBootstrapAuthenticatedRuntime() const
{
    return c._shouldBootstrapAuthenticatedRuntime();
}

void AppController::ConnectivityWiring::connectivityUpdateAuthFlowState()
{
    if (!c._shouldBootstrapAuthenticatedRuntime()) {
        if (c._identity.authFlowState != AuthFlowState::authError) {
            c._setAuthFlowState(AuthFlowState::unauthenticated, c._identity.authFlowError, c._identity.authFlowFailure);
        }
    } else {
        c._setAuthFlowState(AuthFlowState::authenticated);
    }
}

void AppController::ConnectivityWiring::connectivityApplyUnauthenticatedMode(std::optional<QString> warning)
{
    c._applyDesktopUnauthenticatedModeResult(AppRuntimeLifecycleCoordinator::desktopUnauthenticatedMode(warning));
}

QCoro::Task<void> AppController::ConnectivityWiring::connectivityPersistServerBindingIfMissing(PreferencesStore& prefs)
{
    return c._persistServerBindingIfMissing(prefs);
}

QCoro::Task<bool> AppController::ConnectivityWiring::connectivityEnsureKeysSetup(
    bool allowCreateProfile, bool allowMissingCurrentDeviceRepair)
{
    return c._ensureKeysSetup(allowCreateProfile, allowMissingCurrentDeviceRepair);
}

bool AppController::ConnectivityWiring::connectivityIsRelinkRequired(const std::exception& error) const
{
    return dynamic_cast<const CurrentDeviceRelinkRequiredException*>(&error) != nullptr;
}

QCoro::Task<void> AppController::ConnectivityWiring::connectivityCheckDesktopStillLinked()
{
    return c._devices->_checkDesktopStillLinked();
}

QCoro::Task<std::optional<bool>> AppController::ConnectivityWiring::connectivityDeviceListedOnKeys()
{
    DevicesService* devices = c._devices;
    const QString deviceId = c._identity.deviceId.value_or(QString()).trimmed();
    const QString profileId = c._identity.profileId.value_or(QString()).trimmed();
    try {
        const QStringList listed = co_await devices->_listDevicesAuthed(profileId);
        for (const QString& id : listed) {
            if (id.trimmed() == deviceId) {
                co_return true;
            }
        }
        co_return false;
    } catch (...) {
        co_return std::nullopt;
    }
}

bool AppController::ConnectivityWiring::connectivityHasSessionManagers() const
{
    return c._ratchetV1 && c._ratchetV3;
}

void AppController::ConnectivityWiring::connectivityCreateSessionManagers()
{
    c._createRatchetManagers();
}

} // namespace quorvell
