// Other profiles' records: one refresh routine, the cache row with its
// picture files, and the paced pass of the watchdog.

#include "profiles/profiles_service.h"

#include "core/async.h"
#include "core/base64.h"
#include "core/diag_log.h"
#include "core/preferences_store.h"
#include "core/runtime_context.h"
#include "storage/app_db.h"
#include "storage/app_db_contacts.h"
#include "storage/app_db_conversations.h"
#include "storage/app_db_kv.h"
#include "storage/app_db_requests.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSet>

#include <algorithm>

namespace quorvell {

namespace {

QString columnText(const std::optional<DbRow>& row, const char* key)
{
    return row ? row->text(QString::fromLatin1(key)).trimmed() : QString();
}

std::optional<QString> nonEmptyOpt(const QString& v)
{
    return v.isEmpty() ? std::nullopt : std::optional<QString>(v);
}

void writeFlushed(const QString& path, const QByteArray& bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        throw std::runtime_error("cache file write failed");
    }
}

bool isRosterId(const QString& id)
{
    return !id.isEmpty() && !id.startsWith(QLatin1String("group:")) && !id.startsWith(QLatin1String("dev:"));
}

} // namespace

QString ProfilesService::_cacheProfileMetaAvatar(const QByteArray& png, const QString& profileId)
{
    const QDir folder(QDir(_host.profilesDocumentsDir()).filePath(QStringLiteral("profile_avatars")));
    folder.mkpath(QStringLiteral("."));
    const QString path = folder.filePath(profileAvatarCacheFileName(profileId, png));
    if (!QFileInfo::exists(path)) {
        writeFlushed(path, png);
    }
    _pruneCachedProfileMetaAvatars(profileId, path);
    return path;
}

void ProfilesService::_pruneCachedProfileMetaAvatars(const QString& profileId, const std::optional<QString>& keepPath)
{
    const QDir folder(QDir(_host.profilesDocumentsDir()).filePath(QStringLiteral("profile_avatars")));
    if (!folder.exists()) {
        return;
    }
    const QString prefix = sanitizedProfileFileStem(profileId) + QLatin1Char('_');
    const QFileInfoList files = folder.entryInfoList(QDir::Files | QDir::NoSymLinks);
    for (const QFileInfo& info : files) {
        if (!info.fileName().startsWith(prefix)) {
            continue;
        }
        if (keepPath && QFileInfo(*keepPath).absoluteFilePath() == info.absoluteFilePath()) {
            continue;
        }
        QFile::remove(info.absoluteFilePath());
    }
}

QCoro::Task<std::optional<QByteArray>> ProfilesService::_signerKeyFor(QString profileId, QString deviceId)
{
    AppDb* store = _host.profilesStore();
    if (store == nullptr || deviceId.trimmed().isEmpty()) {
        co_return std::nullopt;
    }
    std::optional<QString> key;
    try {
        key = co_await store->contacts().contactDeviceIdentityKey(deviceId.trimmed());
    } catch (...) {
        key.reset();
    }
    Q_UNUSED(profileId);
    if (!key) {
        co_return std::nullopt;
    }
    co_return b64Decode(key->toLatin1());
}

QCoro::Task<int64_t> ProfilesService::_heldMetaRev(QString profileId)
{
    AppDb* store = _host.profilesStore();
    if (store == nullptr) {
        co_return 0;
    }
    const QString key = QString::fromLatin1(kMetaRevKvPrefix) + profileId;
    const std::optional<QString> held = co_await store->kv().localKvGet(key);
    co_return held ? held->toLongLong() : 0;
}

QCoro::Task<_ProfileMetaRefreshResult> ProfilesService::_refreshProfileMetaInternal(QString profileId)
{
    profileId = profileId.trimmed();
    KeysClient* keys = _host.profilesKeysClient();
    AppDb* store = _host.profilesStore();
    if (keys == nullptr || store == nullptr || _host.profilesTransportBlocked() || profileId.isEmpty()) {
        co_return _ProfileMetaRefreshResult{};
    }
    auto alive = _lifetime.token();
    try {
        const std::optional<RequestSignature> signature = co_await _signedRead(
            +[](const QString& device, const QString& profile, int64_t ts, const QString& nonce) {
                return keysProfileMetaGetMessage(device, profile, ts, nonce);
            },
            profileId);
        if (!alive || _host.profilesKeysClient() == nullptr) {
            co_return _ProfileMetaRefreshResult{};
        }
        const ProfileMeta meta = co_await _host.profilesKeysClient()->getProfileMeta(profileId, signature);
        if (!alive) {
            co_return _ProfileMetaRefreshResult{};
        }
        if (!meta.exists) {
            co_return _ProfileMetaRefreshResult{};
        }
        const std::optional<DbRow> row = co_await store->contacts().profileMetaGet(profileId);
        if (!alive) {
            co_return _ProfileMetaRefreshResult{};
        }

        // A record older than the one held, or one whose signature fails
        // the publisher's known key, is not taken: the key server cannot
        // alter a field or hand out an older record unnoticed.
        ProfileMetaFields published;
        published.profileId = profileId;
        published.deviceId = meta.publisherDeviceId.value_or(QString());
        published.metaRev = meta.metaRev;
        published.nickname = meta.nickname.value_or(QString()).trimmed();
        published.avatarPngB64 = meta.avatarPngB64.value_or(QString());
        published.bio = _sanitizeProfileBio(meta.bio.value_or(QString()));
        published.privacyAudienceJson = meta.privacyAudienceJson.value_or(QString());
        published.searchableByNickname = meta.searchableByNickname;
        published.frameId = meta.frameId;
        published.coverId = meta.coverId;
        published.coverPngB64 = meta.coverPngB64;
        published.emojiStatus = meta.emojiStatus;
        // The text is the publisher's, byte for byte.
        published.nickname = meta.nickname.value_or(QString());
        published.bio = meta.bio.value_or(QString());
        const int64_t cachedRev = co_await _heldMetaRev(profileId);
        if (!alive) {
            co_return _ProfileMetaRefreshResult{};
        }
        std::optional<QByteArray> signerKey;
        if (meta.metaRev > 0) {
            signerKey = co_await _signerKeyFor(profileId, published.deviceId);
            if (!alive) {
                co_return _ProfileMetaRefreshResult{};
            }
        }
        const ProfileMetaRecordVerdict verdict
            = judgeProfileMetaRecord(published, meta.metaSignatureB64, cachedRev, signerKey);
        if (verdict != ProfileMetaRecordVerdict::accept) {
            _ctx.diag().event(QStringLiteral("meta"), QStringLiteral("record_refused"),
                {{QStringLiteral("pid"), DiagLog::pfx(profileId)},
                    {QStringLiteral("why"),
                        verdict == ProfileMetaRecordVerdict::refuseOlder ? QStringLiteral("older")
                                                                         : QStringLiteral("signature")}});
            co_return _ProfileMetaRefreshResult{};
        }

        const std::optional<QString> n = nonEmptyOpt(meta.nickname.value_or(QString()).trimmed());
        const std::optional<QString> b = nonEmptyOpt(_sanitizeProfileBio(meta.bio.value_or(QString())));
        std::optional<QString> a;
        if (meta.privacyAudienceJson && !meta.privacyAudienceJson->trimmed().isEmpty()) {
            a = _encodePrivacyAudienceMap(
                _parsePrivacyAudienceMap(meta.privacyAudienceJson, peerPrivacyAudienceDefaults()));
        }
        QString f = _normalizeCosmeticId(meta.frameId).value_or(QString());
        QString c = _normalizeCosmeticId(meta.coverId).value_or(QString());
        QString e = meta.emojiStatus.value_or(QString()).trimmed();
        const int64_t l = row ? row->integer(QStringLiteral("updated_at_ms"), 0) : 0;
        const int64_t s = row ? row->integer(QStringLiteral("last_seen_at_ms"), 0) : 0;
        const std::optional<QString> p = nonEmptyOpt(columnText(row, "avatar_path"));
        const int64_t u = meta.updatedAtMs;
        const bool newer = l < u;
        if (!newer) {
            if (f.isEmpty()) {
                f = columnText(row, "frame_id");
            }
            if (c.isEmpty()) {
                c = columnText(row, "cover_id");
            }
            if (e.isEmpty()) {
                e = columnText(row, "emoji_status");
            }
        }

        std::optional<QString> v = p;
        const QString t = meta.avatarPngB64.value_or(QString()).trimmed();
        if (!t.isEmpty()) {
            if (const std::optional<QByteArray> bytes = b64Decode(t.toLatin1())) {
                try {
                    if (l != u || !p || !QFileInfo::exists(*p)) {
                        v = _cacheProfileMetaAvatar(*bytes, profileId);
                    }
                } catch (...) {
                    v = p;
                }
            }
        } else if (!p) {
            v.reset();
        } else if (newer) {
            _pruneCachedProfileMetaAvatars(profileId, std::nullopt);
            v.reset();
        }

        QString h = columnText(row, "cover_path");
        const QString coverText = meta.coverPngB64.value_or(QString()).trimmed();
        if (c == u"custom" && !coverText.isEmpty()) {
            try {
                const std::optional<QByteArray> bytes = b64Decode(coverText.toLatin1());
                if (bytes && !bytes->isEmpty() && !(l == u && !h.isEmpty() && QFileInfo::exists(h))) {
                    const QString path
                        = QDir(_host.profilesDocumentsDir()).filePath(profileCoverCacheFileName(profileId, u));
                    writeFlushed(path, *bytes);
                    if (!h.isEmpty() && QFileInfo(h).absoluteFilePath() != QFileInfo(path).absoluteFilePath()) {
                        QFile::remove(h);
                    }
                    h = path;
                }
            } catch (...) {
            }
        } else if (newer && c != u"custom" && !h.isEmpty()) {
            QFile::remove(h);
            h.clear();
        }

        const bool rowChanged = !row || nonEmptyOpt(columnText(row, "nickname")) != n
            || nonEmptyOpt(columnText(row, "bio")) != b
            || nonEmptyOpt(row->text(QStringLiteral("privacy_audience_json"))) != a || columnText(row, "frame_id") != f
            || columnText(row, "cover_id") != c || columnText(row, "cover_path") != h
            || columnText(row, "emoji_status") != e || v != p || l != u;
        const bool seenNewer = meta.lastActiveAtMs >= 1 && meta.lastActiveAtMs > s;
        if (rowChanged) {
            ProfileMetaRecord record;
            record.profileId = profileId;
            record.nickname = n;
            record.avatarPath = v;
            record.bio = b;
            record.privacyAudienceJson = a;
            record.frameId = f;
            record.coverId = c;
            record.coverPath = h;
            record.emojiStatus = e;
            record.updatedAtMs = u;
            co_await store->contacts().profileMetaUpsert(record);
            if (!alive) {
                co_return _ProfileMetaRefreshResult{};
            }
        }
        if (meta.metaRev > cachedRev) {
            const QString revKey = QString::fromLatin1(kMetaRevKvPrefix) + profileId;
            const QString revText = QString::number(meta.metaRev);
            co_await store->kv().localKvSet(revKey, revText);
            if (!alive) {
                co_return _ProfileMetaRefreshResult{};
            }
        }
        if (seenNewer) {
            co_await store->contacts().profileMetaUpdateLastSeen(profileId, meta.lastActiveAtMs);
            if (!alive) {
                co_return _ProfileMetaRefreshResult{};
            }
        }
        _host.profilesPreferences().setInt(QString::fromLatin1(kLastMetaRefreshAt), _ctx.clock().nowMs());
        if (rowChanged || seenNewer) {
            _changed(profileId);
        }
        co_return _ProfileMetaRefreshResult{true, n.has_value(), !t.isEmpty()};
    } catch (const std::exception& e) {
        if (alive) {
            _ctx.diag().event(QStringLiteral("meta"), QStringLiteral("refresh_failed"),
                {{QStringLiteral("pid"), DiagLog::pfx(profileId)},
                    {QStringLiteral("err"), QString::fromUtf8(e.what()).left(80)}});
        }
    }
    co_return _ProfileMetaRefreshResult{};
}

QCoro::Task<void> ProfilesService::refreshProfileMeta(QString profileId)
{
    co_await _refreshProfileMetaInternal(std::move(profileId));
}

void ProfilesService::_refreshProfileMetaSoon(QString profileId)
{
    profileId = profileId.trimmed();
    if (profileId.isEmpty() || _host.profilesTransportBlocked()) {
        return;
    }
    _MetaRefreshState& state = _metaRefreshStates[profileId];
    const int64_t now = _ctx.clock().nowMs();
    if (now < state.nextAllowedAtMs) {
        return;
    }
    state.nextAllowedAtMs = now + 5'000;
    auto alive = _lifetime.token();
    detach(
        [](ProfilesService* self, LifetimeToken alive, QString id) -> QCoro::Task<void> {
            const _ProfileMetaRefreshResult result = co_await self->_refreshProfileMetaInternal(id);
            if (alive) {
                applyMetaRefreshOutcome(self->_metaRefreshStates[id], result.ok, self->_ctx.clock().nowMs());
            }
        }(this, alive, profileId),
        &_ctx.diag(), "meta_refresh_soon");
}

QCoro::Task<void> ProfilesService::_metaRefreshTick(bool keysReachable, int budget, int64_t nowMs)
{
    if (!keysReachable || _host.profilesTransportBlocked()) {
        if (nowMs - _metaRefreshGatedLogAtMs > 60'000) {
            _metaRefreshGatedLogAtMs = nowMs;
            _ctx.diag().event(QStringLiteral("meta"), QStringLiteral("refresh_gated"),
                {{QStringLiteral("keys_ok"), keysReachable},
                    {QStringLiteral("transport_blocked"), _host.profilesTransportBlocked()}});
        }
        co_return;
    }
    AppDb* store = _host.profilesStore();
    if (store == nullptr || budget <= 0 || nowMs < _metaRefreshNextTickAtMs) {
        co_return;
    }
    auto alive = _lifetime.token();
    const QString ownId = _ownProfileId();
    if (nowMs >= _metaRefreshRosterNextAtMs || _metaRefreshRoster.isEmpty()) {
        QSet<QString> ids;
        const DbRows contacts = co_await store->contacts().contactsList(200);
        if (!alive) {
            co_return;
        }
        for (const DbRow& r : contacts) {
            ids.insert(r.text(QStringLiteral("contact_profile_id")).trimmed());
        }
        DbRows pending = co_await store->requests().requestsListPending();
        if (!alive) {
            co_return;
        }
        if (pending.size() > 200) {
            pending.resize(200);
        }
        for (const DbRow& r : pending) {
            ids.insert(r.text(QStringLiteral("contact_profile_id")).trimmed());
        }
        try {
            const DbRows convos = co_await store->conversations().convoList(300);
            if (!alive) {
                co_return;
            }
            for (const DbRow& r : convos) {
                ids.insert(r.text(QStringLiteral("convo_id")).trimmed());
            }
        } catch (...) {
        }
        if (!alive) {
            co_return;
        }
        QStringList roster;
        for (const QString& id : std::as_const(ids)) {
            if (isRosterId(id)) {
                roster << id;
            }
        }
        roster.sort();
        _metaRefreshRoster = roster;
        _metaRefreshCursor = 0;
        _metaRefreshRosterNextAtMs = nowMs + 60'000;
        for (auto it = _metaRefreshStates.begin(); it != _metaRefreshStates.end();) {
            it = ids.contains(it.key()) ? std::next(it) : _metaRefreshStates.erase(it);
        }
    }
    if (_metaRefreshRoster.isEmpty()) {
        co_return;
    }
    const QString active = _host.profilesActiveConversationId().trimmed();
    if (isRosterId(active)) {
        _MetaRefreshState& state = _metaRefreshStates[active];
        const bool due = state.failures > 0 ? nowMs >= state.nextAllowedAtMs : nowMs - state.lastOkAtMs >= 15'000;
        if (due) {
            const _ProfileMetaRefreshResult result = co_await _refreshProfileMetaInternal(active);
            if (!alive) {
                co_return;
            }
            applyMetaRefreshOutcome(_metaRefreshStates[active], result.ok, nowMs);
            if (budget == 1) {
                _metaRefreshNextTickAtMs = nowMs + 1'000;
                co_return;
            }
            --budget;
        }
    }
    const int n = static_cast<int>(_metaRefreshRoster.size());
    int refreshed = 0;
    for (int j = 0; j < n; ++j) {
        const int position = (_metaRefreshCursor + j) % n;
        const QString id = _metaRefreshRoster.at(position);
        if (nowMs < _metaRefreshStates.value(id).nextAllowedAtMs) {
            continue;
        }
        _metaRefreshCursor = (position + 1) % n;
        const _ProfileMetaRefreshResult result = co_await _refreshProfileMetaInternal(id);
        if (!alive) {
            co_return;
        }
        QString shortId = id;
        shortId.remove(QLatin1Char('-'));
        _ctx.diag().event(QStringLiteral("meta"), QStringLiteral("refreshed"),
            {{QStringLiteral("pid"), shortId.left(8)}, {QStringLiteral("ok"), result.ok},
                {QStringLiteral("has_nick"), result.hasNick}, {QStringLiteral("has_avatar"), result.hasAvatar}});
        applyMetaRefreshOutcome(_metaRefreshStates[id], result.ok, nowMs);
        if (++refreshed >= budget) {
            break;
        }
    }
    if (refreshed > 0) {
        _metaRefreshNextTickAtMs = _ctx.clock().nowMs() + 1'000;
    }
    Q_UNUSED(ownId);
}

} // namespace quorvell
