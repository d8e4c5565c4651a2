// Identity changes started on this computer: a new account, a new device
// identity for a removed computer, the full local reset and the deletion of
// the account everywhere. Every one that replaces the identity ends the same
// way (_restartForNewIdentity): the runtime stops, key setup is told to
// publish again, the controller is reset and the root restarts it.

#include "app/app_controller.h"
#include "app/app_runtime_lifecycle.h"

#include "config/config_service.h"
#include "core/async.h"
#include "core/diag_log.h"
#include "core/fresh_id.h"
#include "core/path_provider.h"
#include "core/preferences_store.h"
#include "core/runtime_context.h"
#include "delivery/relay_outbox_store.h"
#include "diagnostics/identity_journal.h"
#include "inbound/relay_inbox_store.h"
#include "security/auth_signer.h"
#include "security/device_keys.h"
#include "security/secure_secrets.h"
#include "sessions/key_bundle_source.h"
#include "sessions/session_manager_v1.h"
#include "sessions/session_manager_v3.h"
#include "storage/app_db.h"
#include "storage/app_db_stickers.h"
#include "transport/keys_client.h"
#include "transport/relay_client.h"
#include "transport/relay_http_api.h"
#include "transport/server_clock.h"
#include "version/app_package_info.h"
#include "version/onboarding_state.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

namespace quorvell {

namespace {

// Removed by a new account on this computer; the other profile settings stay.
const char* const kNewAccountRemovedKeys[] = {"profile_id", "server_binding_v1", "relay_next_seq",
    "allow_missing_current_device_repair_once_v1", "my_avatar_path_v1", "my_avatar_original_path_v1",
    "settings_privacy_delete_account_months_v1", "safe_backup_last_event_count_v1", "settings_account_bio_v1",
    "profile_icon_asset_path_v1", "profile_avatar_gradient_index_v1", "profile_avatar_icon_scale_v1",
    "profile_gallery_paths_v1", "profile_background_paths_v1", "profile_music_paths_v1", "personal_convo_ids_v1",
    "pending_safe_import_v1", "known_own_device_ids_v1"};

// Removed by the full local reset; every other preference survives.
const char* const kResetRemovedKeys[] = {"profile_id", "device_id", "server_binding_v1", "relay_next_seq",
    "allow_missing_current_device_repair_once_v1", "my_avatar_path_v1", "my_avatar_original_path_v1",
    "profile_icon_asset_path_v1", "profile_avatar_gradient_index_v1", "profile_avatar_icon_scale_v1", "my_nickname_v1",
    "settings_account_bio_v1", "share_nickname_in_qr_v1", "discoverable_by_nickname_v1", "allow_nickname_lookup_v1",
    "settings_privacy_sync_contacts_v1", "settings_privacy_archive_unknown_v1", "settings_privacy_audience_map_v1",
    "settings_privacy_delete_account_months_v1", "pending_safe_import_v1", "personal_convo_ids_v1",
    "profile_gallery_paths_v1", "profile_background_paths_v1", "profile_music_paths_v1", "safe_backup_auto_enabled_v1",
    "safe_backup_auto_server_enabled_v1", "safe_backup_auto_device_enabled_v1", "safe_backup_include_media_v1",
    "safe_backup_auto_interval_min_v1", "safe_backup_last_auto_attempt_at_ms_v1",
    "safe_backup_last_auto_success_at_ms_v1", "safe_backup_last_auto_error_v1", "safe_backup_last_device_path_v1",
    "safe_backup_external_file_path_v1", "safe_backup_last_device_saved_at_ms_v1", "safe_backup_last_event_count_v1",
    "pending_startup_warning_v1"};

// Outside the coroutines: GCC 12 cannot keep a range over an array in a
// coroutine frame.
template <size_t N> void removePreferences(PreferencesStore& prefs, const char* const (&keys)[N])
{
    for (const char* key : keys) {
        prefs.remove(QString::fromLatin1(key));
    }
}

void removeKeysPublishedPreferences(PreferencesStore& prefs)
{
    for (const QString& key : prefs.keys()) {
        if (key.startsWith(QLatin1String(DevicesService::kKeysPublishedPrefix))) {
            prefs.remove(key);
        }
    }
}

// Trimmed, line breaks and tabs as blanks, blank runs as one, at most 32
// characters.
QString cleanedDisplayName(const QString& name)
{
    static const QRegularExpression blanks(QStringLiteral("\\s{2,}"));
    QString out = name.trimmed();
    out.replace(u'\r', u' ').replace(u'\n', u' ').replace(u'\t', u' ');
    out.replace(blanks, QStringLiteral(" "));
    return out.left(32);
}

std::optional<QString> trimmedOrNone(const std::optional<QString>& value)
{
    if (!value || value->trimmed().isEmpty()) {
        return std::nullopt;
    }
    return value->trimmed();
}

} // namespace

QCoro::Task<void> AppController::_stopRuntimeForIdentityChange()
{
    QPointer<AppController> self(this);
    _devices->_abandonKeysSetupJobs();
    _connectivity->_cancelRuntimeTimers();
    _ratchetV3.reset();
    _ratchetV1.reset();
    _connectivity->_closeRelayCompanions();
    if (_relay) {
        const std::shared_ptr<RelaySession> relay = std::move(_relay);
        try {
            QCoro::Task<void> closing = relay->close();
            co_await std::move(closing);
        } catch (...) {
        }
        if (!self) {
            co_return;
        }
    }
    if (_keys) {
        try {
            _keys->close();
        } catch (...) {
        }
        // Key set-up jobs still running read the client anew after each
        // step: they find none and end.
        _bundleSource.reset();
        _keys.reset();
    }
    if (_db) {
        std::unique_ptr<AppDb> db = std::move(_db);
        try {
            QCoro::Task<void> closing = db->close();
            co_await std::move(closing);
        } catch (...) {
        }
    }
}

QCoro::Task<void> AppController::_clearLocalProfileMediaCaches()
{
    QPointer<AppController> self(this);
    // One attempt; the first failure ends it.
    try {
        const QString docs = _ctx.paths().applicationDocumentsDirectory();
        for (const char* folder : {"attachments", "profile_media", "profile_avatars", "contact_avatars", "stickers"}) {
            QDir dir(docs + u'/' + QLatin1String(folder));
            if (dir.exists() && !dir.removeRecursively()) {
                co_return;
            }
        }
        const QString avatar = docs + QStringLiteral("/my_avatar.png");
        if (QFile::exists(avatar) && !QFile::remove(avatar)) {
            co_return;
        }
        if (_db) {
            // The packs' files went above: none counts as installed.
            co_await _db->stickers().resetStickerPackInstallState();
            if (!self) {
                co_return;
            }
        }
        // Seam: the remote sticker catalog, once it is in the tree, is
        // reloaded from the store here (emptied when there is none).
    } catch (...) {
    }
}

void AppController::_applyRuntimeResetResult(const AppRuntimeResetResult& result)
{
    _identity.profileId.reset();
    _identity.deviceId = result.nextDeviceId;
    _service.keysOnline = false;
    _service.relayOnline = false;
    _service.startupWarning.reset();
    _service.transportBlocked = false;
    _service.transportBlockedReason.reset();
    _service.serverBindingMismatch = false;
    _devices->_replaceDesktopLinkRequests(result.linkRequests);
    _devices->_forgetKnownOwnDeviceIds();
    for (const QString& id : result.ownDeviceIds) {
        _devices->_rememberOwnDeviceId(id);
    }
}

QCoro::Task<void> AppController::_restartForNewIdentity(
    std::optional<QString> nextDeviceId, QStringList ownDeviceIds, bool runtimeStopped, bool cancelAwaitingLinkRequests)
{
    QPointer<AppController> self(this);
    if (!runtimeStopped) {
        co_await _stopRuntimeForIdentityChange();
        if (!self) {
            co_return;
        }
    }
    removeKeysPublishedPreferences(_preferences());
    const AppRuntimeResetResult reset = AppRuntimeLifecycleCoordinator::restartReset(
        cancelAwaitingLinkRequests, _devices->desktopLinkRequests(), ownDeviceIds, nextDeviceId);
    _applyRuntimeResetResult(reset);
    _devices->_saveDesktopLinkRequestsToPrefs();
    _raiseChange(kServiceChange);
    Q_EMIT restartRequested();
}

QCoro::Task<void> AppController::_createDesktopAccountOnThisComputer(QString displayName)
{
    QPointer<AppController> self(this);
    PreferencesStore& prefs = _preferences();
    const std::optional<QString> oldProfile = trimmedOrNone(_identity.profileId);
    const std::optional<QString> oldDevice = trimmedOrNone(_identity.deviceId);
    {
        Json detail = Json::object();
        detail["action"] = "new_profile_desktop";
        const QString reason = QStringLiteral("user_initiated");
        co_await IdentityJournal::record(_ctx.paths(), _ctx.clock().nowMs(), oldDevice, oldProfile, reason, detail);
        if (!self) {
            co_return;
        }
    }
    _setDesktopAuthRequired(prefs, true);

    // The old identity goes: its store, media, keychain items and server
    // registration.
    co_await _stopRuntimeForIdentityChange();
    if (!self) {
        co_return;
    }
    co_await AppDb::deleteLocalDatabaseFiles(_ctx);
    if (!self) {
        co_return;
    }
    co_await _clearLocalProfileMediaCaches();
    if (!self) {
        co_return;
    }
    if (oldProfile) {
        if (oldDevice) {
            QCoro::Task<bool> deleting = _devices->_deleteDeviceRegistrationFromServer(*oldDevice, *oldProfile);
            const bool answered = co_await std::move(deleting);
            Q_UNUSED(answered);
            if (!self) {
                co_return;
            }
            QCoro::Task<void> draining = _devices->_drainPendingDeviceDeletes(*oldProfile, *oldDevice);
            co_await std::move(draining);
            if (!self) {
                co_return;
            }
        }
        try {
            co_await SecureSecrets::create(_ctx).deleteProfileSecret(*oldProfile);
        } catch (...) {
        }
        if (!self) {
            co_return;
        }
        if (oldDevice) {
            try {
                DeviceKeys keys = DeviceKeys::create(_ctx);
                co_await keys.deleteMaterial(*oldDevice, *oldProfile);
            } catch (...) {
            }
            if (!self) {
                co_return;
            }
        }
    }

    const QString newDevice = freshUuid();
    _identity.profileId.reset();
    _identity.deviceId = newDevice;
    {
        const QString by = QStringLiteral("create_desktop_account");
        co_await IdentityJournal::recordProfileIdCleared(
            _ctx.paths(), by, false, _ctx.clock().nowMs(), oldDevice, oldProfile);
        if (!self) {
            co_return;
        }
    }
    removePreferences(prefs, kNewAccountRemovedKeys);
    prefs.setString(QString::fromLatin1(kDeviceIdKey), newDevice);
    removeKeysPublishedPreferences(prefs);

    // A new profile on the key server; its failure reaches the screen.
    _devices->_resumeKeysSetup();
    QCoro::Task<bool> setup = _ensureKeysSetup(true, false);
    co_await std::move(setup);
    if (!self) {
        co_return;
    }

    prefs.setString(QStringLiteral("my_nickname_v1"), cleanedDisplayName(displayName));
    _setDesktopAuthRequired(prefs, false);
    _setAuthFlowState(AuthFlowState::authenticated);
    co_await _persistServerBindingIfMissing(prefs);
    if (!self) {
        co_return;
    }
    _ctx.diag().event(QStringLiteral("desktop_account"), QStringLiteral("created"),
        {{QStringLiteral("pid"), DiagLog::pfx(_identity.profileId.value_or(QString()))}});
    const QStringList own{newDevice};
    co_await _restartForNewIdentity(newDevice, own, true);
}

QCoro::Task<void> AppController::_rotateDeviceIdentityForStateLoss(QString reason)
{
    QPointer<AppController> self(this);
    PreferencesStore& prefs = _preferences();
    const QString oldDevice = _identity.deviceId.value_or(QString()).trimmed();
    if (oldDevice.isEmpty()) {
        co_return;
    }
    QString profile = _identity.profileId.value_or(QString()).trimmed();
    if (profile.isEmpty()) {
        profile = prefs.getString(QString::fromLatin1(kProfileIdKey)).value_or(QString()).trimmed();
    }
    if (!profile.isEmpty()) {
        // Local-only profiles are left out by the queue itself.
        _devices->_recordPendingDeviceDelete(oldDevice, profile);
        try {
            DeviceKeys keys = DeviceKeys::create(_ctx);
            co_await keys.deleteMaterial(oldDevice, profile);
        } catch (...) {
        }
        if (!self) {
            co_return;
        }
    }
    const QString newDevice = freshUuid();
    _identity.deviceId = newDevice;
    prefs.setString(QString::fromLatin1(kDeviceIdKey), newDevice);
    co_await _failOutboxEncryptedUnderOldDevice();
    if (!self) {
        co_return;
    }
    prefs.setBool(QString::fromLatin1(DevicesService::kAllowRepairOnceKey), true);
    removeKeysPublishedPreferences(prefs);
    prefs.setBool(QString::fromLatin1(DevicesService::kAnnouncePendingKey), true);
    prefs.setString(QString::fromLatin1(DevicesService::kReplacesHintKey), oldDevice);
    _service.startupWarning = QStringLiteral("This device was re-issued after a secure-storage reset. Conversations "
                                             "re-secure automatically; contacts may see a new security code.");
    _ctx.diag().event(QStringLiteral("i1"), QStringLiteral("rotated"),
        {{QStringLiteral("reason"), reason}, {QStringLiteral("old"), DiagLog::pfx(oldDevice)},
            {QStringLiteral("new"), DiagLog::pfx(newDevice)}});
}

QCoro::Task<void> AppController::resetDesktopDeviceIdentityForRepair()
{
    QPointer<AppController> self(this);
    _ctx.diag().event(QStringLiteral("desktop_link"), QStringLiteral("identity_reset_begin"),
        {{QStringLiteral("old"), DiagLog::pfx(_identity.deviceId.value_or(QString()))}});
    const QString reason = QStringLiteral("desktop_device_removed_from_account");
    co_await _rotateDeviceIdentityForStateLoss(reason);
    if (!self) {
        co_return;
    }
    _service.startupWarning = QStringLiteral(
        "This desktop was given a new device identity. Scan the QR code from your phone to finish connecting it.");
    _identity.currentDeviceRemoved = false;
    _setAuthFlowState(AuthFlowState::unauthenticated);
    _ctx.diag().event(QStringLiteral("desktop_link"), QStringLiteral("identity_reset_done"),
        {{QStringLiteral("new"), DiagLog::pfx(_identity.deviceId.value_or(QString()))}});
    _raiseChange(kServiceChange);
}

QCoro::Task<void> AppController::resetProfileAndLocalData()
{
    QPointer<AppController> self(this);
    PreferencesStore& prefs = _preferences();
    const std::optional<QString> profile = trimmedOrNone(_identity.profileId);
    const std::optional<QString> device = trimmedOrNone(_identity.deviceId);
    co_await _stopRuntimeForIdentityChange();
    if (!self) {
        co_return;
    }
    try {
        co_await AppDb::deleteLocalDatabaseFiles(_ctx);
    } catch (...) {
    }
    if (!self) {
        co_return;
    }
    co_await _clearLocalProfileMediaCaches();
    if (!self) {
        co_return;
    }
    {
        const QString by = QStringLiteral("reset_profile_and_local_data");
        const std::optional<QString> storedDevice = prefs.getString(QString::fromLatin1(kDeviceIdKey));
        const std::optional<QString> storedProfile = prefs.getString(QString::fromLatin1(kProfileIdKey));
        co_await IdentityJournal::recordProfileIdCleared(
            _ctx.paths(), by, true, _ctx.clock().nowMs(), storedDevice, storedProfile);
        if (!self) {
            co_return;
        }
    }
    removePreferences(prefs, kResetRemovedKeys);
    co_await resetOnboardingComplete(prefs);
    if (!self) {
        co_return;
    }
    _setDesktopAuthRequired(prefs, true);
    _setAuthFlowState(AuthFlowState::unauthenticated);
    prefs.remove(QString::fromLatin1(DevicesService::kKnownOwnDeviceIdsKey));
    removeKeysPublishedPreferences(prefs);

    if (profile && device) {
        // Best effort: the key server forgets this device.
        QCoro::Task<bool> deleting = _devices->_deleteDeviceRegistrationFromServer(*device, *profile);
        co_await std::move(deleting);
        if (!self) {
            co_return;
        }
        QCoro::Task<void> draining = _devices->_drainPendingDeviceDeletes(*profile, *device);
        co_await std::move(draining);
        if (!self) {
            co_return;
        }
    }
    if (profile) {
        try {
            SecureSecrets secrets = SecureSecrets::create(_ctx);
            co_await secrets.deleteProfileSecret(*profile);
            co_await secrets.deleteSafeBackupAutoPassword(*profile);
            if (device) {
                DeviceKeys keys = DeviceKeys::create(_ctx);
                co_await keys.deleteMaterial(*device, *profile);
            }
        } catch (...) {
        }
        if (!self) {
            co_return;
        }
    }
    QStringList own;
    if (device) {
        own << *device;
    }
    co_await _restartForNewIdentity(std::nullopt, own, true);
}

QCoro::Task<AccountDeletionResult> AppController::deleteAccountEverywhere()
{
    QPointer<AppController> self(this);
    AccountDeletionResult result;
    const std::optional<QString> profileOpt = trimmedOrNone(_identity.profileId);
    const std::optional<QString> deviceOpt = trimmedOrNone(_identity.deviceId);
    {
        Json detail = Json::object();
        detail["action"] = "delete_account";
        const QString reason = QStringLiteral("user_initiated");
        co_await IdentityJournal::record(_ctx.paths(), _ctx.clock().nowMs(), deviceOpt, profileOpt, reason, detail);
        if (!self) {
            co_return result;
        }
    }
    if (!profileOpt || !deviceOpt || !AppRuntimeLifecycleCoordinator::isServerBackedProfileId(*profileOpt)) {
        co_await resetProfileAndLocalData();
        result.localDataRemoved = true;
        co_return result;
    }
    const QString profile = *profileOpt;
    const QString device = *deviceOpt;
    SecureSecrets secrets = SecureSecrets::create(_ctx);
    const std::optional<QString> storedSecret = co_await secrets.getProfileSecretB64(profile);
    if (!self) {
        co_return result;
    }
    const QString secret = storedSecret.value_or(QString()).trimmed();
    if (secret.isEmpty()) {
        throw std::runtime_error("Profile secret is missing");
    }
    _connectivity->_cancelRuntimeTimers();

    const std::shared_ptr<RelaySession> relay = _relay;
    RelayHttpApi* relayApi = relay ? relay->httpApi() : nullptr;
    if (relayApi != nullptr) {
        try {
            QCoro::Task<void> disabling = relayApi->setPushToken(false, QStringLiteral("android"), QString());
            co_await awaitWithTimeout(_ctx.scheduler(), std::move(disabling), 5'000);
        } catch (...) {
        }
        if (!self) {
            co_return result;
        }
        try {
            QCoro::Task<void> disconnecting = relay->disconnect();
            co_await std::move(disconnecting);
        } catch (...) {
        }
        if (!self) {
            co_return result;
        }
    }

    // The devices whose data the relay drops: this one and every one the
    // key server lists (the known own devices when the list is unreadable).
    QStringList purge{device};
    try {
        _ensureKeysClient();
        QCoro::Task<QStringList> listing = _devices->_listDevicesAuthed(profile);
        purge << co_await std::move(listing);
    } catch (...) {
        for (const QString& id : _devices->knownOwnDeviceIds()) {
            purge << id;
        }
    }
    if (!self) {
        co_return result;
    }
    QStringList ids;
    for (const QString& id : purge) {
        if (!id.trimmed().isEmpty() && !ids.contains(id.trimmed())) {
            ids << id.trimmed();
        }
    }

    // Without a relay session a client made for this one signed request
    // asks; without a store there is none, and nothing is deleted.
    std::unique_ptr<RelayClient> temporaryRelay;
    if (relayApi == nullptr) {
        temporaryRelay = _temporaryRelayClientForAccountDeletion(profile, device);
        relayApi = &temporaryRelay->httpApi();
    }
    {
        for (int attempt = 1; attempt <= 3 && !result.relayConfirmed; ++attempt) {
            bool failed = false;
            try {
                QCoro::Task<bool> deleting = relayApi->deleteProfileData(ids, profile);
                const std::optional<bool> ok = co_await awaitWithTimeout(_ctx.scheduler(), std::move(deleting), 10'000);
                failed = !ok.has_value();
                result.relayConfirmed = ok.value_or(false);
            } catch (...) {
                failed = true;
            }
            if (!self) {
                co_return result;
            }
            if (failed && attempt < 3) {
                co_await _ctx.scheduler().sleep(400 * attempt);
                if (!self) {
                    co_return result;
                }
            }
        }
    }

    if (temporaryRelay) {
        try {
            QCoro::Task<void> closing = temporaryRelay->close();
            co_await std::move(closing);
        } catch (...) {
        }
        if (!self) {
            co_return result;
        }
    }

    bool identityLoaded = true;
    std::shared_ptr<const crypto::Ed25519KeyPair> identity;
    try {
        DeviceKeys deviceKeys = DeviceKeys::create(_ctx);
        crypto::Ed25519KeyPair loaded = co_await deviceKeys.loadIdentityKeyPair(device, profile);
        identity = std::make_shared<const crypto::Ed25519KeyPair>(std::move(loaded));
    } catch (...) {
        identityLoaded = false;
    }
    if (!self) {
        co_return result;
    }
    for (int attempt = 1; identityLoaded && attempt <= 3 && !result.keysConfirmed; ++attempt) {
        KeysClient* keys = _ensureKeysClient();
        if (keys == nullptr) {
            break;
        }
        bool failed = false;
        try {
            RequestSignature signature;
            signature.deviceId = device;
            signature.tsMs = ServerClock::instance(_ctx).nowMs();
            signature.nonceB64 = AuthSigner::randomNonceB64();
            signature.signatureB64 = AuthSigner::signEd25519B64(*identity,
                CanonicalText(u"QUORVELL-KEYS-DELETE-PROFILE-V1")
                    .field(u"requester_device_id", device)
                    .field(u"profile_id", profile)
                    .stamp(signature.tsMs, signature.nonceB64)
                    .bytes());
            QCoro::Task<bool> deleting = keys->deleteProfile(profile, secret, signature);
            const std::optional<bool> ok = co_await awaitWithTimeout(_ctx.scheduler(), std::move(deleting), 10'000);
            failed = !ok.has_value();
            result.keysConfirmed = ok.value_or(false);
        } catch (...) {
            failed = true;
        }
        if (!self) {
            co_return result;
        }
        if (failed && attempt < 3) {
            co_await _ctx.scheduler().sleep(400 * attempt);
            if (!self) {
                co_return result;
            }
        }
    }
    if (!result.relayConfirmed || !result.keysConfirmed) {
        _ctx.diag().event(QStringLiteral("keys"), QStringLiteral("account_delete_partial"),
            {{QStringLiteral("relay_ok"), result.relayConfirmed}, {QStringLiteral("keys_ok"), result.keysConfirmed}});
    }
    if (!result.relayConfirmed && !result.keysConfirmed) {
        // Neither server confirmed: the credentials stay so that the
        // deletion can be asked for again; the running system resumes.
        _connectivity->_startRunningSystem(_preferences());
        _raiseChange(kServiceChange);
        co_return result;
    }
    co_await resetProfileAndLocalData();
    result.localDataRemoved = true;
    co_return result;
}

std::unique_ptr<RelayClient> AppController::_temporaryRelayClientForAccountDeletion(
    const QString& profileId, const QString& deviceId)
{
    if (!_db) {
        throw std::runtime_error("Local database is not ready");
    }
    // Never connected: it serves one signed HTTP request, so it reads no
    // sequence, keeps none and accepts no delivery.
    RelayClientConfig config;
    config.outbox = std::make_shared<RelayOutboxStore>(*_db);
    config.inbox = std::make_shared<RelayInboxStore>(*_db);
    config.deviceId = deviceId;
    config.profileId = profileId;
    config.deviceKeys = DeviceKeys::create(_ctx);
    config.httpBaseUrl = QUrl(relayHttpBaseUrl());
    config.wsUrl = QUrl(relayWsUrl());
    config.clientBuild = AppPackageInfo::buildNumberFromEnv();
    config.loadNextSeq = []() -> QCoro::Task<int64_t> { co_return 1; };
    config.persistNextSeq = [](int64_t) -> QCoro::Task<void> { co_return; };
    config.onDeliver = [](QString, QString) -> QCoro::Task<bool> { co_return false; };
    const RelayResponseKeys* keys = &_config->relayResponseKeys();
    config.responseKeys = [keys] { return keys->keys(); };
    return std::make_unique<RelayClient>(_ctx, std::move(config));
}

QCoro::Task<void> AppController::_handleDeletedProfileFromServer()
{
    // The inactivity check, the status refresh and the presence heartbeat
    // may each report it: one reset.
    if (_handlingDeletedProfile) {
        co_return;
    }
    QPointer<AppController> self(this);
    _handlingDeletedProfile = true;
    std::exception_ptr failure;
    try {
        const QString reason = QStringLiteral("server_says_deleted");
        co_await IdentityJournal::record(_ctx.paths(), _ctx.clock().nowMs(), trimmedOrNone(_identity.deviceId),
            trimmedOrNone(_identity.profileId), reason, Json::object());
        if (!self) {
            co_return;
        }
        co_await resetProfileAndLocalData();
        if (!self) {
            co_return;
        }
        _preferences().setString(
            QStringLiteral("pending_startup_warning_v1"), QStringLiteral("This account was deleted after inactivity."));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    _handlingDeletedProfile = false;
    if (failure) {
        std::rethrow_exception(failure);
    }
}

} // namespace quorvell
