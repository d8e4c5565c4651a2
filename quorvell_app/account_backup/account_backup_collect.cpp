// What a safe backup holds: the identity, the settings, the contacts, a
// snapshot of the store and the files of the documents folder, gathered from
// the running account.

#include "account_backup/account_backup_p.h"
#include "account_backup/account_backup_service.h"
#include "backup/safe_backup_prefs.h"
#include "core/base64.h"
#include "core/diag_log.h"
#include "core/path_provider.h"
#include "core/preferences_store.h"
#include "core/runtime_context.h"
#include "core/worker_run.h"
#include "security/account_identity.h"
#include "security/device_keys.h"
#include "security/secure_secrets.h"
#include "storage/app_db.h"
#include "storage/app_db_contacts.h"
#include "storage/app_db_requests.h"
#include "storage/app_db_snapshots.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <functional>
#include <memory>
#include <typeinfo>

namespace quorvell {

using account_backup_detail::cleanList;

namespace {

// Walked in this order for a backup with media.
constexpr const char* kMediaFolders[]
    = {"attachments", "profile_media", "profile_avatars", "contact_avatars", "stickers"};

QString typeNameOf(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return QString::fromLatin1(typeid(e).name());
    } catch (...) {
        return QStringLiteral("unknown");
    }
}

// Reads a whole file; throws on any file-system failure.
QByteArray readWholeFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("cannot read file");
    }
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        throw std::runtime_error("cannot read file");
    }
    return bytes;
}

// The rows of `table` in an export (an empty table when it has none).
Json takeTableRows(Json& exported, const std::string& table)
{
    Json rows = Json::array();
    if (exported.is_object()) {
        auto it = exported.find(table);
        if (it != exported.end() && it->is_array()) {
            rows = std::move(*it);
        }
    }
    exported = Json();
    return rows;
}

} // namespace

std::optional<QString> AccountBackupService::savedServerBinding()
{
    const auto v = _host.backupPreferences().getString(QString::fromLatin1(kServerBindingKey));
    if (!v) {
        return std::nullopt;
    }
    return v;
}

QCoro::Task<RestoreIdentityMaterial> AccountBackupService::_collectRestoreIdentityMaterial()
{
    const QString profileId = _host.backupProfileId();
    const QString deviceId = _host.backupDeviceId();
    if (profileId.isEmpty() || deviceId.isEmpty()) {
        throw BackupStateError(QStringLiteral("state not ready"));
    }
    SecureSecrets secrets = SecureSecrets::create(_ctx);
    const std::optional<QString> secret = co_await secrets.getProfileSecretB64(profileId);
    if (!secret || secret->isEmpty()) {
        throw BackupStateError(QStringLiteral("missing profile secret"));
    }
    DeviceKeys keys = DeviceKeys::create(_ctx);
    std::optional<QString> material;
    std::exception_ptr exportFailure;
    try {
        material = co_await keys.exportMaterialJson(deviceId, profileId);
    } catch (...) {
        exportFailure = std::current_exception();
    }
    if (exportFailure) {
        _ctx.diag().event(QStringLiteral("backup"), QStringLiteral("secret_unreadable"),
            {{QStringLiteral("slot"), QStringLiteral("device_keys")},
                {QStringLiteral("reason"), typeNameOf(exportFailure)}});
        throw BackupStateError(QStringLiteral("secure_storage_unreadable:device_keys"));
    }
    if (!material || material->isEmpty()) {
        throw BackupStateError(QStringLiteral("missing device key material"));
    }
    std::optional<QString> seed;
    try {
        seed = co_await AccountIdentity::create(_ctx).loadSeedB64(profileId);
    } catch (...) {
        _ctx.diag().event(QStringLiteral("backup"), QStringLiteral("secret_unreadable"),
            {{QStringLiteral("slot"), QStringLiteral("account_identity_seed")},
                {QStringLiteral("reason"), typeNameOf(std::current_exception())}});
        seed.reset();
    }
    RestoreIdentityMaterial m;
    m.profileId = profileId;
    m.profileSecretB64 = *secret;
    m.deviceId = deviceId;
    m.deviceKeysMaterialJson = *material;
    m.serverBinding = savedServerBinding().value_or(_host.backupCurrentServerBinding()).trimmed();
    m.accountIdentitySeedB64 = seed;
    co_return m;
}

std::optional<QString> AccountBackupService::_safeBackupRelativePath(const QString& path, const QString& root)
{
    const QString p = path.trimmed();
    if (p.isEmpty()) {
        return std::nullopt;
    }
    const QString cleanRoot = QDir::cleanPath(root);
    const QString cleanPath = QDir::cleanPath(QDir::isAbsolutePath(p) ? p : cleanRoot + u'/' + p);
    QString rel = QDir(cleanRoot).relativeFilePath(cleanPath);
    rel.replace(u'\\', u'/');
    if (rel.isEmpty() || rel == u"." || rel == u".." || rel.startsWith(QStringLiteral("../")) || rel.startsWith(u'/')
        || QDir::isAbsolutePath(rel)) {
        return std::nullopt;
    }
    return rel;
}

std::optional<QString> AccountBackupService::_basenameOrNull(const QString& path)
{
    const QString p = path.trimmed();
    if (p.isEmpty()) {
        return std::nullopt;
    }
    QString normal = p;
    normal.replace(u'\\', u'/');
    const QString base = normal.section(u'/', -1).trimmed();
    if (base.isEmpty()) {
        return std::nullopt;
    }
    return base;
}

QCoro::Task<void> AccountBackupService::_addFileIfExists(QString path, QString root, std::map<QString, QString>* files,
    std::vector<QString>* order, std::optional<int64_t> maxBytes)
{
    const std::optional<QString> rel = _safeBackupRelativePath(path, root);
    if (!rel || files->count(*rel) > 0) {
        co_return;
    }
    const QString full
        = QDir::cleanPath(QDir::isAbsolutePath(path.trimmed()) ? path.trimmed() : root + u'/' + path.trimmed());
    const QFileInfo info(full);
    if (!info.exists() || !info.isFile()) {
        co_return;
    }
    const int64_t size = info.size();
    if (maxBytes && size > *maxBytes) {
        _ctx.diag().event(QStringLiteral("backup"), QStringLiteral("cosmetic_file_too_big"),
            {{QStringLiteral("rel"), *rel}, {QStringLiteral("bytes"), static_cast<qlonglong>(size)}});
        co_return;
    }
    // Read when the backup is written, so that no file's bytes are held
    // before then.
    files->emplace(*rel, full);
    order->push_back(*rel);
}

QCoro::Task<std::map<QString, QString>> AccountBackupService::_collectFiles(bool includeMedia, QStringList gallery,
    QStringList backgrounds, QStringList music, QStringList avatarSet, QStringList coverSet)
{
    const QString root = QDir::cleanPath(_documentsDir());
    std::map<QString, QString> files;
    std::vector<QString> order;
    const std::optional<int64_t> cap = includeMedia ? std::nullopt : std::optional<int64_t>(kFaceFileCapBytes);
    co_await _addFileIfExists(root + QStringLiteral("/my_avatar.png"), root, &files, &order, cap);
    for (const QString& p : avatarSet) {
        co_await _addFileIfExists(p, root, &files, &order, cap);
    }
    if (includeMedia) {
        QStringList media = gallery;
        media.append(backgrounds);
        media.append(music);
        for (const QString& p : media) {
            co_await _addFileIfExists(p, root, &files, &order, std::nullopt);
        }
    }
    for (const QString& p : coverSet) {
        co_await _addFileIfExists(p, root, &files, &order, cap);
    }
    if (includeMedia) {
        const QSet<QString> skipBlobs = co_await _host.backupDisappearingMediaBlobIds();
        for (const char* dirName : kMediaFolders) {
            const QString dir = root + u'/' + QLatin1String(dirName);
            if (!QFileInfo(dir).isDir()) {
                continue;
            }
            QDirIterator it(dir, QDir::Files | QDir::NoSymLinks | QDir::Hidden, QDirIterator::Subdirectories);
            QStringList found;
            while (it.hasNext()) {
                found.append(it.next());
            }
            found.sort();
            for (const QString& file : found) {
                if (qstrcmp(dirName, "attachments") == 0 && skipBlobs.contains(QFileInfo(file).completeBaseName())) {
                    continue;
                }
                co_await _addFileIfExists(file, root, &files, &order, std::nullopt);
            }
        }
    }
    co_return files;
}

QCoro::Task<Json> AccountBackupService::_collectSafeBackupDbSnapshot(AppDb& db)
{
    Json snapshot = Json::object();
    for (const QString& table : snapshotTables()) {
        QStringList names;
        names.append(table);
        const Json one = co_await db.snapshots().exportTables(names);
        const std::string key = toStd(table);
        Json rows = Json::array();
        if (one.is_object() && one.contains(key) && one[key].is_array()) {
            rows = one[key];
        }
        snapshot[key] = std::move(rows);
    }
    co_return snapshot;
}

Json AccountBackupService::_buildCosmeticsBackupMap(bool includeMedia)
{
    PreferencesStore& prefs = _host.backupPreferences();
    Json out = Json::object();
    auto text = [&](const char* key, const char* pref) {
        const QString v = prefs.getString(QString::fromLatin1(pref)).value_or(QString()).trimmed();
        if (!v.isEmpty()) {
            out[key] = toStd(v);
        }
    };
    text("frame_id", "quorvell_my_frame_id");
    text("cover_id", "quorvell_my_cover_id");
    text("emoji_status", "quorvell_my_emoji_status");
    text("bio", "settings_account_bio_v1");
    text("default_chat_wallpaper", "default_chat_wallpaper_v1");
    text("app_theme_preset_id", "app_theme_preset_id_v1");
    text("chat_bubble_style_preset_id", "chat_bubble_style_preset_id_v1");
    out["bubble_color_is_manual"] = prefs.getBool(QStringLiteral("bubble_color_is_manual_v1")).value_or(false);
    text("nickname_style_preset_id", "nickname_style_preset_id_v1");
    text("indicator_color_preset_id", "indicator_color_preset_id_v1");
    text("app_icon_key", "quorvell_app_icon_key_v1");
    if (includeMedia) {
        auto base = [&](const char* key, const char* pref) {
            if (auto b = _basenameOrNull(prefs.getString(QString::fromLatin1(pref)).value_or(QString()))) {
                out[key] = toStd(*b);
            }
        };
        base("cover_image_basename", "quorvell_my_cover_image_path");
        base("cover_video_basename", "quorvell_my_cover_video_path");
        base("avatar_video_basename", "my_avatar_video_path_v1");
    }
    Json wallpapers = Json::object();
    const QString prefix = QStringLiteral("chat_wallpaper_v1_");
    for (const QString& key : prefs.keys()) {
        if (!key.startsWith(prefix)) {
            continue;
        }
        const QString convo = key.mid(prefix.size()).trimmed();
        const QString id = prefs.getString(key).value_or(QString()).trimmed();
        if (!convo.isEmpty() && !id.isEmpty()) {
            wallpapers[toStd(convo)] = toStd(id);
        }
    }
    if (!wallpapers.empty()) {
        out["chat_wallpapers"] = wallpapers;
    }
    return out;
}

QCoro::Task<SafeBackupPlainV1> AccountBackupService::_collectSafeBackupHead(
    QStringList* avatarSet, QStringList* coverSet)
{
    _throwIfTransportBlocked();
    const RestoreIdentityMaterial identity = co_await _collectRestoreIdentityMaterial();
    AppDb* db = _host.backupStore();
    if (db == nullptr) {
        throw BackupStateError(QStringLiteral("state not ready"));
    }
    PreferencesStore& prefs = _host.backupPreferences();
    SafeBackupPlainV1 plain;
    plain.profileId = identity.profileId;
    plain.profileSecretB64 = identity.profileSecretB64;
    plain.deviceId = identity.deviceId;
    plain.deviceKeysMaterialJson = identity.deviceKeysMaterialJson;
    plain.serverBinding = identity.serverBinding;
    plain.accountIdentitySeedB64 = identity.accountIdentitySeedB64;

    for (const DbRow& row : co_await db->contacts().contactsList(100'000)) {
        SafeBackupContactV1 c;
        c.profileId = row.text(u"contact_profile_id");
        if (c.profileId.trimmed().isEmpty()) {
            continue;
        }
        const QString name = row.text(u"display_name").trimmed();
        if (!name.isEmpty()) {
            c.displayName = name;
        }
        c.displayNameIsCustom = row.integer(u"display_name_is_custom") != 0;
        plain.contacts.push_back(std::move(c));
    }
    for (const DbRow& row : co_await db->requests().blockedProfilesList()) {
        const QString id = row.text(u"blocked_profile_id").trimmed();
        if (!id.isEmpty()) {
            plain.blockedProfiles.append(id);
        }
    }

    auto list = [&](const char* key) { return prefs.getStringList(QString::fromLatin1(key)).value_or(QStringList()); };
    plain.darkMode = prefs.getBool(QStringLiteral("dark_mode_v1")).value_or(false);
    plain.blockUnverified = prefs.getBool(QStringLiteral("block_unverified_v1")).value_or(false);
    plain.shareNicknameInQr = prefs.getBool(QStringLiteral("share_nickname_in_qr_v1")).value_or(false);
    plain.myNickname = prefs.getString(QStringLiteral("my_nickname_v1")).value_or(QString());
    const QString icon = prefs.getString(QStringLiteral("profile_icon_asset_path_v1")).value_or(QString());
    if (!icon.trimmed().isEmpty()) {
        plain.profileIconAssetPath = icon;
    }
    plain.profileAvatarGradientIndex = prefs.getInt(QStringLiteral("profile_avatar_gradient_index_v1")).value_or(0);
    plain.profileAvatarIconScale = prefs.getDouble(QStringLiteral("profile_avatar_icon_scale_v1")).value_or(1.0);
    plain.profileGalleryPaths = cleanList(list("profile_gallery_paths_v1"));
    plain.profileBackgroundPaths = cleanList(list("profile_background_paths_v1"));
    plain.profileMusicPaths = cleanList(list("profile_music_paths_v1"));
    plain.personalConvoIds = cleanList(list("personal_convo_ids_v1"));
    plain.personalConvoIds.sort();
    *avatarSet = cleanList({prefs.getString(QStringLiteral("my_avatar_path_v1")).value_or(QString()),
                               prefs.getString(QStringLiteral("my_avatar_original_path_v1")).value_or(QString())},
        true);
    *coverSet = cleanList({prefs.getString(QStringLiteral("quorvell_my_cover_image_path")).value_or(QString()),
                              prefs.getString(QStringLiteral("quorvell_my_cover_video_path")).value_or(QString()),
                              prefs.getString(QStringLiteral("my_avatar_video_path_v1")).value_or(QString())},
        true);

    SecureSecrets secrets = SecureSecrets::create(_ctx);
    try {
        SecretBuffer key = co_await secrets.requireExistingCryptoKey();
        plain.cryptoKeyB64 = QString::fromLatin1(b64Encode(key.toByteArray()));
    } catch (...) {
        _ctx.diag().event(QStringLiteral("backup"), QStringLiteral("secret_unreadable"),
            {{QStringLiteral("slot"), QStringLiteral("content_key")},
                {QStringLiteral("reason"), typeNameOf(std::current_exception())}});
        throw BackupStateError(QStringLiteral("secure_storage_unreadable:content_key"));
    }
    co_return plain;
}

void AccountBackupService::_completeSafeBackupTail(SafeBackupPlainV1& plain, bool includeMedia)
{
    plain.cosmetics = _buildCosmeticsBackupMap(includeMedia);
    const Json prefsAll = collectSafeBackupPrefs(exportablePreferences(_host.backupPreferences()));
    if (prefsAll.is_object() && !prefsAll.empty()) {
        plain.prefsAll = prefsAll;
    }
    plain.createdAtMs = _ctx.clock().nowMs();
}

QCoro::Task<SafeBackupPlainV1> AccountBackupService::_collectSafeBackupPlain(bool includeMedia)
{
    QStringList avatarSet;
    QStringList coverSet;
    SafeBackupPlainV1 plain = co_await _collectSafeBackupHead(&avatarSet, &coverSet);
    AppDb* db = _host.backupStore();
    if (db == nullptr) {
        throw BackupStateError(QStringLiteral("state not ready"));
    }
    plain.dbSnapshot = co_await _collectSafeBackupDbSnapshot(*db);
    const std::map<QString, QString> files = co_await _collectFiles(includeMedia, plain.profileGalleryPaths,
        plain.profileBackgroundPaths, plain.profileMusicPaths, avatarSet, coverSet);
    std::vector<std::pair<QString, QString>> fileList;
    for (const auto& entry : files) {
        const QString rel = entry.first;
        const QString full = entry.second;
        QString encoded;
        try {
            if (QFileInfo(full).size() <= kInlineReadMaxBytes) {
                encoded = QString::fromLatin1(b64Encode(readWholeFile(full)));
            } else {
                // Large files are read and encoded off the interface thread.
                std::function<QString()> job = [full]() { return QString::fromLatin1(b64Encode(readWholeFile(full))); };
                encoded = co_await runOnWorker<QString>(std::move(job));
            }
        } catch (...) {
            continue;
        }
        fileList.emplace_back(rel, std::move(encoded));
    }
    _ctx.diag().event(QStringLiteral("backup"), QStringLiteral("files_collected"),
        {{QStringLiteral("media"), includeMedia}, {QStringLiteral("count"), static_cast<qlonglong>(fileList.size())}});
    plain.filesB64 = std::move(fileList);
    _completeSafeBackupTail(plain, includeMedia);
    co_return plain;
}

QCoro::Task<QByteArray> AccountBackupService::_collectSafeBackupText(bool includeMedia)
{
    QStringList avatarSet;
    QStringList coverSet;
    SafeBackupPlainV1 plain = co_await _collectSafeBackupHead(&avatarSet, &coverSet);
    AppDb* db = _host.backupStore();
    if (db == nullptr) {
        throw BackupStateError(QStringLiteral("state not ready"));
    }
    // Shared with the worker jobs below, which outlive this frame if it is
    // destroyed while they run.
    auto text = std::make_shared<SafeBackupPlainText>(plain);

    // One table at a time: its rows are written and released before the
    // next is read.
    text->beginSnapshot();
    for (const QString& table : snapshotTables()) {
        QStringList names;
        names.append(table);
        Json one = co_await db->snapshots().exportTables(names);
        const std::string key = toStd(table);
        auto rows = std::make_shared<Json>(takeTableRows(one, key));
        // Writing a large table's text takes a while: off the interface thread.
        std::function<bool()> write = [text, key, rows]() {
            text->addTable(key, std::move(*rows));
            return true;
        };
        co_await runOnWorker<bool>(std::move(write));
    }
    text->endSnapshot();

    const std::map<QString, QString> files = co_await _collectFiles(includeMedia, plain.profileGalleryPaths,
        plain.profileBackgroundPaths, plain.profileMusicPaths, avatarSet, coverSet);
    text->beginFiles();
    qlonglong written = 0;
    for (const auto& entry : files) {
        const QString rel = entry.first;
        const QString full = entry.second;
        std::function<bool()> job = [text, rel, full]() {
            QFile file(full);
            return file.open(QIODevice::ReadOnly) && text->addFile(rel, file);
        };
        bool ok = false;
        if (QFileInfo(full).size() <= kInlineReadMaxBytes) {
            ok = job();
        } else {
            // Large files are read and encoded off the interface thread.
            ok = co_await runOnWorker<bool>(std::move(job));
        }
        written += ok ? 1 : 0;
    }
    text->endFiles();
    _ctx.diag().event(QStringLiteral("backup"), QStringLiteral("files_collected"),
        {{QStringLiteral("media"), includeMedia}, {QStringLiteral("count"), written}});

    _completeSafeBackupTail(plain, includeMedia);
    co_return text->finish(plain);
}

QCoro::Task<QString> AccountBackupService::createSafeBackupPayload(bool includeMedia, QString password)
{
    QByteArray text = co_await _collectSafeBackupText(includeMedia);
    co_return co_await SafeBackupV1::encryptTextToPayload(password, std::move(text));
}

} // namespace quorvell
