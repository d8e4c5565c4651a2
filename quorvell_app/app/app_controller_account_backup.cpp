// What the backup service asks of the controller: the account's store,
// preferences and key-server client, the identity, the transport policy,
// the interface's choices, stopping the running system, the identity-change
// ending and the control-message path of the guardian commands.

#include "account_backup/account_backup_host.h"
#include "app/app_controller.h"
#include "app/app_runtime_lifecycle.h"
#include "core/path_provider.h"
#include "core/preferences_store.h"
#include "devices/desktop_link_flow.h"
#include "inbound/inbound_command.h"
#include "l10n/app_localizations.h"
#include "models/payload_events_v1.h"
#include "settings/interface_presets.h"
#include "storage/app_db.h"
#include "storage/app_db_events.h"
#include "transport/keys_client.h"
#include "version/onboarding_state.h"

#include <QDir>
#include <QRegularExpression>

namespace quorvell {

namespace {

// Cosmetic ids: lower-case letters, digits and "_", 1 to 32 characters.
bool isCosmeticId(const QString& id)
{
    static const QRegularExpression pattern(QStringLiteral("^[a-z0-9_]{1,32}$"));
    return pattern.match(id).hasMatch();
}

// The cached pictures of profiles and rooms.
void clearProfilePictureFolders(const QString& docs)
{
    for (const char* sub : {"profile_avatars", "contact_avatars", "room_avatars"}) {
        QDir(docs + u'/' + QLatin1String(sub)).removeRecursively();
    }
}

} // namespace

struct AppController::AccountBackupWiring final : AccountBackupHost {
    explicit AccountBackupWiring(AppController& controller)
        : c(controller)
    {
    }

    AppDb* backupStore() override { return c._db.get(); }
    PreferencesStore& backupPreferences() override { return c._preferences(); }
    KeysClient* backupKeysClient() override { return c._keys.get(); }
    QString backupProfileId() const override { return c._identity.profileId.value_or(QString()).trimmed(); }
    QString backupDeviceId() const override { return c._identity.deviceId.value_or(QString()).trimmed(); }
    std::optional<QString> backupTransportBlockedReason() const override
    {
        if (!c._service.transportBlocked) {
            return std::nullopt;
        }
        return c._service.transportBlockedReason.value_or(QString());
    }
    QString backupCurrentServerBinding() const override { return c._currentServerBindingString(); }

    std::optional<QString> backupAcceptedChoice(const QString& key, const QString& value) const override
    {
        const InterfacePresetCatalog& presets = InterfacePresetCatalog::builtin();
        const QString v = value.trimmed();
        if (key == u"default_chat_wallpaper_v1") {
            const QString id = normalizeChatWallpaperId(v);
            return presets.isValidChatWallpaperId(id) ? std::optional<QString>(id) : std::nullopt;
        }
        if (key == u"app_theme_preset_id_v1") {
            return presets.isValidAppThemePresetId(v) ? std::optional<QString>(v) : std::nullopt;
        }
        if (key == u"chat_bubble_style_preset_id_v1") {
            const QString id = presets.normalizeChatBubbleStylePresetId(v);
            return presets.isValidChatBubbleStylePresetId(id) ? std::optional<QString>(id) : std::nullopt;
        }
        if (key == u"nickname_style_preset_id_v1") {
            return isValidNicknameStylePresetId(v) ? std::optional<QString>(v) : std::nullopt;
        }
        if (key == u"indicator_color_preset_id_v1") {
            return isValidIndicatorColorPresetId(v) ? std::optional<QString>(v) : std::nullopt;
        }
        if (key == u"quorvell_my_frame_id" || key == u"quorvell_my_cover_id") {
            return isCosmeticId(v) ? std::optional<QString>(v) : std::nullopt;
        }
        return v.isEmpty() ? std::nullopt : std::optional<QString>(v);
    }

    std::unique_ptr<AppLocalizations> backupLocalizations() const override { return c._settingsService->_appL10n(); }

    // The blobs of attachment and sticker events of disappearing messages;
    // a row that does not open is passed over, a failed listing keeps what
    // was gathered.
    QCoro::Task<QSet<QString>> backupDisappearingMediaBlobIds() override
    {
        QSet<QString> ids;
        if (!c._db || !c._contentCrypto) {
            co_return ids;
        }
        QPointer<AppController> self(&c);
        DbRows rows;
        try {
            rows = co_await c._db->events().listDisappearingMediaEvents();
        } catch (...) {
            co_return ids;
        }
        for (const DbRow& row : rows) {
            if (!self) {
                co_return ids;
            }
            E2eEventPtr first;
            try {
                first = co_await c._conversations->payloadEventForChatEvent(ChatEvent::fromRow(row));
            } catch (...) {
                continue;
            }
            QString blob;
            if (const auto* att = dynamic_cast<const AttachmentEventV1*>(first.get())) {
                blob = att->blobId.trimmed();
            } else if (const auto* sticker = dynamic_cast<const StickerEventV1*>(first.get())) {
                blob = sticker->blobId.value_or(QString()).trimmed();
            }
            if (!blob.isEmpty()) {
                ids.insert(blob);
            }
        }
        co_return ids;
    }

    void backupRaiseChange() override { c._raiseChange(AppController::kBackupChange); }

    QCoro::Task<void> backupStopRuntime() override
    {
        QPointer<AppController> self(&c);
        c._connectivity->_cancelRuntimeTimers();
        // Network clients are taken off the account before the first wait.
        std::shared_ptr<RelaySession> relay = std::move(c._relay);
        std::unique_ptr<KeysClient> keys = std::move(c._keys);
        if (relay) {
            try {
                QCoro::Task<void> closing = relay->close();
                co_await std::move(closing);
            } catch (...) {
            }
        }
        if (keys) {
            try {
                keys->close();
            } catch (...) {
            }
        }
        if (!self) {
            co_return;
        }
        c._ratchetV3.reset();
        c._ratchetV1.reset();
        // The blob and sticker-catalog clients go with the relay.
        c._connectivity->_closeRelayCompanions();
        if (c._db) {
            std::unique_ptr<AppDb> db = std::move(c._db);
            try {
                co_await db->close();
            } catch (...) {
            }
        }
    }

    QCoro::Task<void> backupClearLocalProfileMediaCaches() override
    {
        clearProfilePictureFolders(c._ctx.paths().applicationDocumentsDirectory());
        co_return;
    }

    void backupSetDesktopAuthRequired(bool required) override { c._setDesktopAuthRequired(c._preferences(), required); }

    void backupMarkOnboardingComplete() override
    {
        c._preferences().setBool(QString::fromLatin1(kOnboardingCompleteKey), true);
    }

    void backupRestartAfterFailedRestore() override
    {
        // The previous identity is back in the preferences and keychain; a
        // fresh controller opens it.
        Q_EMIT c.restartRequested();
    }

    QCoro::Task<void> backupRestartForNewIdentity(QString deviceId, QStringList ownDeviceIds) override
    {
        // The restore stopped the runtime before it replaced the identity;
        // the restarted controller reads the restored own devices from the
        // preferences.
        c._preferences().setStringList(QString::fromLatin1(DevicesService::kKnownOwnDeviceIdsKey), ownDeviceIds);
        c._raiseChange(AppController::kBackupChange);
        co_await c._restartForNewIdentity(deviceId, std::move(ownDeviceIds), true);
    }

    QCoro::Task<void> backupSendControlMessage(QString toProfileId, QString text, bool strict) override
    {
        ControlMessageOptions options;
        options.queueIfNoDevices = true;
        options.ttlSeconds = 604'800;
        options.strict = strict;
        options.forceRelayFlush = strict;
        co_await c._delivery->sendControlMessage(text, toProfileId, options);
    }

    AppController& c;
};

std::unique_ptr<AccountBackupHost> AppController::_makeAccountBackupWiring()
{
    return std::make_unique<AccountBackupWiring>(*this);
}

namespace {

// A command of the own profile (another own device) is no guardian's.
QCoro::Task<void> handleGuardianCommand(AccountBackupService* backup, InboundCommand command)
{
    if (command.ownSender) {
        co_return;
    }
    co_await backup->_handleGuardianCommand(command.senderProfileId, command.text);
}

} // namespace

void AppController::_registerGuardianCommandHandler()
{
    AccountBackupService* backup = _accountBackup;
    _router->registerHandler(InboundCommandKind::guardian,
        [backup](InboundCommand command) { return handleGuardianCommand(backup, std::move(command)); });
}

QCoro::Task<void> AppController::ConnectivityWiring::connectivityMaybeRunAutoSafeBackup(bool force)
{
    if (c._accountBackup == nullptr || c._identity.backgroundInboundRuntime) {
        co_return;
    }
    co_await c._accountBackup->_maybeRunAutoSafeBackup(force);
}

} // namespace quorvell
