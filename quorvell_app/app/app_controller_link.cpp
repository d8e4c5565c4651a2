// What linking this computer, history transfer between own devices and the
// offline envelope files reach of the controller: the identity, the store
// and content key, the key-server client, the sign-in state, the delivery
// service's control messages, and the restart on a new identity.

#include "app/app_controller.h"

#include "backup/restore_files.h"
#include "core/async.h"
#include "core/base64.h"
#include "core/diag_log.h"
#include "core/path_provider.h"
#include "core/preferences_store.h"
#include "core/worker_run.h"
#include "crypto/content_crypto_provider.h"
#include "inbound/inbound_service.h"
#include "models/payload_events_v1.h"
#include "security/auth_signer.h"
#include "security/device_keys.h"
#include "security/qr_payload.h"
#include "session/account_session.h"
#include "session/identity_swap_staging.h"
#include "storage/app_db.h"
#include "storage/app_db_inbox.h"
#include "transport/keys_client.h"
#include "version/app_package_info.h"

#include <QFile>

namespace quorvell {

namespace {

DesktopLinkAuthState linkStateOf(AuthFlowState state)
{
    switch (state) {
    case AuthFlowState::qrSessionPending:
        return DesktopLinkAuthState::qrSessionPending;
    case AuthFlowState::qrScannedWaitConfirm:
        return DesktopLinkAuthState::qrScannedWaitConfirm;
    case AuthFlowState::bundleApplying:
        return DesktopLinkAuthState::bundleApplying;
    case AuthFlowState::authenticated:
        return DesktopLinkAuthState::authenticated;
    case AuthFlowState::authError:
        return DesktopLinkAuthState::authError;
    case AuthFlowState::unauthenticated:
        break;
    }
    return DesktopLinkAuthState::unauthenticated;
}

AuthFlowState authStateOf(DesktopLinkAuthState state)
{
    for (AuthFlowState s :
        {AuthFlowState::unauthenticated, AuthFlowState::qrSessionPending, AuthFlowState::qrScannedWaitConfirm,
            AuthFlowState::bundleApplying, AuthFlowState::authenticated, AuthFlowState::authError}) {
        if (linkStateOf(s) == state) {
            return s;
        }
    }
    return AuthFlowState::unauthenticated;
}

QCoro::Task<void> routeHistoryCommand(QPointer<AppController> controller, InboundCommand command)
{
    if (!controller) {
        co_return;
    }
    co_await controller->peerHistory().handlePeerHistoryCommand(
        command.text, command.senderDeviceId, command.senderProfileId);
}

} // namespace

// ---- DesktopLinkHost ----

struct AppController::LinkWiring final : DesktopLinkHost {
    explicit LinkWiring(AppController& controller)
        : c(controller)
    {
    }

    QString linkProfileId() const override { return c._identity.profileId.value_or(QString()).trimmed(); }
    QString linkDeviceId() const override { return c._identity.deviceId.value_or(QString()).trimmed(); }
    PreferencesStore& linkPreferences() override { return c._preferences(); }
    const QList<DesktopLinkRequest>& linkRequests() const override { return c._devices->desktopLinkRequests(); }
    void linkReplaceRequests(QList<DesktopLinkRequest> requests) override
    {
        c._devices->_replaceDesktopLinkRequests(std::move(requests));
    }
    void linkLoadRequests() override { c._devices->_loadDesktopLinkRequestsFromPrefs(c._preferences()); }
    void linkSaveRequests() override { c._devices->_saveDesktopLinkRequestsToPrefs(); }
    void linkSetDesktopAuthRequired(bool required) override { c._setDesktopAuthRequired(c._preferences(), required); }
    void linkSetAuthState(
        DesktopLinkAuthState state, std::optional<DesktopLinkFailure> failure, std::optional<QString> error) override
    {
        std::optional<QString> failureText;
        if (failure) {
            failureText = failure->message();
        }
        c._setAuthFlowState(authStateOf(state), error, failureText);
    }
    void linkNotifyChanged() override { c._raiseChange(kServiceChange); }
    bool linkWouldStartNormally() const override { return c._shouldBootstrapAuthenticatedRuntime(); }
    bool linkTransportBlocked() const override { return c._service.transportBlocked; }
    QString linkTransportBlockedReason() const override
    {
        return c._service.transportBlockedReason.value_or(QString());
    }
    QCoro::Task<void> linkEnsureKeysSetup(bool allowMissingCurrentDeviceRepair) override
    {
        co_await c._ensureKeysSetup(true, allowMissingCurrentDeviceRepair);
    }
    QCoro::Task<void> linkPersistServerBindingIfMissing() override
    {
        co_await c._persistServerBindingIfMissing(c._preferences());
    }
    // The controller's key-server client, made on the server in use when
    // there is none yet.
    KeysClient& keys()
    {
        if (!c._keys) {
            c._keys = std::make_unique<KeysClient>(c._ctx, QUrl(c.keysBaseUrl()), AppPackageInfo::buildNumberFromEnv());
        }
        return *c._keys;
    }
    QCoro::Task<bool> linkProfileExists(QString profileId) override
    {
        co_return co_await keys().profileExists(profileId);
    }
    QCoro::Task<QStringList> linkListDevices(QString profileId) override
    {
        QPointer<AppController> self(&c);
        const QString own = linkDeviceId();
        std::function<QByteArray(int64_t, QString)> text = [own, profileId](int64_t ts, QString nonce) {
            return AuthSigner::keysListDevicesMessage(own, profileId, ts, nonce);
        };
        const RequestSignature signature = co_await c._signKeysRequest(std::move(text));
        if (!self) {
            throw std::runtime_error("controller gone");
        }
        const QStringList listed = co_await keys().listDevices(profileId, signature);
        // The server's ids, trimmed, blanks left out.
        QStringList ids;
        for (const QString& id : listed) {
            if (!id.trimmed().isEmpty()) {
                ids.append(id.trimmed());
            }
        }
        co_return ids;
    }
    void linkMarkKeysOnline() override { c._service.keysOnline = true; }
    QCoro::Task<void> linkRebindRelayRuntime() override
    {
        co_await c._connectivity->_rebindRelayRuntimeForCurrentIdentity(c._preferences());
    }
    QCoro::Task<QString> linkIdentityKeyPubB64() override
    {
        DeviceKeys keys = DeviceKeys::create(c._ctx);
        const auto pair = co_await keys.loadIdentityKeyPair(linkDeviceId(), linkProfileId());
        co_return QString::fromLatin1(b64Encode(pair.publicKey, B64::standard));
    }
    QString linkHostOrigin() const override { return QStringLiteral("https://") + defaultContactLinkHosts().first(); }
    QString linkKeysBaseUrl() const override { return c.keysBaseUrl(); }
    QString linkEnvironmentServerBinding() const override { return c._environmentServerBindingString(); }
    QCoro::Task<QByteArray> linkDownloadAndDecryptAttachment(AttachmentEventV1) override
    {
        // The attachment service is not in this build.
        throw DesktopLinkStateError(QStringLiteral("Attachments not ready"));
    }
    DesktopLinkSyncBundleApplier linkBuildSyncBundleApplier() override;
    void linkRestartForNewIdentity(QString nextDeviceId, QStringList knownOwnDeviceIds) override
    {
        // The applier stopped the runtime before it swapped the identity in;
        // the request that linked is not cancelled.
        detach(c._restartForNewIdentity(std::move(nextDeviceId), std::move(knownOwnDeviceIds), true, false),
            &c._ctx.diag(), "link_restart");
    }
    void linkRestartAfterFailedApply() override
    {
        // The previous identity is back in the preferences and keychain; a
        // fresh controller opens it.
        Q_EMIT c.restartRequested();
    }

    AppController& c;
};

DesktopLinkSyncBundleApplier AppController::LinkWiring::linkBuildSyncBundleApplier()
{
    DesktopLinkSyncBundleApplier a;
    QPointer<AppController> self(&c);
    RuntimeContext* ctx = &c._ctx;
    a.stopRuntime = [self]() -> QCoro::Task<void> {
        if (!self) {
            co_return;
        }
        self->_connectivity->_cancelRuntimeTimers();
        if (self->_db) {
            // Closed, not released: work still running sees a closed store.
            co_await self->_db->close();
        }
    };
    a.setAsideLocalDatabaseFiles = [ctx]() { return IdentitySwapStaging::setAsideLocalDatabaseFiles(*ctx); };
    a.restoreLocalDatabaseFiles = [ctx]() { return IdentitySwapStaging::restoreLocalDatabaseFiles(*ctx); };
    a.discardLocalDatabaseFiles = [ctx]() { return IdentitySwapStaging::discardLocalDatabaseFiles(*ctx); };
    a.restoreSafeBackupFiles = [ctx](std::vector<std::pair<QString, QString>> files) -> QCoro::Task<void> {
        const QString root = ctx->paths().applicationDocumentsDirectory();
        std::function<RestoredFiles()> job = [root, files] { return writeRestoredFiles(root, files); };
        const RestoredFiles written = co_await runOnWorker<RestoredFiles>(std::move(job));
        if (!written.refused.isEmpty()) {
            throw std::runtime_error("restored files refused");
        }
    };
    // Applied by the new store at its start-up (the preference keeps it).
    a.tryApplyPendingSafeImport = [](Json) -> QCoro::Task<bool> { co_return false; };
    a.getProfileSecret = [ctx](QString profileId) -> QCoro::Task<std::optional<QString>> {
        SecureSecrets secrets = SecureSecrets::create(*ctx);
        co_return co_await secrets.getProfileSecretB64(profileId);
    };
    a.setProfileSecret = [ctx](QString profileId, QString secretB64) -> QCoro::Task<void> {
        SecureSecrets secrets = SecureSecrets::create(*ctx);
        co_await secrets.setProfileSecretB64(profileId, secretB64);
    };
    a.deleteProfileSecret = [ctx](QString profileId) -> QCoro::Task<void> {
        SecureSecrets secrets = SecureSecrets::create(*ctx);
        co_await secrets.deleteProfileSecret(profileId);
    };
    a.getCryptoKey = [ctx]() -> QCoro::Task<std::optional<SecretBuffer>> {
        SecureSecrets secrets = SecureSecrets::create(*ctx);
        co_return co_await secrets.readCryptoKeyIfExists();
    };
    a.setCryptoKey = [ctx](QString keyB64) -> QCoro::Task<void> {
        SecureSecrets secrets = SecureSecrets::create(*ctx);
        co_await secrets.setCryptoKeyB64(keyB64);
    };
    a.restoreCryptoKey = [ctx](SecretBuffer key) -> QCoro::Task<void> {
        SecureSecrets secrets = SecureSecrets::create(*ctx);
        const QByteArray raw(reinterpret_cast<const char*>(key.data()), static_cast<qsizetype>(key.size()));
        co_await secrets.setCryptoKeyB64(QString::fromLatin1(b64Encode(raw, B64::standard)));
    };
    a.deleteCryptoKey = [ctx]() -> QCoro::Task<void> {
        // No content key before: the next start makes one.
        ctx->diag().event(QStringLiteral("desktop_link"), QStringLiteral("rollback_without_previous_content_key"));
        co_return;
    };
    a.deleteDeviceRegistration
        = [self](QString profileId, QString deviceId, std::optional<QString> secret) -> QCoro::Task<void> {
        if (!self || !self->_keys || !secret) {
            co_return;
        }
        const QString own = deviceId;
        std::function<QByteArray(int64_t, QString)> text = [own, profileId](int64_t ts, QString nonce) {
            return AuthSigner::keysDeleteDeviceMessage(own, profileId, own, ts, nonce);
        };
        const RequestSignature signature = co_await self->_signKeysRequest(std::move(text));
        if (!self || !self->_keys) {
            co_return;
        }
        co_await self->_keys->deleteDevice(deviceId, profileId, *secret, signature);
    };
    a.deleteDeviceKeys = [ctx](QString profileId, QString deviceId) -> QCoro::Task<void> {
        DeviceKeys keys = DeviceKeys::create(*ctx);
        co_await keys.deleteMaterial(deviceId, profileId);
    };
    return a;
}

// ---- HistoryTransferHost ----

struct AppController::HistoryWiring final : HistoryTransferHost {
    explicit HistoryWiring(AppController& controller)
        : c(controller)
    {
    }

    AppDb* historyStore() override { return c._db.get(); }
    const CryptoProvider* historyContentCipher() override { return c._contentCrypto.get(); }
    QString historyProfileId() const override { return c._identity.profileId.value_or(QString()).trimmed(); }
    QString historyDeviceId() const override { return c._identity.deviceId.value_or(QString()).trimmed(); }
    bool historyIsOwnDevice(const QString& deviceId) const override { return c._devices->isOwnDeviceId(deviceId); }
    QStringList historyOwnDeviceIds() const override
    {
        QStringList ids(c._devices->knownOwnDeviceIds().begin(), c._devices->knownOwnDeviceIds().end());
        const QString own = historyDeviceId();
        if (!own.isEmpty() && !ids.contains(own)) {
            ids.prepend(own);
        }
        return ids;
    }
    QCoro::Task<QStringList> historyListRecipientDevices(QString profileId, QString thisDeviceId) override
    {
        return c._delivery->_listRecipientDevicesForSend(std::move(profileId), std::move(thisDeviceId));
    }
    QCoro::Task<void> historySendControlMessage(
        QString profileId, QString text, QStringList targetDeviceIds, std::optional<int64_t> ttlSeconds) override
    {
        ControlMessageOptions options;
        options.strict = false;
        options.targetDeviceIds = std::move(targetDeviceIds);
        if (ttlSeconds) {
            options.forceRelayFlush = true;
            options.ttlSeconds = *ttlSeconds;
        }
        co_await c._delivery->sendControlMessage(std::move(text), std::move(profileId), std::move(options));
    }
    QCoro::Task<bool> historyDroppedByClearCutoff(QString convoId, int64_t createdAtMs) override
    {
        const int64_t cutoff
            = c._preferences().getInt(QStringLiteral("convo_history_clear_cutoff_v1_") + convoId).value_or(0);
        co_return cutoff > 0 && createdAtMs <= cutoff;
    }
    void historyKickDisappearingSweep() override { c._kickDisappearingSweep(); }
    void historyNotifyChanged() override { c._raiseChange(kConversationsChange); }

    AppController& c;
};

// ---- OfflineEnvelopeHost ----

struct AppController::OfflineWiring final : OfflineEnvelopeHost {
    explicit OfflineWiring(AppController& controller)
        : c(controller)
    {
    }

    AppDb* offlineStore() override { return c._db.get(); }
    QString offlineProfileId() const override { return c._identity.profileId.value_or(QString()).trimmed(); }
    QString offlineDeviceId() const override { return c._identity.deviceId.value_or(QString()).trimmed(); }
    QCoro::Task<crypto::Ed25519KeyPair> offlineIdentityKeyPair() override
    {
        DeviceKeys keys = DeviceKeys::create(c._ctx);
        co_return co_await keys.loadIdentityKeyPair(offlineDeviceId(), offlineProfileId());
    }
    QCoro::Task<void> offlineReplayAllQuarantine() override
    {
        // Each quarantined envelope goes through the delivery handler like
        // a relayed one; an applied one leaves the quarantine.
        QPointer<AppController> self(&c);
        if (!c._db) {
            co_return;
        }
        const auto rows = co_await c._db->inbox().inboxQuarantineListAll();
        for (const auto& row : rows) {
            if (!self || !self->_db) {
                co_return;
            }
            bool applied = false;
            try {
                applied = co_await self->_inboundService->_handleDelivered(row.msgId, row.ciphertextB64, true);
            } catch (...) {
                applied = false;
            }
            if (applied && self && self->_db) {
                co_await self->_db->inbox().inboxMarkSeen(row.msgId);
                co_await self->_db->inbox().inboxQuarantineDelete(row.msgId);
            }
        }
    }
    void offlineNotifyChanged() override { c._raiseChange(kConversationsChange); }

    AppController& c;
};

// ---- The phone's answers arrive as attachments ----

struct AppController::LinkAttachments final : InboundAttachmentsHandoff {
    explicit LinkAttachments(QPointer<AppController> controller)
        : c(std::move(controller))
    {
    }

    QCoro::Task<bool> handleInboundAttachmentCommands(E2ePayloadV1 payload, QString, QString) override
    {
        std::vector<AttachmentEventV1> attachments;
        for (const auto& event : payload.events) {
            if (const auto att = std::dynamic_pointer_cast<const AttachmentEventV1>(event)) {
                attachments.push_back(*att);
            }
        }
        if (attachments.empty() || !c) {
            co_return false;
        }
        co_return co_await c->_desktopLink->handleInboundAttachmentCommands(std::move(attachments));
    }

    QPointer<AppController> c;
};

void AppController::_makeLinkWirings()
{
    _linkWiring = std::make_unique<LinkWiring>(*this);
    _historyWiring = std::make_unique<HistoryWiring>(*this);
    _offlineWiring = std::make_unique<OfflineWiring>(*this);
}

void AppController::_addLinkServices()
{
    _makeLinkWirings();
    _desktopLink = &_session->add<DesktopLinkService>(_ctx, *_linkWiring);
    _history = &_session->add<HistoryTransferService>(_ctx, *_historyWiring);
    _offline = &_session->add<OfflineEnvelopeService>(_ctx, *_offlineWiring);
    QPointer<AppController> self(this);
    _router->registerHandler(InboundCommandKind::historyTransfer,
        [self](InboundCommand command) { return routeHistoryCommand(self, std::move(command)); });
    InboundHandoffs handoffs;
    handoffs.attachments = std::make_shared<LinkAttachments>(self);
    _inboundService->setInboundHandoffs(std::move(handoffs));
}

} // namespace quorvell
