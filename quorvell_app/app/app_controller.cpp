#include "app/app_controller.h"
#include "app/app_controller_config_p.h"
#include "app/app_controller_connectivity_p.h"
#include "app/app_controller_paths_p.h"
#include "connectivity/network_reachability.h"

#include "core/async.h"
#include "core/change_hub.h"
#include "core/diag_log.h"
#include "core/preferences_store.h"
#include "core/runtime_context.h"
#include "crypto/content_crypto_provider.h"
#include "inbound/inbound_service.h"
#include "ratchet/decrypt_worker.h"
#include "server_config/server_config_repository.h"
#include "session/account_session.h"
#include "sessions/key_bundle_source.h"
#include "sessions/session_manager_v1.h"
#include "sessions/session_manager_v3.h"
#include "storage/app_db.h"
#include "transport/blob_client.h"
#include "transport/keys_client.h"
#include "transport/sticker_catalog_client.h"
#include "transport/transport_paths.h"

namespace quorvell {

namespace {

// The store's local-state hook of a runtime: the most recently constructed
// controller of that runtime sees the store's local-state changes. A runtime
// slot because it is a fact about the runtime itself (which of its
// controllers is the newest), the store raises those changes on the
// runtime's hub with no owner at hand, and nothing but the controllers reads
// it.
struct LocalStateHook {
    QPointer<AppController> current;
};

} // namespace

QString toText(AuthFlowState state)
{
    switch (state) {
    case AuthFlowState::unauthenticated:
        return QStringLiteral("unauthenticated");
    case AuthFlowState::qrSessionPending:
        return QStringLiteral("qrSessionPending");
    case AuthFlowState::qrScannedWaitConfirm:
        return QStringLiteral("qrScannedWaitConfirm");
    case AuthFlowState::bundleApplying:
        return QStringLiteral("bundleApplying");
    case AuthFlowState::authenticated:
        return QStringLiteral("authenticated");
    case AuthFlowState::authError:
        return QStringLiteral("authError");
    }
    return QStringLiteral("unauthenticated");
}

AppController::AppController(RuntimeContext& ctx, QObject* parent)
    : QObject(parent)
    , _ctx(ctx)
    , _configWiring(std::make_unique<ConfigWiring>(*this))
    , _connectivityWiring(std::make_unique<ConnectivityWiring>(*this))
    , _conversationsWiring(_makeConversationsWiring())
    , _inboundHost(_makeInboundHost())
    , _deliveryWiring(_makeDeliveryWiring())
    , _devicesWiring(_makeDevicesWiring())
    , _accountBackupWiring(_makeAccountBackupWiring())
    , _pathsWiring(std::make_unique<PathsWiring>(*this))
    , _settingsWiring(_makeSettingsWiring())
    , _session(std::make_unique<AccountSession>())
    // The account's resources are the session's; the lock manager and the
    // decrypt worker exist from the start, the rest as start-up opens them.
    , _security(_session->resources().security = std::make_unique<AppSecurityManager>(ctx))
    , _decryptWorker(_session->resources().decryptWorker = std::make_unique<DecryptWorker>(ctx))
    , _prefs(_session->resources().prefs)
    , _db(_session->resources().db)
    , _contentCrypto(_session->resources().contentCrypto)
    , _keys(_session->resources().keys)
    , _relay(_session->resources().relay)
    , _bundleSource(_session->resources().bundleSource)
    , _ratchetV3(_session->resources().ratchetV3)
    , _ratchetV1(_session->resources().ratchetV1)
    // The session's services, in dependency order.
    , _settingsService(&_session->add<SettingsService>(ctx, *_settingsWiring))
    , _settings(_settingsService->mutableSettings())
    , _config(&_session->add<ConfigService>(ctx, _session->resources().ratchetSwitches,
          _session->resources().roomSenderKeySwitches, _session->resources().relayResponseKeys, *_configWiring))
    , _connectivity(&_session->add<ConnectivityService>(ctx, _service, *_config, *_connectivityWiring))
{
    _devices = &_session->add<DevicesService>(ctx, *_devicesWiring);
    _conversations = &_session->add<ConversationsService>(ctx, *_conversationsWiring);
    _delivery = &_session->add<DeliveryService>(ctx, *_deliveryWiring, _config->flags());
    _inboundService = &_session->add<InboundService>(ctx, *_inboundHost, *_router, *_delivery);
    _transportPaths = &_session->add<TransportPathsService>(ctx, static_cast<TransportPathsHost&>(*_pathsWiring));
    _foreground = &_session->add<ForegroundService>(ctx, static_cast<ForegroundHost&>(*_pathsWiring));
    _addLinkServices();
    _addProfilesService();
    _accountBackup = &_session->add<AccountBackupService>(ctx, *_accountBackupWiring);
    _addContactsService();
    _notificationsWiring = _makeNotificationsWiring();
    _notifications = &_session->add<NotificationsService>(ctx, *_notificationsWiring);
    connect(_connectivity, &ConnectivityService::relayConnectionChanged, _notifications,
        [n = _notifications](bool online) { online ? n->refreshPushNotificationPolicy() : void(); });
    _registerGuardianCommandHandler();
    _registerSessionRevokedHandler();
    _peerCommandsWiring = _makePeerCommandsWiring();
    _peerCommands
        = &_session->add<PeerCommandsService>(ctx, *_peerCommandsWiring, *_router, *_delivery, *_conversations);
    _addReliabilityService();

    // The store's local-state changes reach the newest controller of this
    // runtime only.
    ctx.slot<LocalStateHook>().current = this;
    // The runtime's change events drop the conversation-list cache.
    connect(&ctx.changes(), &ChangeHub::changed, this, &AppController::_onChanged);
    // Lock state changes reach the interface as their own topic.
    connect(_security.get(), &AppSecurityManager::changed, this, [this] { _raiseChange(kLockChange); });
    // The relay session's connection and catch-up progress, as the
    // controller's own streams.
    connect(_connectivity, &ConnectivityService::relayConnectionChanged, this, &AppController::relayConnectionChanged);
    connect(_connectivity, &ConnectivityService::catchUpPendingChanged, this, &AppController::catchUpPendingChanged);
}

AppController::~AppController() = default;

void AppController::_raiseChange(const char* what, const QString& id)
{
    // The background fetch's controller has no interface to tell, and a
    // disposed one nothing left to report.
    if (_identity.backgroundInboundRuntime || _changesClosed) {
        return;
    }
    _ctx.changes().add(QString::fromLatin1(what), id);
}

void AppController::_onChanged(const QList<Change>& changes)
{
    ++_changedCount;
    // Only the newest controller of a runtime follows the store's
    // local-state changes.
    if (_ctx.slot<LocalStateHook>().current == this) {
        for (const Change& change : changes) {
            if (change.what == QLatin1String(AppDb::kLocalStateChange)) {
                _conversations->bumpConvoPreviewEpochForState(change.id);
            }
        }
    }
    _conversations->onChanges(changes);
}

ChangeHub& AppController::changes() const
{
    return _ctx.changes();
}

QString AppController::profileId() const
{
    const QString id = _identity.profileId.value_or(QString()).trimmed();
    return id.isEmpty() ? QStringLiteral("unknown") : *_identity.profileId;
}

QString AppController::startupTrace() const
{
    return _startup.traceParts.isEmpty() ? QStringLiteral("—") : _startup.traceParts.join(QStringLiteral(", "));
}

} // namespace quorvell
