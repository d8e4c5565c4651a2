// The own media lists, the avatar lookups, icon avatars and contacts' local
// avatars, and the cached-record accessors the interface reads.

#include "profiles/avatar_images.h"
#include "profiles/profiles_service.h"

#include "core/async.h"
#include "core/preferences_store.h"
#include "core/runtime_context.h"
#include "storage/app_db.h"
#include "storage/app_db_contacts.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <algorithm>

namespace quorvell {

namespace {

constexpr const char* kMediaListKeys[3]
    = {"profile_gallery_paths_v1", "profile_background_paths_v1", "profile_music_paths_v1"};
constexpr const char* kMediaKinds[3] = {"gallery", "backgrounds", "music"};

void writeMediaFile(const QString& path, const QByteArray& bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        throw std::runtime_error("avatar file write failed");
    }
}

void removeFileIfThere(const std::optional<QString>& path)
{
    if (path && !path->trimmed().isEmpty() && QFile::exists(*path)) {
        QFile::remove(*path);
    }
}

} // namespace

void ProfilesService::_loadProfileMediaLists()
{
    PreferencesStore& prefs = _host.profilesPreferences();
    const QString docs = _host.profilesDocumentsDir();
    bool kindDropped = false;
    for (int i = 0; i < 3; ++i) {
        const QString key = QString::fromLatin1(kMediaListKeys[i]);
        QStringList stored = prefs.getStringList(key).value_or(QStringList());
        // Paths written on another computer or container move onto this
        // documents folder; those that cannot be rebased stay as stored.
        bool rebasedAny = false;
        for (QString& path : stored) {
            if (const auto rebased = _rebaseOwnMediaPath(path, docs); rebased && *rebased != path) {
                path = *rebased;
                rebasedAny = true;
            }
        }
        if (rebasedAny) {
            prefs.setStringList(key, stored);
        }
        const QStringList existing = _cleanupExistingPaths(stored);
        QStringList kept;
        for (const QString& path : existing) {
            if (isSupportedProfileMediaPath(QString::fromLatin1(kMediaKinds[i]), path)) {
                kept << path;
            } else {
                kindDropped = true;
            }
        }
        _profileMediaLists[i] = kept;
    }
    if (kindDropped) {
        _saveProfileMediaLists();
    }
}

void ProfilesService::_saveProfileMediaLists()
{
    PreferencesStore& prefs = _host.profilesPreferences();
    for (int i = 0; i < 3; ++i) {
        prefs.setStringList(QString::fromLatin1(kMediaListKeys[i]), _profileMediaLists[i]);
    }
}

QCoro::Task<std::optional<QString>> ProfilesService::resolvedOwnAvatarPath()
{
    const QString held = _myAvatarPath.value_or(QString()).trimmed();
    if (!held.isEmpty()) {
        co_return held;
    }
    co_return co_await _pairedDeviceOwnAvatarPath();
}

QCoro::Task<std::optional<QString>> ProfilesService::_pairedDeviceOwnAvatarPath()
{
    AppDb* store = _host.profilesStore();
    const QString pid = _ownProfileId();
    if (store == nullptr || pid.isEmpty()) {
        co_return std::nullopt;
    }
    auto alive = _lifetime.token();
    std::optional<DbRow> row;
    try {
        row = co_await store->contacts().profileMetaGet(pid);
    } catch (...) {
        row.reset();
    }
    if (!alive) {
        co_return std::nullopt;
    }
    if (row) {
        if (const auto path = _existingAvatarFilePath(row->optText(QStringLiteral("avatar_path")))) {
            co_return path;
        }
    }
    _refreshProfileMetaSoon(pid);
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> ProfilesService::cachedProfileAvatarPath(QString profileId)
{
    profileId = profileId.trimmed();
    AppDb* store = _host.profilesStore();
    if (profileId.isEmpty() || store == nullptr) {
        co_return std::nullopt;
    }
    if (profileId == _ownProfileId()) {
        co_return co_await resolvedOwnAvatarPath();
    }
    auto alive = _lifetime.token();
    const std::optional<DbRow> contact = co_await store->contacts().contactGet(profileId);
    if (!alive) {
        co_return std::nullopt;
    }
    const std::optional<DbRow> meta = co_await store->contacts().profileMetaGet(profileId);
    if (!alive) {
        co_return std::nullopt;
    }
    co_return _visiblePeerAvatarPath(contact, meta);
}

QCoro::Task<std::optional<QString>> ProfilesService::cachedProfileBio(QString profileId)
{
    profileId = profileId.trimmed();
    AppDb* store = _host.profilesStore();
    if (profileId.isEmpty() || store == nullptr) {
        co_return std::nullopt;
    }
    const std::optional<DbRow> meta = co_await store->contacts().profileMetaGet(profileId);
    const QString bio = meta ? meta->text(QStringLiteral("bio")).trimmed() : QString();
    co_return bio.isEmpty() ? std::nullopt : std::optional<QString>(bio);
}

QCoro::Task<std::optional<QString>> ProfilesService::cachedProfileIdByDeviceId(QString deviceId)
{
    deviceId = deviceId.trimmed();
    AppDb* store = _host.profilesStore();
    if (deviceId.isEmpty() || store == nullptr) {
        co_return std::nullopt;
    }
    const std::optional<QString> cached = co_await store->contacts().deviceProfileCached(deviceId);
    const QString id = cached.value_or(QString()).trimmed();
    co_return id.isEmpty() ? std::nullopt : std::optional<QString>(id);
}

// ---- Icon avatars ----

QByteArray ProfilesService::buildAvatarBytesFromIconAsset(
    const QString& assetPath, uint32_t endArgb, uint32_t startArgb, double iconScale)
{
    QFile asset(assetPath);
    QByteArray bytes;
    if (asset.open(QIODevice::ReadOnly)) {
        bytes = asset.readAll();
    }
    return buildAvatarBytesFromIconBytes(assetPath, endArgb, startArgb, bytes, iconScale);
}

QCoro::Task<void> ProfilesService::setMyAvatarFromIconAsset(
    QString assetPath, uint32_t startArgb, uint32_t endArgb, int gradientIndex, double iconScale)
{
    const QByteArray png = buildAvatarBytesFromIconAsset(assetPath, endArgb, startArgb, iconScale);
    _persistComposedAvatar(gradientIndex, assetPath, png, iconScale);
    co_return;
}

void ProfilesService::_persistComposedAvatar(
    int gradientIndex, const QString& assetPath, const QByteArray& png, double iconScale)
{
    const QDir docs(_host.profilesDocumentsDir());
    docs.mkpath(QStringLiteral("."));
    const QString path = docs.filePath(QStringLiteral("my_avatar_%1.png").arg(_ctx.clock().nowMs() * 1000));
    const std::optional<QString> previousAvatar = _myAvatarPath;
    const std::optional<QString> previousOriginal = _myAvatarOriginalPath;
    writeMediaFile(path, png);
    _myAvatarPath = path;
    _myAvatarOriginalPath.reset();
    PreferencesStore& prefs = _host.profilesPreferences();
    prefs.setString(QString::fromLatin1(kMyAvatarPath), path);
    prefs.remove(QString::fromLatin1(kMyAvatarOriginalPath));
    prefs.setString(QString::fromLatin1(kIconAssetPath), assetPath);
    prefs.setInt(QString::fromLatin1(kGradientIndex), gradientIndex);
    prefs.setDouble(QString::fromLatin1(kIconScale), iconScale);
    if (previousAvatar && *previousAvatar != path) {
        removeFileIfThere(previousAvatar);
    }
    removeFileIfThere(previousOriginal);
    _changed(_ownProfileId());
    _scheduleMyProfileMetaPublish();
}

void ProfilesService::_restoreMyProfileIconAvatarIfNeeded()
{
    PreferencesStore& prefs = _host.profilesPreferences();
    const auto clearBoth = [&] {
        _myAvatarPath.reset();
        _myAvatarOriginalPath.reset();
        prefs.remove(QString::fromLatin1(kMyAvatarPath));
        prefs.remove(QString::fromLatin1(kMyAvatarOriginalPath));
    };
    try {
        if (const auto existing = _existingAvatarFilePath(_myAvatarPath)) {
            _myAvatarPath = existing;
            return;
        }
        const QString asset = prefs.getString(QString::fromLatin1(kIconAssetPath)).value_or(QString()).trimmed();
        if (!asset.isEmpty()) {
            const int index
                = static_cast<int>(std::clamp<int64_t>(prefs.getInt(QString::fromLatin1(kGradientIndex)).value_or(0), 0,
                    static_cast<int64_t>(profileAvatarGradients.size()) - 1));
            const double scale = prefs.getDouble(QString::fromLatin1(kIconScale)).value_or(1.0);
            const ProfileAvatarGradient g = profileAvatarGradients.at(static_cast<size_t>(index));
            try {
                _persistComposedAvatar(
                    index, asset, buildAvatarBytesFromIconAsset(asset, g.endArgb, g.startArgb, scale), scale);
            } catch (...) {
                clearBoth();
            }
            return;
        }
        const QString docs = _host.profilesDocumentsDir();
        const std::optional<QString> rebased = _rebaseOwnMediaPath(_myAvatarPath, docs);
        if (!rebased) {
            clearBoth();
            return;
        }
        _myAvatarPath = rebased;
        prefs.setString(QString::fromLatin1(kMyAvatarPath), *rebased);
        const std::optional<QString> original
            = _rebaseOwnMediaPath(prefs.getString(QString::fromLatin1(kMyAvatarOriginalPath)), docs);
        if (original) {
            _myAvatarOriginalPath = original;
            prefs.setString(QString::fromLatin1(kMyAvatarOriginalPath), *original);
        }
    } catch (...) {
        clearBoth();
    }
}

// ---- Contacts' local avatars ----

QCoro::Task<void> ProfilesService::setContactAvatarFromImageBytes(QByteArray bytes, QString profileId)
{
    AppDb* store = _host.profilesStore();
    if (store == nullptr) {
        co_return;
    }
    const QByteArray png = prepareContactAvatarPng(bytes);
    const QDir folder(QDir(_host.profilesDocumentsDir()).filePath(QStringLiteral("contact_avatars")));
    folder.mkpath(QStringLiteral("."));
    const QString path = folder.filePath(sanitizedProfileFileStem(profileId) + QStringLiteral(".png"));
    writeMediaFile(path, png);
    auto alive = _lifetime.token();
    co_await store->contacts().contactSetAvatarPath(path, profileId);
    if (alive) {
        _changed(profileId);
    }
}

QCoro::Task<void> ProfilesService::removeContactAvatar(QString profileId)
{
    AppDb* store = _host.profilesStore();
    if (store == nullptr) {
        co_return;
    }
    auto alive = _lifetime.token();
    const std::optional<DbRow> contact = co_await store->contacts().contactGet(profileId);
    if (!alive) {
        co_return;
    }
    const std::optional<QString> old = contact ? contact->optText(QStringLiteral("avatar_path")) : std::nullopt;
    co_await store->contacts().contactSetAvatarPath(std::nullopt, profileId);
    if (!alive) {
        co_return;
    }
    removeFileIfThere(old);
    _changed(profileId);
}

} // namespace quorvell
