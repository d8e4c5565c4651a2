// The own profile record on the key server: edits queue one publish at a
// time, each attempt signed anew, and what other own devices published is
// adopted only when nothing edited here waits.

#include "profiles/avatar_images.h"
#include "profiles/profiles_service.h"

#include "core/async.h"
#include "core/base64.h"
#include "core/diag_log.h"
#include "core/preferences_store.h"
#include "core/runtime_context.h"
#include "core/worker_run.h"
#include "storage/app_db.h"
#include "storage/app_db_contacts.h"

#include <QFile>

namespace quorvell {

namespace {

std::optional<QString> trimmedMetaString(const std::optional<DbRow>& row, const char* key)
{
    if (!row) {
        return std::nullopt;
    }
    const QString v = row->text(QString::fromLatin1(key)).trimmed();
    return v.isEmpty() ? std::nullopt : std::optional<QString>(v);
}

// Outside the coroutine bodies: GCC 12 mishandles some temporaries there.
QString b64Text(const QByteArray& bytes)
{
    return QString::fromLatin1(b64Encode(bytes));
}

// The publish picture on a worker; a failure is no picture.
QCoro::Task<std::optional<QByteArray>> encodeOnWorker(QByteArray source, int64_t limit)
{
    return runOnWorker<std::optional<QByteArray>>([source, limit]() -> std::optional<QByteArray> {
        try {
            return _encodeProfileMetaAvatarPngInternal(source, limit);
        } catch (...) {
            return std::nullopt;
        }
    });
}

std::optional<QByteArray> readWholeFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    return file.readAll();
}

} // namespace

void ProfilesService::_scheduleMyProfileMetaPublish()
{
    _ownMetaLastEditAtMs = _ctx.clock().nowMs();
    _markOwnProfileMetaEdited();
    _ownMetaPublishRequested = true;
    if (!_ownMetaPublishDraining) {
        detach(_drainMyProfileMetaPublishQueue(), &_ctx.diag(), "meta_publish_drain");
    }
}

void ProfilesService::_markOwnProfileMetaEdited()
{
    ++_ownMetaEditRevision;
    _host.profilesPreferences().setBool(QString::fromLatin1(kUnpublishedMark), true);
}

QCoro::Task<void> ProfilesService::_drainMyProfileMetaPublishQueue()
{
    if (_ownMetaPublishDraining) {
        co_return;
    }
    _ownMetaPublishDraining = true;
    auto alive = _lifetime.token();
    try {
        for (;;) {
            _ownMetaPublishRequested = false;
            const bool ok = co_await _publishMyProfileMetaBestEffort();
            if (!alive) {
                co_return;
            }
            if (ok) {
                _ownMetaLastQueuedPublishOkAtMs = _ctx.clock().nowMs();
            }
            if (!_ownMetaPublishRequested) {
                break;
            }
        }
    } catch (...) {
        if (alive) {
            _ownMetaPublishDraining = false;
        }
        throw;
    }
    _ownMetaPublishDraining = false;
}

QCoro::Task<bool> ProfilesService::_publishMyProfileMetaBestEffort()
{
    const int64_t revision = _ownMetaEditRevision;
    ++_ownMetaPublishAttempts;
    ++_ownMetaPublishesInFlight;
    auto alive = _lifetime.token();
    bool ok = false;
    try {
        ok = co_await _publishMyProfileMetaOnce();
    } catch (...) {
        if (alive) {
            --_ownMetaPublishesInFlight;
        }
        throw;
    }
    if (!alive) {
        co_return ok;
    }
    if (ok) {
        _markOwnProfileMetaPublished(revision);
    }
    --_ownMetaPublishesInFlight;
    co_return ok;
}

void ProfilesService::_markOwnProfileMetaPublished(int64_t revision)
{
    _ownMetaPublishedRevision = std::max(_ownMetaPublishedRevision, revision);
    if (_ownMetaPublishedRevision == _ownMetaEditRevision) {
        _host.profilesPreferences().remove(QString::fromLatin1(kUnpublishedMark));
    }
}

void ProfilesService::_loadOwnProfileMetaUnpublishedMark()
{
    const bool mark = _host.profilesPreferences().getBool(QString::fromLatin1(kUnpublishedMark)).value_or(false);
    if (mark && _ownMetaEditRevision == _ownMetaPublishedRevision) {
        _ownMetaEditRevision = _ownMetaPublishedRevision + 1;
    }
}

bool ProfilesService::_shouldPublishLastSeenPresence() const
{
    return audienceOf(_privacyAudience, QStringLiteral("last_seen")) != u"nobody";
}

int64_t ProfilesService::lastMetaPublishAtMs()
{
    return _host.profilesPreferences().getInt(QString::fromLatin1(kLastMetaPublishAt)).value_or(0);
}

QCoro::Task<bool> ProfilesService::_publishMyProfileMetaOnce()
{
    KeysClient* keys = _host.profilesKeysClient();
    const QString profileId = _ownProfileId();
    const QString deviceId = _ownDeviceId();
    if (keys == nullptr || profileId.isEmpty() || deviceId.isEmpty() || _host.profilesTransportBlocked()) {
        co_return false;
    }
    auto alive = _lifetime.token();
    ProfileMetaFields fields;
    fields.profileId = profileId;
    fields.deviceId = deviceId;
    fields.nickname = _myNickname.trimmed();
    fields.bio = _sanitizeProfileBio(_myBio);
    fields.frameId = myFrameId();
    fields.coverId = myCoverId();
    fields.emojiStatus = myEmojiStatus();
    fields.privacyAudienceJson = _encodePrivacyAudienceMap(_privacyAudience);
    fields.searchableByNickname = _discoverableByNickname;

    // Values another own device published stay alive on a device that never
    // set its own.
    std::optional<DbRow> ownRow;
    if (AppDb* store = _host.profilesStore()) {
        try {
            ownRow = co_await store->contacts().profileMetaGet(profileId);
        } catch (...) {
            ownRow.reset();
        }
        if (!alive) {
            co_return false;
        }
    }
    if (ownRow) {
        if (!_myFrameId) {
            fields.frameId = trimmedMetaString(ownRow, "frame_id");
        }
        if (!_myCoverId) {
            fields.coverId = trimmedMetaString(ownRow, "cover_id");
        }
        if (!_myEmojiStatus) {
            fields.emojiStatus = trimmedMetaString(ownRow, "emoji_status");
        }
        const std::optional<QString> audience = trimmedMetaString(ownRow, "privacy_audience_json");
        if (!_privacyAudienceChosenHere && audience) {
            fields.privacyAudienceJson = ownRow->text(QStringLiteral("privacy_audience_json"));
        }
    }

    // The picture: the full-size source first, then the current avatar.
    QString mainPicture;
    QByteArray mainSource;
    QStringList candidates;
    if (const auto original = _existingAvatarFilePath(_myAvatarOriginalPath)) {
        candidates << *original;
    }
    if (const auto avatar = _existingAvatarFilePath(_myAvatarPath); avatar && !candidates.contains(*avatar)) {
        candidates << *avatar;
    }
    for (const QString& path : candidates) {
        const std::optional<QByteArray> raw = readWholeFile(path);
        if (!raw || raw->isEmpty()) {
            continue;
        }
        const std::optional<QByteArray> bytes = co_await _decodableImageBytes(*raw);
        if (!alive) {
            co_return false;
        }
        QCoro::Task<std::optional<QByteArray>> job = encodeOnWorker(*bytes, kMaxAvatarPngBytes);
        const std::optional<QByteArray> png = co_await std::move(job);
        if (!alive) {
            co_return false;
        }
        if (png && !png->isEmpty()) {
            mainPicture = b64Text(*png);
            mainSource = *bytes;
            break;
        }
    }

    try {
        const std::optional<QString> secret = co_await _host.profilesProfileSecretB64();
        if (!alive) {
            co_return false;
        }
        if (!secret || secret->isEmpty()) {
            co_return false;
        }
        QStringList ladder{mainPicture};
        if (!mainPicture.isEmpty()) {
            QCoro::Task<std::optional<QByteArray>> job = encodeOnWorker(mainSource, kMaxAvatarPngBytesLegacy);
            const std::optional<QByteArray> legacy = co_await std::move(job);
            if (!alive) {
                co_return false;
            }
            if (legacy && !legacy->isEmpty()) {
                const QString legacyText = b64Text(*legacy);
                ladder.push_back(legacyText);
            }
            ladder.push_back(QString());
        }
        if (myCoverId() == QStringLiteral("custom") && myCoverImagePath()) {
            const std::optional<QByteArray> cover = readWholeFile(*myCoverImagePath());
            if (cover && !cover->isEmpty()) {
                fields.coverPngB64 = b64Text(*cover);
            }
        }
        // The revision only grows on this device and follows the server's
        // clock, so the account's devices order their records alike.
        PreferencesStore& prefs = _host.profilesPreferences();
        const int64_t lastRev = prefs.getInt(QString::fromLatin1(kLastMetaRev)).value_or(0);
        const int64_t cachedRev = co_await _heldMetaRev(profileId);
        if (!alive) {
            co_return false;
        }
        fields.metaRev = std::max({_host.profilesServerNowMs(), lastRev + 1, cachedRev + 1});
        prefs.setInt(QString::fromLatin1(kLastMetaRev), fields.metaRev);

        QStringList tried;
        for (const QString& picture : ladder) {
            if (tried.contains(picture)) {
                continue;
            }
            tried << picture;
            fields.avatarPngB64 = picture;
            const QByteArray setText = profileMetaSetMessage(fields);
            const QByteArray recordText = profileMetaRecordMessage(fields);
            const std::optional<QString> setSig = co_await _host.profilesSignB64(setText);
            if (!alive) {
                co_return false;
            }
            const std::optional<QString> recordSig = co_await _host.profilesSignB64(recordText);
            if (!alive) {
                co_return false;
            }
            if (!setSig || !recordSig) {
                co_return false;
            }
            ProfileMetaUpdate update;
            update.profileId = profileId;
            update.profileSecretB64 = *secret;
            update.deviceId = deviceId;
            update.nickname = fields.nickname.isEmpty() ? std::nullopt : std::optional<QString>(fields.nickname);
            update.avatarPngB64 = picture.isEmpty() ? std::nullopt : std::optional<QString>(picture);
            update.bio = fields.bio.isEmpty() ? std::nullopt : std::optional<QString>(fields.bio);
            update.privacyAudienceJson = fields.privacyAudienceJson;
            update.searchableByNickname = fields.searchableByNickname;
            update.signatureB64 = *setSig;
            update.frameId = fields.frameId;
            update.coverId = fields.coverId;
            update.coverPngB64 = fields.coverPngB64;
            update.emojiStatus = fields.emojiStatus;
            update.metaRev = fields.metaRev;
            update.metaSignatureB64 = *recordSig;
            KeysClient* client = _host.profilesKeysClient();
            if (client == nullptr) {
                co_return false;
            }
            bool accepted = false;
            try {
                accepted = co_await client->setProfileMeta(update);
            } catch (const std::exception& e) {
                if (alive) {
                    _ctx.diag().event(QStringLiteral("meta"), QStringLiteral("publish_refused"),
                        {{QStringLiteral("err"), QString::fromUtf8(e.what()).left(80)}});
                }
            }
            if (!alive) {
                co_return false;
            }
            if (accepted) {
                const int64_t now = _ctx.clock().nowMs();
                _metaPublishOkAtMs = now;
                if (_shouldPublishLastSeenPresence()) {
                    _lastPresencePublishAtMs = now;
                }
                prefs.setInt(QString::fromLatin1(kLastMetaPublishAt), now);
                co_return true;
            }
        }
    } catch (...) {
        co_return false;
    }
    co_return false;
}

QCoro::Task<void> ProfilesService::_refreshAndAdoptMyPublishedProfileMeta(QString profileId)
{
    const int64_t editRevision = _ownMetaEditRevision;
    const int64_t attempts = _ownMetaPublishAttempts;
    auto alive = _lifetime.token();
    const _ProfileMetaRefreshResult result = co_await _refreshProfileMetaInternal(profileId);
    if (!alive) {
        co_return;
    }
    if (result.ok && editRevision == _ownMetaEditRevision && attempts == _ownMetaPublishAttempts) {
        co_await _adoptMyPublishedProfileMeta();
    }
}

QCoro::Task<void> ProfilesService::_adoptMyPublishedProfileMeta()
{
    AppDb* store = _host.profilesStore();
    const QString profileId = _ownProfileId();
    // A local edit always wins.
    if (store == nullptr || profileId.isEmpty() || _ownMetaPublishRequested || _ownMetaPublishDraining
        || _ownMetaPublishesInFlight != 0 || _ownMetaEditRevision != _ownMetaPublishedRevision) {
        co_return;
    }
    auto alive = _lifetime.token();
    std::optional<DbRow> row;
    try {
        row = co_await store->contacts().profileMetaGet(profileId);
    } catch (...) {
        co_return;
    }
    if (!alive || !row || _ownMetaEditRevision != _ownMetaPublishedRevision || _ownMetaPublishDraining) {
        co_return;
    }
    bool changed = false;
    auto adoptOptional = [&](std::optional<QString>& held, const char* column, const char* key) {
        const std::optional<QString> published = trimmedMetaString(row, column);
        const std::optional<QString> current = held && !held->isEmpty() ? held : std::nullopt;
        if (published != current) {
            held = published;
            _setPref(key, published);
            changed = true;
        }
    };
    adoptOptional(_myFrameId, "frame_id", kMyFrameId);
    adoptOptional(_myCoverId, "cover_id", kMyCoverId);
    adoptOptional(_myEmojiStatus, "emoji_status", kMyEmojiStatus);
    const QString nick = row->text(QStringLiteral("nickname")).trimmed();
    if (!nick.isEmpty() && nick != _myNickname.trimmed()) {
        _myNickname = nick;
        _host.profilesPreferences().setString(QString::fromLatin1(kMyNickname), nick);
        changed = true;
    }
    const QString bio = _sanitizeProfileBio(row->text(QStringLiteral("bio")));
    if (!bio.isEmpty() && bio != _sanitizeProfileBio(_myBio)) {
        _myBio = bio;
        _host.profilesPreferences().setString(QString::fromLatin1(kMyBio), bio);
        changed = true;
    }
    const QString audienceText = row->text(QStringLiteral("privacy_audience_json"));
    if (!audienceText.trimmed().isEmpty()) {
        const PrivacyAudienceMap published = _parsePrivacyAudienceMap(audienceText, ownPrivacyAudienceDefaults());
        if (!_privacyAudienceMapsEqual(published, _privacyAudience)) {
            _privacyAudience = published;
            _privacyAudienceChosenHere = true;
            _host.profilesPreferences().setString(
                QString::fromLatin1(kAudienceMap), _encodePrivacyAudienceMap(published));
            changed = true;
        }
    }
    if (changed) {
        _changed(profileId);
    }
}

} // namespace quorvell

namespace quorvell {

QCoro::Task<void> ProfilesService::refreshMyProfileMetaNow()
{
    const QString pid = _ownProfileId();
    if (pid.isEmpty() || _host.profilesTransportBlocked()) {
        co_return;
    }
    co_await _refreshAndAdoptMyPublishedProfileMeta(pid);
}

QCoro::Task<void> ProfilesService::refreshOwnProfileMetaFromServer()
{
    const QString pid = _ownProfileId();
    const int64_t now = _ctx.clock().nowMs();
    if (_ownMetaPullInFlight || _host.profilesTransportBlocked() || _ownMetaPublishDraining || _ownMetaPublishRequested
        || _ownMetaLastQueuedPublishOkAtMs < _ownMetaLastEditAtMs || _host.profilesKeysClient() == nullptr
        || pid.isEmpty() || pid.startsWith(QLatin1String("LOCAL-")) || now - _ownMetaPullAtMs <= 299'999) {
        co_return;
    }
    _ownMetaPullInFlight = true;
    _ownMetaPullAtMs = now;
    auto alive = _lifetime.token();
    try {
        const std::optional<RequestSignature> signature = co_await _signedRead(
            +[](const QString& device, const QString& profile, int64_t ts, const QString& nonce) {
                return keysProfileMetaGetMessage(device, profile, ts, nonce);
            },
            pid);
        KeysClient* keys = alive ? _host.profilesKeysClient() : nullptr;
        if (keys != nullptr) {
            const ProfileMeta meta = co_await keys->getProfileMeta(pid, signature);
            if (alive && meta.exists && !_ownMetaPublishDraining && !_ownMetaPublishRequested
                && _ownMetaLastQueuedPublishOkAtMs >= _ownMetaLastEditAtMs) {
                const QString nick = meta.nickname.value_or(QString()).trimmed();
                const QString bio = _sanitizeProfileBio(meta.bio.value_or(QString()));
                const bool nickChanged = !nick.isEmpty() && nick != _myNickname;
                const bool bioChanged = !bio.isEmpty() && bio != _myBio;
                if (nickChanged) {
                    _myNickname = nick;
                    _host.profilesPreferences().setString(QString::fromLatin1(kMyNickname), nick);
                }
                if (bioChanged) {
                    _myBio = bio;
                    _host.profilesPreferences().setString(QString::fromLatin1(kMyBio), bio);
                }
                if (nickChanged || bioChanged) {
                    _ctx.diag().event(QStringLiteral("selfsync"), QStringLiteral("own_meta_pulled"),
                        {{QStringLiteral("nick_changed"), nickChanged}, {QStringLiteral("bio_changed"), bioChanged}});
                    _changed(pid);
                }
            }
        }
    } catch (...) {
    }
    if (alive) {
        _ownMetaPullInFlight = false;
    }
}

} // namespace quorvell
