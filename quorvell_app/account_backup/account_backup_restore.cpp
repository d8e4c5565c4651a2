// Restoring a safe backup: this installation takes over the backed-up device
// (same profile, device id and keys); the store's contents wait as an
// import for the new store.

#include "account_backup/account_backup_p.h"
#include "account_backup/account_backup_service.h"
#include "backup/restore_error_classification.h"
#include "backup/safe_backup_prefs.h"
#include "core/base64.h"
#include "core/diag_log.h"
#include "core/path_provider.h"
#include "core/preferences_store.h"
#include "core/runtime_context.h"
#include "diagnostics/identity_journal.h"
#include "l10n/app_localizations.h"
#include "security/account_identity.h"
#include "security/device_keys.h"
#include "security/secure_secrets.h"
#include "security/serialized_secure_storage.h"
#include "session/identity_swap_staging.h"
#include "storage/app_db.h"
#include "storage/app_db_contacts.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <memory>
#include <typeinfo>

namespace quorvell {

using account_backup_detail::jsonText;

QCoro::Task<SafeBackupPlainV1> AccountBackupService::decryptSafeBackupPayloadForRestore(
    QString password, QString payload)
{
    std::exception_ptr failure;
    try {
        // Opened on a worker thread (the key derivation is slow by design).
        co_return co_await SafeBackupV1::decryptFromPayload(password, payload);
    } catch (...) {
        failure = std::current_exception();
    }
    std::rethrow_exception(describeEncryptedRestoreError(failure));
}

void AccountBackupService::_writeIdentityPrefs(
    const QString& profileId, const QString& deviceId, const QString& serverBinding)
{
    PreferencesStore& prefs = _host.backupPreferences();
    const bool ok = prefs.setString(QStringLiteral("profile_id"), profileId)
        && prefs.setString(QStringLiteral("device_id"), deviceId)
        && prefs.setString(QString::fromLatin1(kServerBindingKey), serverBinding)
        && prefs.setInt(QStringLiteral("relay_next_seq"), 1);
    if (!ok) {
        // The restored identity must be on disk before the restart reads it.
        throw BackupStateError(QStringLiteral("could not write the restored identity"));
    }
}

namespace {

// The preferences a restore clears before it writes the restored identity.
constexpr const char* kRestoreClearedPrefs[] = {"profile_id", "device_id",
    "allow_missing_current_device_repair_once_v1", "server_binding_v1", "relay_next_seq", "my_avatar_path_v1",
    "my_avatar_original_path_v1", "profile_icon_asset_path_v1", "profile_avatar_gradient_index_v1",
    "profile_avatar_icon_scale_v1", "settings_privacy_delete_account_months_v1"};

void removeKeysPublished(PreferencesStore& prefs)
{
    for (const QString& key : prefs.keys()) {
        if (key.startsWith(QString::fromLatin1(AccountBackupService::kKeysPublishedPrefix))) {
            prefs.remove(key);
        }
    }
}

// The documents folder's file of that name, when the trimmed value's last
// component names one.
std::optional<QString> rebindToDocuments(const std::optional<QString>& docs, const QString& value)
{
    if (!docs) {
        return std::nullopt;
    }
    QString v = value.trimmed();
    v.replace(u'\\', u'/');
    const QString base = v.section(u'/', -1).trimmed();
    if (base.isEmpty()) {
        return std::nullopt;
    }
    const QString full = *docs + u'/' + base;
    if (!QFileInfo(full).isFile()) {
        return std::nullopt;
    }
    return full;
}

const QString kRestoreAsideSuffix = QStringLiteral(".swap-previous");

// Moves a file of the documents folder aside until the restore is done: put
// back when it fails, deleted once it succeeded. A name with nothing there
// is removed again on a failure (the restore wrote it).
void stageDocumentFile(IdentitySwapStaging& staged, const QString& docs, const QString& relative)
{
    const QString path = docs + u'/' + relative;
    const QFileInfo info(path);
    const QString aside = path + kRestoreAsideSuffix;
    // Only below the documents folder itself: a folder link on the way is
    // never followed (the files step refuses such a name as well).
    const QString parent = QFileInfo(info.absolutePath()).canonicalFilePath();
    const QString expected = QDir::cleanPath(QDir(docs).canonicalPath() + u'/' + relative);
    if (!parent.isEmpty() && parent != QFileInfo(expected).absolutePath()) {
        return;
    }
    const bool existed = info.exists() || info.isSymLink();
    if (existed) {
        QFile::remove(aside);
        if (!QFile::rename(path, aside)) {
            throw std::runtime_error("could not set a document aside");
        }
    }
    staged.onRollback([path, aside, existed]() -> QCoro::Task<void> {
        QFile::remove(path);
        if (existed) {
            QFile::rename(aside, path);
        }
        co_return;
    });
    if (existed) {
        staged.onCommit([aside]() -> QCoro::Task<void> {
            QFile::remove(aside);
            co_return;
        });
    }
}

} // namespace

SafeBackupRestoreFailed::SafeBackupRestoreFailed(
    const QString& message, std::exception_ptr cause, bool previousDataKept)
    : std::runtime_error(message.toStdString())
    , _cause(std::move(cause))
    , _previousDataKept(previousDataKept)
{
}

void AccountBackupService::_restoreCosmeticsFromSafeBackup(const SafeBackupPlainV1& plain)
{
    PreferencesStore& prefs = _host.backupPreferences();
    const Json cosmetics = plain.cosmetics && plain.cosmetics->is_object() ? *plain.cosmetics : Json();
    auto value = [&](const char* key) -> QString {
        if (!cosmetics.is_object()) {
            return QString();
        }
        return jsonText(cosmetics, key).value_or(QString()).trimmed();
    };
    auto put = [&](const QString& pref, const std::optional<QString>& v) {
        if (v && !v->isEmpty()) {
            prefs.setString(pref, *v);
        } else {
            prefs.remove(pref);
        }
    };
    try {
        // Choices the interface validates: an unknown one removes the preference.
        const std::pair<const char*, const char*> checked[] = {{"bio", "settings_account_bio_v1"},
            {"frame_id", "quorvell_my_frame_id"}, {"emoji_status", "quorvell_my_emoji_status"},
            {"default_chat_wallpaper", "default_chat_wallpaper_v1"}, {"app_theme_preset_id", "app_theme_preset_id_v1"},
            {"chat_bubble_style_preset_id", "chat_bubble_style_preset_id_v1"},
            {"nickname_style_preset_id", "nickname_style_preset_id_v1"},
            {"indicator_color_preset_id", "indicator_color_preset_id_v1"}};
        for (const auto& [key, pref] : checked) {
            const QString v = value(key);
            const QString prefKey = QString::fromLatin1(pref);
            if (v.isEmpty()) {
                prefs.remove(prefKey);
                continue;
            }
            if (qstrcmp(key, "emoji_status") == 0) {
                put(prefKey, v);
                continue;
            }
            std::optional<QString> accepted = _host.backupAcceptedChoice(prefKey, v);
            if (accepted && qstrcmp(key, "default_chat_wallpaper") == 0 && *accepted == u"global") {
                accepted.reset();
            }
            put(prefKey, accepted);
        }
        const Json* manual = cosmetics.is_object() ? json::member(cosmetics, "bubble_color_is_manual") : nullptr;
        prefs.setBool(QStringLiteral("bubble_color_is_manual_v1"),
            manual != nullptr && manual->is_boolean() && manual->get<bool>());
        std::optional<QString> docs;
        try {
            docs = QDir::cleanPath(_documentsDir());
        } catch (...) {
            docs.reset();
        }
        const QString cover = value("cover_id");
        put(QStringLiteral("quorvell_my_cover_id"),
            cover.isEmpty() ? std::nullopt : _host.backupAcceptedChoice(QStringLiteral("quorvell_my_cover_id"), cover));
        put(QStringLiteral("quorvell_my_cover_image_path"), rebindToDocuments(docs, value("cover_image_basename")));
        put(QStringLiteral("quorvell_my_cover_video_path"), rebindToDocuments(docs, value("cover_video_basename")));
        put(QStringLiteral("my_avatar_video_path_v1"), rebindToDocuments(docs, value("avatar_video_basename")));
        if (const Json* walls = cosmetics.is_object() ? json::strictObject(cosmetics, "chat_wallpapers") : nullptr) {
            for (auto it = walls->begin(); it != walls->end(); ++it) {
                const QString convo = toQString(it.key()).trimmed();
                const QString id = it->is_string() ? toQString(it->get<std::string>()).trimmed() : QString();
                if (!convo.isEmpty() && !id.isEmpty()) {
                    prefs.setString(QStringLiteral("chat_wallpaper_v1_") + convo, id);
                }
            }
        }
        put(QStringLiteral("quorvell_app_icon_key_v1"), value("app_icon_key"));
    } catch (...) {
        // What was written stays; the rest keeps its old value.
    }
}

QCoro::Task<void> AccountBackupService::_rememberRestoredOwnDeviceIdsInDb(QStringList deviceIds, QString profileId)
{
    try {
        const QStringList ids = account_backup_detail::cleanList(deviceIds);
        if (profileId.trimmed().isEmpty() || ids.isEmpty()) {
            co_return;
        }
        const QString pass = co_await SecureSecrets::create(_ctx).requireExistingDbPassphrase();
        std::unique_ptr<AppDb> db = co_await AppDb::open(_ctx, SecretBuffer(pass.toUtf8()), false);
        std::exception_ptr failure;
        try {
            for (const QString& id : ids) {
                co_await db->contacts().deviceProfileUpsert(id, profileId.trimmed());
            }
        } catch (...) {
            failure = std::current_exception();
        }
        co_await db->close();
    } catch (...) {
    }
}

QCoro::Task<void> AccountBackupService::_stageRestoredIdentitySecrets(
    IdentitySwapStaging& staged, QString profileId, QString deviceId)
{
    // Each entry's previous value is read first and its undo registered
    // before the write, so that a write failing half way is undone too.
    RuntimeContext* ctx = &_ctx;
    {
        const std::optional<QString> previous = co_await SecureSecrets::create(_ctx).getProfileSecretB64(profileId);
        staged.onRollback([ctx, profileId, previous]() -> QCoro::Task<void> {
            SecureSecrets s = SecureSecrets::create(*ctx);
            if (previous) {
                co_await s.setProfileSecretB64(profileId, *previous);
            } else {
                co_await s.deleteProfileSecret(profileId);
            }
        });
    }
    {
        const std::optional<QString> previous
            = co_await DeviceKeys::create(_ctx).exportMaterialJson(deviceId, profileId);
        staged.onRollback([ctx, deviceId, profileId, previous]() -> QCoro::Task<void> {
            DeviceKeys keys = DeviceKeys::create(*ctx);
            if (previous) {
                co_await keys.importMaterialJson(deviceId, profileId, *previous);
            } else {
                co_await keys.deleteMaterial(deviceId, profileId);
            }
        });
    }
    // The stored account identity item as it is, valid or not; an
    // unreadable one is left alone (its import failing does not fail the
    // restore either).
    const QString item = QString::fromLatin1(AccountIdentity::kItemPrefix) + profileId.trimmed();
    std::optional<std::optional<QString>> identityItem;
    try {
        identityItem = co_await SerializedSecureStorage(_ctx).read(item);
    } catch (...) {
    }
    if (identityItem) {
        const std::optional<QString> previous = *identityItem;
        staged.onRollback([ctx, item, previous]() -> QCoro::Task<void> {
            const SerializedSecureStorage storage(*ctx);
            if (previous) {
                co_await storage.write(item, *previous);
            } else {
                co_await storage.remove(item);
            }
        });
    }
}

QCoro::Task<void> AccountBackupService::restoreFromSafeBackup(SafeBackupPlainV1 given, bool completeOnboarding)
{
    // 1. A validated copy; nothing has changed when this fails.
    SafeBackupPlainV1 plain;
    {
        std::exception_ptr failure;
        try {
            plain = SafeBackupPlainV1::fromJson(given.toJson());
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            std::rethrow_exception(describeEncryptedRestoreError(failure));
        }
    }
    const QString deviceId = plain.deviceId.trimmed();
    QStringList ownDeviceIds;
    if (!deviceId.isEmpty()) {
        ownDeviceIds.append(deviceId);
    }
    _ctx.diag().event(QStringLiteral("i1"), QStringLiteral("state_loss"),
        {{QStringLiteral("path"), QStringLiteral("restore_backup")}, {QStringLiteral("new_device"), false}});

    // Nothing of the previous installation is lost before the restored one
    // is complete: its store, preferences, secrets and the documents the
    // restore replaces are kept aside and come back on a failure.
    PreferencesStore& prefs = _host.backupPreferences();
    IdentitySwapStaging staged(prefs);
    std::exception_ptr failure;
    try {
        co_await _replaceInstallationFromSafeBackup(plain, completeOnboarding, staged);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await staged.rollback();
        const bool kept = staged.rolledBackCompletely();
        _ctx.diag().event(QStringLiteral("backup"), QStringLiteral("restore_rolled_back"),
            {{QStringLiteral("err"), account_backup_detail::shortErrorTag(failure)},
                {QStringLiteral("complete"), kept}});
        _host.backupRestartAfterFailedRestore();
        const std::unique_ptr<AppLocalizations> texts = _host.backupLocalizations();
        throw SafeBackupRestoreFailed(texts->desktopAuthRestoreFailed(failureText(failure)), failure, kept);
    }
    co_await staged.commit();

    // The restart on the restored identity.
    co_await _host.backupRestartForNewIdentity(deviceId, ownDeviceIds);
}

QCoro::Task<void> AccountBackupService::_replaceInstallationFromSafeBackup(
    SafeBackupPlainV1 plain, bool completeOnboarding, IdentitySwapStaging& staged)
{
    const QString deviceId = plain.deviceId.trimmed();
    QStringList ownDeviceIds;
    if (!deviceId.isEmpty()) {
        ownDeviceIds.append(deviceId);
    }

    // 3-4. No timer, client or store touches what is replaced below.
    co_await _host.backupStopRuntime();
    PreferencesStore& prefs = _host.backupPreferences();
    staged.rememberAllPreferences();
    RuntimeContext* ctx = &_ctx;
    auto setAside = [ctx] { return IdentitySwapStaging::setAsideLocalDatabaseFiles(*ctx); };
    auto putBack = [ctx] { return IdentitySwapStaging::restoreLocalDatabaseFiles(*ctx); };
    auto discard = [ctx] { return IdentitySwapStaging::discardLocalDatabaseFiles(*ctx); };
    co_await staged.setAsideStore(std::move(setAside), std::move(putBack), std::move(discard));

    // 5. Media caches.
    const bool hasFiles = plain.filesB64 && !plain.filesB64->empty();
    if (hasFiles) {
        try {
            co_await _host.backupClearLocalProfileMediaCaches();
        } catch (...) {
        }
    } else {
        try {
            stageDocumentFile(staged, QDir::cleanPath(_documentsDir()), QStringLiteral("my_avatar.png"));
        } catch (...) {
        }
        _ctx.diag().event(QStringLiteral("backup"), QStringLiteral("restore_kept_media"), {});
    }

    // 6. Preferences.
    if (!prefs.remove(QString::fromLatin1(kLastEventCountKey))) {
        throw BackupStateError(QStringLiteral("could not write the preferences"));
    }
    try {
        co_await IdentityJournal::recordProfileIdCleared(_ctx.paths(), QStringLiteral("restore_from_safe_backup"), true,
            _ctx.clock().nowMs(), prefs.getString(QStringLiteral("device_id")),
            prefs.getString(QStringLiteral("profile_id")));
    } catch (...) {
    }
    for (const char* key : kRestoreClearedPrefs) {
        prefs.remove(QString::fromLatin1(key));
    }
    removeKeysPublished(prefs);
    _writeIdentityPrefs(plain.profileId, deviceId, plain.serverBinding);
    if (plain.prefsAll && plain.prefsAll->is_object() && !plain.prefsAll->empty()) {
        const Json decoded = decodeSafeBackupPrefs(*plain.prefsAll);
        qlonglong applied = 0;
        for (auto it = decoded.begin(); it != decoded.end(); ++it) {
            const QString key = toQString(it.key());
            const Json& v = *it;
            bool ok = false;
            if (v.is_boolean()) {
                ok = prefs.setBool(key, v.get<bool>());
            } else if (v.is_number_integer()) {
                ok = prefs.setInt(key, v.get<int64_t>());
            } else if (v.is_number_float()) {
                ok = prefs.setDouble(key, v.get<double>());
            } else if (v.is_string()) {
                ok = prefs.setString(key, toQString(v.get<std::string>()));
            } else if (v.is_array()) {
                QStringList list;
                bool allText = true;
                for (const Json& item : v) {
                    allText = allText && item.is_string();
                    if (item.is_string()) {
                        list.append(toQString(item.get<std::string>()));
                    }
                }
                ok = allText && prefs.setStringList(key, list);
            }
            applied += ok ? 1 : 0;
        }
        _ctx.diag().event(QStringLiteral("backup"), QStringLiteral("prefs_restored"),
            {{QStringLiteral("applied"), applied},
                {QStringLiteral("in_payload"), static_cast<qlonglong>(plain.prefsAll->size())}});
    }
    prefs.setBool(QStringLiteral("dark_mode_v1"), plain.darkMode);
    prefs.setBool(QStringLiteral("block_unverified_v1"), plain.blockUnverified);
    prefs.setBool(QStringLiteral("share_nickname_in_qr_v1"), plain.shareNicknameInQr);
    prefs.setString(QStringLiteral("my_nickname_v1"), plain.myNickname);
    if (plain.profileIconAssetPath && !plain.profileIconAssetPath->trimmed().isEmpty()) {
        prefs.setString(QStringLiteral("profile_icon_asset_path_v1"), *plain.profileIconAssetPath);
        prefs.setInt(QStringLiteral("profile_avatar_gradient_index_v1"), plain.profileAvatarGradientIndex);
        prefs.setDouble(QStringLiteral("profile_avatar_icon_scale_v1"), plain.profileAvatarIconScale);
    }
    prefs.setStringList(QStringLiteral("profile_gallery_paths_v1"), plain.profileGalleryPaths);
    prefs.setStringList(QStringLiteral("profile_background_paths_v1"), plain.profileBackgroundPaths);
    prefs.setStringList(QStringLiteral("profile_music_paths_v1"), plain.profileMusicPaths);
    prefs.setStringList(QStringLiteral("personal_convo_ids_v1"), plain.personalConvoIds);
    // The restored identity wins over whatever the portable preferences held.
    _writeIdentityPrefs(plain.profileId, deviceId, plain.serverBinding);

    // 7-9. Keychain, device keys, account identity.
    // Each entry's previous value is read first and its undo registered
    // before the write, so that a write failing half way is undone too.
    SecureSecrets secrets = SecureSecrets::create(_ctx);
    const QString profileId = plain.profileId;
    co_await _stageRestoredIdentitySecrets(staged, profileId, deviceId);
    co_await secrets.setProfileSecretB64(profileId, plain.profileSecretB64);
    if (plain.cryptoKeyB64 && !plain.cryptoKeyB64->isEmpty()) {
        std::optional<SecretBuffer> previous = co_await secrets.readCryptoKeyIfExists();
        if (previous) {
            // Kept in its wiping holder; text only for the write back.
            auto held = std::make_shared<SecretBuffer>(std::move(*previous));
            staged.onRollback([ctx, held]() -> QCoro::Task<void> {
                const QByteArray raw(reinterpret_cast<const char*>(held->data()), static_cast<qsizetype>(held->size()));
                co_await SecureSecrets::create(*ctx).setCryptoKeyB64(
                    QString::fromLatin1(b64Encode(raw, B64::standard)));
            });
        }
        co_await secrets.setCryptoKeyB64(*plain.cryptoKeyB64);
    }
    co_await DeviceKeys::create(_ctx).importMaterialJson(deviceId, profileId, plain.deviceKeysMaterialJson);
    if (plain.accountIdentitySeedB64 && !plain.accountIdentitySeedB64->isEmpty()) {
        try {
            AccountIdentity identity = AccountIdentity::create(_ctx);
            co_await identity.importSeedB64(profileId, *plain.accountIdentitySeedB64);
        } catch (const std::exception& e) {
            _ctx.diag().event(QStringLiteral("acct"), QStringLiteral("account_identity_restore_failed"),
                {{QStringLiteral("reason"), QString::fromLatin1(typeid(e).name())}});
        }
    }

    // 10. Files.
    const Json filesJson = [&]() {
        Json obj = Json::object();
        if (plain.filesB64) {
            for (const auto& [path, content] : *plain.filesB64) {
                obj[toStd(path)] = toStd(content);
            }
        }
        return obj;
    }();
    const auto decodedFiles = _decodeSafeBackupFiles(filesJson);
    if (!decodedFiles.empty()) {
        const QString docs = QDir::cleanPath(_documentsDir());
        for (const auto& [relative, content] : decodedFiles) {
            (void)content;
            stageDocumentFile(staged, docs, relative);
        }
    }
    _restoreSafeBackupFilesToDocuments(decodedFiles);

    // 11. Own avatar.
    try {
        const QString docs = QDir::cleanPath(_documentsDir());
        std::optional<QString> avatar;
        std::optional<QString> original;
        if (plain.filesB64) {
            for (const auto& [key, content] : *plain.filesB64) {
                QString k = key;
                k.replace(u'\\', u'/');
                const QString name = k.section(u'/', -1);
                if (name.startsWith(QStringLiteral("my_avatar_original_"))) {
                    original = k;
                } else if (name.startsWith(QStringLiteral("my_avatar_")) && name.endsWith(QStringLiteral(".png"))) {
                    avatar = k;
                }
            }
        }
        if (avatar && QFileInfo(docs + u'/' + *avatar).isFile()) {
            const QString avatarPath = docs + u'/' + *avatar;
            const QString originalPath
                = original && QFileInfo(docs + u'/' + *original).isFile() ? docs + u'/' + *original : avatarPath;
            prefs.setString(QStringLiteral("my_avatar_path_v1"), avatarPath);
            prefs.setString(QStringLiteral("my_avatar_original_path_v1"), originalPath);
        } else if (QFileInfo(docs + QStringLiteral("/my_avatar.png")).isFile()) {
            prefs.setString(QStringLiteral("my_avatar_path_v1"), docs + QStringLiteral("/my_avatar.png"));
            prefs.setString(QStringLiteral("my_avatar_original_path_v1"), docs + QStringLiteral("/my_avatar.png"));
        }
    } catch (...) {
    }

    // 12. Cosmetics.
    _restoreCosmeticsFromSafeBackup(plain);

    // 13. The import for the new store: now when it can, else at the next start.
    Json pending = Json::object();
    Json contacts = Json::array();
    for (const SafeBackupContactV1& c : plain.contacts) {
        contacts.push_back(c.toJson());
    }
    pending["contacts"] = contacts;
    Json blocked = Json::array();
    for (const QString& id : plain.blockedProfiles) {
        blocked.push_back(toStd(id));
    }
    pending["blocked_profiles"] = blocked;
    if (plain.dbSnapshot) {
        pending["db_snapshot"] = *plain.dbSnapshot;
    }
    if (!prefs.setString(QString::fromLatin1(kPendingImportKey), QString::fromUtf8(dumpJsonBytes(pending)))
        || !prefs.remove(QString::fromLatin1(kPendingImportAttemptsKey))) {
        throw BackupStateError(QStringLiteral("could not write the preferences"));
    }
    if (co_await _tryApplyPendingSafeImportPayload(pending)) {
        prefs.remove(QString::fromLatin1(kPendingImportKey));
    }

    // Own devices, sign-in requirement, onboarding.
    co_await _rememberRestoredOwnDeviceIdsInDb(ownDeviceIds, plain.profileId);
    _host.backupSetDesktopAuthRequired(false);
    if (completeOnboarding) {
        _host.backupMarkOnboardingComplete();
    }
}

} // namespace quorvell
