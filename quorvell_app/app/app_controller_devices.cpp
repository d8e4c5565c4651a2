// What the devices service asks of the controller: the identity, the
// preferences, the key-server client, the store's device table, the outbox
// clean-up after a new device id, the signed-out modes and the follow-ups
// of a registration.

#include "app/app_controller.h"
#include "app/app_runtime_lifecycle.h"

#include "config/config_service.h"
#include "core/async.h"
#include "core/diag_log.h"
#include "core/preferences_store.h"
#include "delivery/delivery_service.h"
#include "inbound/inbound_router.h"
#include "l10n/app_localizations.h"
#include "messaging/command_text.h"
#include "settings/settings_service.h"
#include "storage/app_db.h"
#include "storage/app_db_contacts.h"
#include "storage/app_db_conversations.h"
#include "storage/app_db_inbox.h"
#include "storage/app_db_outbox.h"
#include "transport/keys_client.h"
#include "transport/relay_http_api.h"
#include "version/app_package_info.h"

namespace quorvell {

struct AppController::DevicesWiring final : DevicesHost {
    explicit DevicesWiring(AppController& controller)
        : c(controller)
    {
    }

    QString devicesOwnDeviceId() const override { return c._identity.deviceId.value_or(QString()); }
    PreferencesStore& devicesPreferences() override { return c._preferences(); }
    bool devicesChangesOpen() const override { return !c._identity.backgroundInboundRuntime && !c._changesClosed; }

    QString devicesProfileId() const override { return c._identity.profileId.value_or(QString()); }
    void devicesSetProfileId(const std::optional<QString>& profileId) override
    {
        c._identity.profileId = profileId;
        if (profileId) {
            c._preferences().setString(QString::fromLatin1(kProfileIdKey), *profileId);
        } else {
            c._preferences().remove(QString::fromLatin1(kProfileIdKey));
        }
    }
    void devicesSetDeviceId(const QString& deviceId) override
    {
        c._identity.deviceId = deviceId;
        c._preferences().setString(QString::fromLatin1(kDeviceIdKey), deviceId);
    }
    KeysClient* devicesKeysClient() override { return c._ensureKeysClient(); }
    KeysClient* devicesExistingKeysClient() override { return c._disposed ? nullptr : c._keys.get(); }
    std::unique_ptr<KeysClient> devicesTemporaryKeysClient() override
    {
        return std::make_unique<KeysClient>(c._ctx, QUrl(c.keysBaseUrl()), AppPackageInfo::buildNumberFromEnv());
    }
    PrekeyFlags devicesPrekeyFlags() const override { return c._config->flags().prekey; }
    bool devicesRequiresProfileSelection() const override { return c.requiresDesktopProfileSelection(); }
    bool devicesTransportBlocked() const override { return c._service.transportBlocked; }
    void devicesSetKeysOnline(bool online) override { c._service.keysOnline = online; }
    void devicesSetStartupWarning(const std::optional<QString>& warning) override
    {
        c._service.startupWarning = warning;
    }
    bool devicesLocalDatabaseFileExists() const override { return c._db != nullptr; }

    QCoro::Task<void> devicesFailOutboxEncryptedUnderOldDevice() override
    {
        return c._failOutboxEncryptedUnderOldDevice();
    }

    QCoro::Task<void> devicesUpsertDeviceProfile(QString deviceId, QString profileId) override
    {
        if (!c._db) {
            co_return;
        }
        try {
            co_await c._db->contacts().deviceProfileUpsert(deviceId, profileId);
        } catch (...) {
        }
    }

    void devicesEnterSignedOutMode(
        DesktopSignedOutMode mode, std::optional<QString> warning, std::optional<QString> error) override
    {
        c._enterDesktopSignedOutMode(mode, std::move(warning), std::move(error));
    }

    void devicesStartServerConfigBootstrap() override
    {
        if (c._disposed) {
            return;
        }
        detach(c._config->runServerConfigBootstrap(), &c._ctx.diag(), "server_config_bootstrap");
    }
    void devicesStartIdentityAnnounceSweep() override
    {
        if (c._disposed || c._identity.backgroundInboundRuntime) {
            return;
        }
        detach(c._devices->_runI1RotationAnnounceSweep(), &c._ctx.diag(), "i1_announce_sweep");
    }
    // The push token registration belongs to a family that is not in the
    // tree yet.
    QCoro::Task<void> devicesResetProfileAndLocalData() override { return c.resetProfileAndLocalData(); }
    void devicesResyncPushTokens() override { }

    bool devicesDeviceCheckActive() const override
    {
        return c._config->flags().multidevice.deviceCheckFor(c._identity.deviceId.value_or(QString()).trimmed());
    }

    QCoro::Task<std::optional<int64_t>> devicesRebindRelayMailbox(QString oldDeviceId) override
    {
        const std::shared_ptr<RelaySession> relay = c._relay;
        RelayHttpApi* api = relay ? relay->httpApi() : nullptr;
        if (api == nullptr) {
            co_return std::nullopt;
        }
        QCoro::Task<int64_t> rebinding = api->rebindDevice(std::move(oldDeviceId));
        const std::optional<int64_t> moved = co_await awaitWithTimeout(c._ctx.scheduler(), std::move(rebinding), 8'000);
        if (!moved) {
            throw std::runtime_error("relay mailbox rebind timeout");
        }
        co_return moved;
    }

    QCoro::Task<std::optional<QStringList>> devicesStoreDeviceIdsForProfile(QString profileId) override
    {
        if (!c._db) {
            co_return std::nullopt;
        }
        co_return co_await c._db->contacts().deviceIdsForProfile(std::move(profileId));
    }
    QCoro::Task<std::optional<QHash<QString, QString>>> devicesContactProfilesForDeviceIds(QStringList ids) override
    {
        if (!c._db) {
            co_return std::nullopt;
        }
        co_return co_await c._db->contacts().contactProfilesForDeviceIds(std::move(ids));
    }
    QCoro::Task<std::optional<int64_t>> devicesDeleteQuarantineFromSender(QString senderDeviceId) override
    {
        if (!c._db) {
            co_return std::nullopt;
        }
        co_return co_await c._db->inbox().inboxQuarantineDeleteBySender(std::move(senderDeviceId));
    }
    QCoro::Task<std::optional<QStringList>> devicesRecentConversationIds(int limit) override
    {
        if (!c._db) {
            co_return std::nullopt;
        }
        const DbRows rows = co_await c._db->conversations().convoList(limit);
        QStringList ids;
        for (const DbRow& row : rows) {
            ids << row.text(u"convo_id");
        }
        co_return ids;
    }

    QCoro::Task<void> devicesSendSessionRevoked(QString text, QString ownProfileId, QString targetDeviceId) override
    {
        ControlMessageOptions options;
        options.targetDeviceIds = QStringList{targetDeviceId};
        options.priority = 10;
        options.retryBucket = QStringLiteral("session_revoke");
        co_await c._delivery->sendControlMessage(std::move(text), std::move(ownProfileId), std::move(options));
    }
    QCoro::Task<void> devicesSendDurableTypingStop(QString peerProfileId) override
    {
        // The durable stop of the typing command: every device of the peer,
        // not only the online ones, so that each opens a session to this
        // device.
        const QString own = c._identity.profileId.value_or(QString()).trimmed();
        const QString peer = peerProfileId.trimmed();
        if (own.isEmpty() || peer.isEmpty()) {
            co_return;
        }
        Json command = Json::object();
        command["v"] = 1;
        command["action"] = "stop";
        command["convoId"] = own.toStdString();
        command["createdAtMs"] = c._ctx.clock().nowMs();
        ControlMessageOptions options;
        options.ttlSeconds = 20;
        options.strict = false;
        options.forceRelayFlush = true;
        try {
            co_await c._delivery->sendControlMessage(
                encodeCommandPayload(commandprefix::kTyping, command), peer, std::move(options));
        } catch (...) {
        }
    }
    void devicesNotifyServiceChanged() override { c._raiseChange(kServiceChange); }
    std::unique_ptr<AppLocalizations> devicesLocalizations() const override { return c._settingsService->_appL10n(); }

    AppController& c;
};

// A session-revoked command from another own device: the devices service
// checks who asks and lets the key server decide.
void AppController::_registerSessionRevokedHandler()
{
    DevicesService* devices = _devices;
    _router->registerHandler(
        InboundCommandKind::sessionRevoked, [devices](InboundCommand command) -> QCoro::Task<void> {
            devices->_handleSessionRevokedCommand(command.text, command.senderDeviceId, command.ownSender);
            co_return;
        });
}

std::unique_ptr<DevicesHost> AppController::_makeDevicesWiring()
{
    return std::make_unique<DevicesWiring>(*this);
}

KeysClient* AppController::_ensureKeysClient()
{
    if (_disposed) {
        return nullptr;
    }
    if (!_keys) {
        _keys = std::make_unique<KeysClient>(_ctx, QUrl(keysBaseUrl()), AppPackageInfo::buildNumberFromEnv());
    }
    return _keys.get();
}

bool AppController::requiresDesktopProfileSelection() const
{
    return !_shouldBootstrapAuthenticatedRuntime();
}

QCoro::Task<void> AppController::_failOutboxEncryptedUnderOldDevice()
{
    QPointer<AppController> self(this);
    if (!_db) {
        co_return;
    }
    try {
        AppDb* db = _db.get();
        const QStringList ids = co_await db->outbox().outboxUnsentMsgIds();
        int64_t count = 0;
        for (const QString& id : ids) {
            if (!self || _db.get() != db) {
                co_return;
            }
            if (id.trimmed().isEmpty()) {
                continue;
            }
            co_await db->outbox().outboxMarkFailed(
                id, QStringLiteral("device_rotated"), QStringLiteral("relay_auth_failed"));
            ++count;
        }
        if (!self || count == 0) {
            co_return;
        }
        _ctx.diag().event(QStringLiteral("devices"), QStringLiteral("outbox_failed_after_rotation"),
            {{QStringLiteral("count"), QVariant::fromValue<qint64>(count)}});
        _raiseChange(kConversationsChange);
    } catch (...) {
        // Best effort: the rows fail on their own later.
    }
}

void AppController::_enterDesktopSignedOutMode(
    DesktopSignedOutMode mode, std::optional<QString> warning, std::optional<QString> error)
{
    PreferencesStore& prefs = _preferences();
    if (mode == DesktopSignedOutMode::unauthenticated) {
        _setDesktopAuthRequired(prefs, true);
        _applyDesktopUnauthenticatedModeResult(
            AppRuntimeLifecycleCoordinator::desktopUnauthenticatedMode(warning, error));
        _raiseChange(kServiceChange);
        return;
    }
    if (mode == DesktopSignedOutMode::unlinked) {
        _ctx.diag().event(QStringLiteral("keys"), QStringLiteral("desktop_unlinked"));
    }
    // The account no longer counts this computer: the running system stops,
    // the store and the local data stay.
    _identity.currentDeviceRemoved = true;
    _connectivity->_cancelRuntimeTimers();
    if (_relay) {
        const std::shared_ptr<RelaySession> relay = std::move(_relay);
        detach(relay->close(), &_ctx.diag(), "relay_close_for_discard");
    }
    _connectivity->_closeRelayCompanions();
    _service.keysOnline = false;
    _service.relayOnline = false;
    _setDesktopAuthRequired(prefs, true);
    _applyDesktopUnauthenticatedModeResult(AppRuntimeLifecycleCoordinator::desktopUnauthenticatedMode(warning, error));
    if (mode == DesktopSignedOutMode::unlinked) {
        // The linking failure carries the unlinked text for the screen.
        _identity.authFlowFailure = error;
    }
    _raiseChange(kServiceChange);
}

} // namespace quorvell
