// Presence on the key server, the account's inactivity policy, and what of
// a peer's last activity, picture and forwards this user may see or do.

#include "profiles/profiles_service.h"

#include "core/diag_log.h"
#include "core/preferences_store.h"
#include "core/runtime_context.h"
#include "security/auth_signer.h"
#include "storage/app_db.h"
#include "storage/app_db_contacts.h"
#include "storage/app_db_conversations.h"

#include <algorithm>

namespace quorvell {

namespace {

int64_t clampMonths(int64_t months)
{
    return std::clamp<int64_t>(months, 1, 24);
}

QString stripRequestPrefix(QString id)
{
    id = id.trimmed();
    while (id.startsWith(QLatin1String("req:")) && id.size() >= 5) {
        id = id.mid(4).trimmed();
    }
    return id;
}

} // namespace

QCoro::Task<std::optional<ProfileInactivityStatus>> ProfilesService::_heartbeatOwnProfileActivityBestEffort(
    bool force, int64_t minIntervalMs)
{
    KeysClient* keys = _host.profilesKeysClient();
    const QString profileId = _ownProfileId();
    const QString deviceId = _ownDeviceId();
    if (keys == nullptr || profileId.isEmpty() || deviceId.isEmpty() || _host.profilesTransportBlocked()
        || _profileActivityRequestInFlight) {
        co_return std::nullopt;
    }
    if (!force && _ctx.clock().nowMs() - _lastActivityReportAtMs < minIntervalMs) {
        co_return std::nullopt;
    }
    auto alive = _lifetime.token();
    _profileActivityRequestInFlight = true;
    std::optional<ProfileInactivityStatus> status;
    try {
        const std::optional<QString> secret = co_await _host.profilesProfileSecretB64();
        if (alive && secret && !secret->isEmpty()) {
            RequestSignature signature;
            signature.deviceId = deviceId;
            signature.tsMs = _host.profilesServerNowMs();
            signature.nonceB64 = AuthSigner::randomNonceB64();
            const QByteArray text
                = keysProfileInactivityHeartbeatMessage(deviceId, profileId, signature.tsMs, signature.nonceB64);
            const std::optional<QString> sig = co_await _host.profilesSignB64(text);
            KeysClient* client = alive ? _host.profilesKeysClient() : nullptr;
            if (sig && client != nullptr) {
                signature.signatureB64 = *sig;
                status = co_await client->heartbeatProfileInactivity(profileId, *secret, signature);
            }
        }
    } catch (const std::exception& e) {
        if (alive) {
            _ctx.diag().event(QStringLiteral("presence"), QStringLiteral("heartbeat_failed"),
                {{QStringLiteral("err"), QString::fromUtf8(e.what()).left(80)}});
        }
        status.reset();
    }
    if (!alive) {
        co_return std::nullopt;
    }
    _profileActivityRequestInFlight = false;
    if (status) {
        _lastActivityReportAtMs = _ctx.clock().nowMs();
    }
    co_return status;
}

QCoro::Task<void> ProfilesService::_publishPresenceHeartbeatBestEffort(bool force)
{
    if (_presenceHeartbeatInFlight || !_shouldPublishLastSeenPresence()) {
        co_return;
    }
    if (!force && _ctx.clock().nowMs() - _lastPresencePublishAtMs < kPresenceGapMs) {
        co_return;
    }
    auto alive = _lifetime.token();
    _presenceHeartbeatInFlight = true;
    const std::optional<ProfileInactivityStatus> status
        = co_await _heartbeatOwnProfileActivityBestEffort(force, kPresenceGapMs);
    if (!alive) {
        co_return;
    }
    _presenceHeartbeatInFlight = false;
    if (!status) {
        co_return;
    }
    if (!status->exists) {
        _host.profilesOwnProfileDeleted();
        co_return;
    }
    _applyProfileInactivityStatus(*status);
    // The pacing runs on the local clock: the server's activity time is on
    // another clock, and one ahead of ours would hold reports back.
    if (status->ok) {
        _lastPresencePublishAtMs = _ctx.clock().nowMs();
    }
}

void ProfilesService::_applyProfileInactivityStatus(const ProfileInactivityStatus& status)
{
    if (!status.exists) {
        _host.profilesOwnProfileDeleted();
        return;
    }
    if (!status.deleteAfterInactivityMonths) {
        return;
    }
    const int64_t months = clampMonths(*status.deleteAfterInactivityMonths);
    if (months != _privacyDeleteAccountMonths) {
        _privacyDeleteAccountMonths = months;
        _host.profilesPreferences().setInt(QString::fromLatin1(kDeleteAccountMonths), months);
        _changed(_ownProfileId());
    }
}

QCoro::Task<void> ProfilesService::_syncProfileInactivityStatusBestEffort(bool force, bool seedServerValueIfMissing)
{
    auto alive = _lifetime.token();
    const std::optional<ProfileInactivityStatus> status
        = co_await _heartbeatOwnProfileActivityBestEffort(force, 60'000);
    if (!alive || !status) {
        co_return;
    }
    if (!status->exists) {
        _host.profilesOwnProfileDeleted();
        co_return;
    }
    if (!status->deleteAfterInactivityMonths && seedServerValueIfMissing) {
        co_await _publishProfileInactivityPolicyBestEffort();
        co_return;
    }
    _applyProfileInactivityStatus(*status);
}

QCoro::Task<std::optional<ProfileInactivityStatus>> ProfilesService::_publishProfileInactivityPolicyBestEffort()
{
    KeysClient* keys = _host.profilesKeysClient();
    const QString profileId = _ownProfileId();
    const QString deviceId = _ownDeviceId();
    if (keys == nullptr || profileId.isEmpty() || deviceId.isEmpty() || _host.profilesTransportBlocked()) {
        co_return std::nullopt;
    }
    auto alive = _lifetime.token();
    _profileActivityRequestInFlight = true;
    std::optional<ProfileInactivityStatus> status;
    try {
        const std::optional<QString> secret = co_await _host.profilesProfileSecretB64();
        if (alive && secret && !secret->isEmpty()) {
            RequestSignature signature;
            signature.deviceId = deviceId;
            signature.tsMs = _host.profilesServerNowMs();
            signature.nonceB64 = AuthSigner::randomNonceB64();
            const int64_t months = _privacyDeleteAccountMonths;
            const QByteArray text
                = keysProfileInactivitySetMessage(months, deviceId, signature.nonceB64, profileId, signature.tsMs);
            const std::optional<QString> sig = co_await _host.profilesSignB64(text);
            KeysClient* client = alive ? _host.profilesKeysClient() : nullptr;
            if (sig && client != nullptr) {
                signature.signatureB64 = *sig;
                status = co_await client->setProfileInactivity(profileId, *secret, months, signature);
                if (alive) {
                    _lastActivityReportAtMs = _ctx.clock().nowMs();
                }
            }
        }
    } catch (const std::exception& e) {
        if (alive) {
            _ctx.diag().event(QStringLiteral("presence"), QStringLiteral("policy_publish_failed"),
                {{QStringLiteral("err"), QString::fromUtf8(e.what()).left(80)}});
        }
        status.reset();
    }
    if (!alive) {
        co_return std::nullopt;
    }
    _profileActivityRequestInFlight = false;
    if (status) {
        _applyProfileInactivityStatus(*status);
    }
    co_return status;
}

QCoro::Task<void> ProfilesService::setPrivacyDeleteAccountMonths(int64_t months)
{
    _privacyDeleteAccountMonths = clampMonths(months);
    _host.profilesPreferences().setInt(QString::fromLatin1(kDeleteAccountMonths), _privacyDeleteAccountMonths);
    _changed(_ownProfileId());
    co_await _publishProfileInactivityPolicyBestEffort();
}

// ---- What of a peer this user sees ----

std::optional<QString> ProfilesService::_visiblePeerAvatarPath(
    const std::optional<DbRow>& contact, const std::optional<DbRow>& meta)
{
    if (contact) {
        if (const auto local = _existingAvatarFilePath(contact->optText(QStringLiteral("avatar_path")))) {
            return local;
        }
    }
    if (!meta || !contact) {
        return std::nullopt;
    }
    const PrivacyAudienceMap peer = _parsePrivacyAudienceMap(
        meta->optText(QStringLiteral("privacy_audience_json")), peerPrivacyAudienceDefaults());
    if (!_audienceAllows(audienceOf(peer, QStringLiteral("photo")), true)) {
        return std::nullopt;
    }
    return _existingAvatarFilePath(meta->optText(QStringLiteral("avatar_path")));
}

std::optional<int64_t> ProfilesService::_visiblePeerLastSeenAtMs(
    const std::optional<DbRow>& contact, std::optional<int64_t> lastSeenAtMs, const std::optional<DbRow>& meta)
{
    if (!lastSeenAtMs || *lastSeenAtMs <= 0) {
        return std::nullopt;
    }
    const std::optional<QString> text
        = meta ? meta->optText(QStringLiteral("privacy_audience_json")) : std::optional<QString>();
    const PrivacyAudienceMap peer = _parsePrivacyAudienceMap(text, peerPrivacyAudienceDefaults());
    if (!_audienceAllows(audienceOf(peer, QStringLiteral("last_seen")), contact.has_value())) {
        return std::nullopt;
    }
    return lastSeenAtMs;
}

QCoro::Task<std::optional<int64_t>> ProfilesService::peerLastSeenMsForConversation(QString convoId)
{
    AppDb* store = _host.profilesStore();
    QString id = convoId.trimmed();
    if (store == nullptr || id.isEmpty() || id.startsWith(QLatin1String("group:"))) {
        co_return std::nullopt;
    }
    if (id.startsWith(QLatin1String("req:")) && id.size() > 4) {
        id = id.mid(4).trimmed();
    }
    if (id.startsWith(QLatin1String("dev:")) || id == _ownProfileId()) {
        co_return std::nullopt;
    }
    auto alive = _lifetime.token();
    const std::optional<DbRow> convo = co_await store->conversations().convoGet(id);
    if (!alive) {
        co_return std::nullopt;
    }
    QString profile = convo ? convo->text(QStringLiteral("peer_profile_id")).trimmed() : QString();
    if (profile.isEmpty()) {
        profile = id;
    }
    profile = stripRequestPrefix(profile);
    if (profile.isEmpty() || profile.startsWith(QLatin1String("group:")) || profile.startsWith(QLatin1String("dev:"))) {
        co_return std::nullopt;
    }
    const std::optional<DbRow> contact = co_await store->contacts().contactGet(profile);
    if (!alive) {
        co_return std::nullopt;
    }
    const std::optional<DbRow> meta = co_await store->contacts().profileMetaGet(profile);
    if (!alive) {
        co_return std::nullopt;
    }
    const std::optional<int64_t> seen = co_await store->contacts().profileMetaGetLastSeen(profile);
    if (!alive) {
        co_return std::nullopt;
    }
    co_return _visiblePeerLastSeenAtMs(contact, seen, meta);
}

QCoro::Task<bool> ProfilesService::isConversationPeerOnline(QString convoId)
{
    auto alive = _lifetime.token();
    const std::optional<int64_t> seen = co_await peerLastSeenMsForConversation(std::move(convoId));
    co_return alive&& seen&& _ctx.clock().nowMs() - *seen < 90'000;
}

QCoro::Task<bool> ProfilesService::canForwardFromProfile(std::optional<QString> profileId)
{
    const QString id = profileId.value_or(QString()).trimmed();
    if (id.isEmpty() || id == _ownProfileId()) {
        co_return true;
    }
    co_return co_await _doesPeerAllowCategory(id, QStringLiteral("forwards"));
}

} // namespace quorvell
