// The own profile's values and avatar; every change of a published value
// ends with a publish scheduled.

#include "profiles/avatar_images.h"
#include "profiles/profiles_service.h"

#include "core/preferences_store.h"
#include "core/runtime_context.h"
#include "core/worker_run.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

namespace quorvell {

namespace {

void writeFileFlushed(const QString& path, const QByteArray& bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        throw std::runtime_error("profile file write failed");
    }
}

void removeIfExists(const std::optional<QString>& path)
{
    if (path && !path->trimmed().isEmpty() && QFile::exists(*path)) {
        QFile::remove(*path);
    }
}

QCoro::Task<QByteArray> preparePngOnWorker(QByteArray bytes)
{
    return runOnWorker<QByteArray>([bytes] { return _prepareMyAvatarPngOnWorker(bytes); });
}

} // namespace

std::optional<QString> ProfilesService::myEmojiStatus() const
{
    return _myEmojiStatus && !_myEmojiStatus->isEmpty() ? _myEmojiStatus : std::nullopt;
}

std::optional<QString> ProfilesService::myCoverImagePath() const
{
    return _myCoverImagePath && !_myCoverImagePath->isEmpty() ? _myCoverImagePath : std::nullopt;
}

QCoro::Task<void> ProfilesService::setMyNickname(QString nickname)
{
    _myNickname = normalizeProfileNickname(nickname);
    _host.profilesPreferences().setString(QString::fromLatin1(kMyNickname), _myNickname);
    _changed(_ownProfileId());
    _scheduleMyProfileMetaPublish();
    co_return;
}

QCoro::Task<void> ProfilesService::setMyBio(QString bio)
{
    _myBio = _sanitizeProfileBio(bio);
    _host.profilesPreferences().setString(QString::fromLatin1(kMyBio), _myBio);
    _changed(_ownProfileId());
    _scheduleMyProfileMetaPublish();
    co_return;
}

QCoro::Task<void> ProfilesService::setMyEmojiStatus(QString status)
{
    const QString trimmed = status.trimmed();
    const std::optional<QString> next = trimmed.isEmpty() ? std::nullopt : std::optional<QString>(trimmed);
    if (next == myEmojiStatus()) {
        co_return;
    }
    _myEmojiStatus = next;
    _setPref(kMyEmojiStatus, next);
    _changed(_ownProfileId());
    _scheduleMyProfileMetaPublish();
}

QCoro::Task<void> ProfilesService::setMyFrame(std::optional<QString> frameId)
{
    const std::optional<QString> next = _normalizeCosmeticId(frameId);
    if (next == _myFrameId) {
        co_return;
    }
    _myFrameId = next;
    _setPref(kMyFrameId, next);
    _changed(_ownProfileId());
    _scheduleMyProfileMetaPublish();
}

QCoro::Task<void> ProfilesService::setMyCover(std::optional<QString> coverId)
{
    const std::optional<QString> next = _normalizeCosmeticId(coverId);
    if (next == _myCoverId && !myCoverImagePath()) {
        co_return;
    }
    _myCoverId = next;
    _myCoverImagePath.reset();
    _myCoverVideoPath.reset();
    _setPref(kMyCoverId, next);
    _setPref(kMyCoverImagePath, std::nullopt);
    _setPref(kMyCoverVideoPath, std::nullopt);
    _changed(_ownProfileId());
    _scheduleMyProfileMetaPublish();
}

QCoro::Task<void> ProfilesService::setMyAvatarFromImageBytes(QByteArray bytes)
{
    auto alive = _lifetime.token();
    // A named task: GCC 12 destroys a lambda temporary of a co_await
    // expression twice.
    const QByteArray readable = co_await _decodableImageBytes(bytes);
    if (!alive) {
        co_return;
    }
    QCoro::Task<QByteArray> job = preparePngOnWorker(readable);
    const QByteArray png = co_await std::move(job);
    if (!alive) {
        co_return;
    }
    const QDir docs(_host.profilesDocumentsDir());
    docs.mkpath(QStringLiteral("."));
    const int64_t stamp = _ctx.clock().nowMs() * 1000;
    const QString avatarPath = docs.filePath(QStringLiteral("my_avatar_%1.png").arg(stamp));
    const QString originalPath = docs.filePath(QStringLiteral("my_avatar_original_%1.img").arg(stamp + 1));
    const std::optional<QString> previousAvatar = _myAvatarPath;
    const std::optional<QString> previousOriginal = _myAvatarOriginalPath;
    writeFileFlushed(originalPath, bytes);
    writeFileFlushed(avatarPath, png);
    _myAvatarPath = avatarPath;
    _myAvatarOriginalPath = originalPath;
    _myAvatarVideoPath.reset();
    PreferencesStore& prefs = _host.profilesPreferences();
    prefs.setString(QString::fromLatin1(kMyAvatarPath), avatarPath);
    prefs.setString(QString::fromLatin1(kMyAvatarOriginalPath), originalPath);
    for (const char* key : {kMyAvatarVideoPath, kIconAssetPath, kGradientIndex, kIconScale}) {
        prefs.remove(QString::fromLatin1(key));
    }
    if (previousAvatar && *previousAvatar != avatarPath) {
        removeIfExists(previousAvatar);
    }
    if (previousOriginal && *previousOriginal != originalPath && previousOriginal != previousAvatar) {
        removeIfExists(previousOriginal);
    }
    _changed(_ownProfileId());
    _scheduleMyProfileMetaPublish();
}

QCoro::Task<QByteArray> ProfilesService::_decodableImageBytes(QByteArray bytes)
{
    if (!looksLikeHeif(bytes)) {
        co_return bytes;
    }
    const std::optional<QByteArray> converted = co_await _host.profilesTranscodeHeif(bytes);
    co_return converted.value_or(bytes);
}

QCoro::Task<void> ProfilesService::removeMyAvatar()
{
    const std::optional<QString> avatar = _myAvatarPath;
    const std::optional<QString> original = _myAvatarOriginalPath;
    const std::optional<QString> video = _myAvatarVideoPath;
    _myAvatarPath.reset();
    _myAvatarOriginalPath.reset();
    _myAvatarVideoPath.reset();
    PreferencesStore& prefs = _host.profilesPreferences();
    for (const char* key :
        {kMyAvatarPath, kMyAvatarOriginalPath, kMyAvatarVideoPath, kIconAssetPath, kGradientIndex, kIconScale}) {
        prefs.remove(QString::fromLatin1(key));
    }
    removeIfExists(video);
    removeIfExists(avatar);
    if (original != avatar) {
        removeIfExists(original);
    }
    _changed(_ownProfileId());
    _scheduleMyProfileMetaPublish();
    co_return;
}

} // namespace quorvell
