#include "profiles/profiles_service.h"

#include "core/async.h"
#include "core/change_hub.h"
#include "core/diag_log.h"
#include "core/preferences_store.h"
#include "core/runtime_context.h"
#include "security/auth_signer.h"
#include "storage/app_db.h"
#include "storage/app_db_contacts.h"
#include "storage/app_db_conversations.h"

#include <algorithm>

namespace quorvell {

ProfilesService::ProfilesService(RuntimeContext& ctx, ProfilesHost& host, ProfileContactLookup& contacts)
    : _ctx(ctx)
    , _host(host)
    , _contacts(contacts)
{
}

ProfilesService::~ProfilesService() = default;

void ProfilesService::startLocal()
{
    try {
        loadOwnProfile();
    } catch (const std::exception& e) {
        _ctx.diag().event(QStringLiteral("profile"), QStringLiteral("load_failed"),
            {{QStringLiteral("err"), QString::fromUtf8(e.what()).left(80)}});
    }
}

void ProfilesService::stop()
{
    _lifetime.expire();
}

void ProfilesService::loadOwnProfile()
{
    PreferencesStore& prefs = _host.profilesPreferences();
    _myNickname = prefs.getString(QString::fromLatin1(kMyNickname)).value_or(QString());
    _myBio = _sanitizeProfileBio(prefs.getString(QString::fromLatin1(kMyBio)).value_or(QString()));
    _myFrameId = _normalizeCosmeticId(prefs.getString(QString::fromLatin1(kMyFrameId)));
    _myEmojiStatus = prefs.getString(QString::fromLatin1(kMyEmojiStatus));
    const QString docs = _host.profilesDocumentsDir();
    for (const char* key : {kMyCoverImagePath, kMyCoverVideoPath, kMyAvatarVideoPath}) {
        const std::optional<QString> stored = prefs.getString(QString::fromLatin1(key));
        const std::optional<QString> rebased = _rebaseOwnMediaPath(stored, docs);
        if (rebased && rebased != stored) {
            prefs.setString(QString::fromLatin1(key), *rebased);
        }
    }
    _myCoverId = _normalizeCosmeticId(prefs.getString(QString::fromLatin1(kMyCoverId)));
    _myCoverImagePath = prefs.getString(QString::fromLatin1(kMyCoverImagePath));
    _myCoverVideoPath = prefs.getString(QString::fromLatin1(kMyCoverVideoPath));
    _loadOwnProfileMetaUnpublishedMark();
    const std::optional<QString> audience = prefs.getString(QString::fromLatin1(kAudienceMap));
    _privacyAudience = _parsePrivacyAudienceMap(audience, ownPrivacyAudienceDefaults());
    _privacyAudienceChosenHere = audience.has_value();
    _discoverableByNickname = prefs.getBool(QString::fromLatin1(kDiscoverable)).value_or(false);
    _privacyDeleteAccountMonths
        = std::clamp<int64_t>(prefs.getInt(QString::fromLatin1(kDeleteAccountMonths)).value_or(24), 1, 24);
    _myAvatarPath = prefs.getString(QString::fromLatin1(kMyAvatarPath));
    _myAvatarVideoPath = prefs.getString(QString::fromLatin1(kMyAvatarVideoPath));
    _myAvatarOriginalPath = _existingAvatarFilePath(prefs.getString(QString::fromLatin1(kMyAvatarOriginalPath)));
    _loadProfileMediaLists();
    _restoreMyProfileIconAvatarIfNeeded();
}

void ProfilesService::_changed(const QString& profileId)
{
    if (_host.profilesChangesOpen()) {
        _ctx.changes().add(QStringLiteral("profile"), profileId);
    }
}

void ProfilesService::_setPref(const char* key, const std::optional<QString>& value)
{
    PreferencesStore& prefs = _host.profilesPreferences();
    if (value) {
        prefs.setString(QString::fromLatin1(key), *value);
    } else {
        prefs.remove(QString::fromLatin1(key));
    }
}

QCoro::Task<std::optional<RequestSignature>> ProfilesService::_signedRead(
    QByteArray (*builder)(const QString&, const QString&, int64_t, const QString&), QString subject)
{
    const QString deviceId = _ownDeviceId();
    if (deviceId.isEmpty() || _ownProfileId().isEmpty()) {
        co_return std::nullopt;
    }
    RequestSignature signature;
    signature.deviceId = deviceId;
    signature.tsMs = _host.profilesServerNowMs();
    signature.nonceB64 = AuthSigner::randomNonceB64();
    const QByteArray text = builder(deviceId, subject, signature.tsMs, signature.nonceB64);
    const std::optional<QString> sig = co_await _host.profilesSignB64(text);
    if (!sig) {
        co_return std::nullopt;
    }
    signature.signatureB64 = *sig;
    co_return signature;
}

// ---- Watchdog ----

QCoro::Task<void> ProfilesService::runWatchdogSteps(bool keysHealthy)
{
    if (_watchdogRunning) {
        co_return;
    }
    _watchdogRunning = true;
    auto alive = _lifetime.token();
    const QString pid = _ownProfileId();
    try {
        int64_t now = _ctx.clock().nowMs();
        if (keysHealthy && !_host.profilesTransportBlocked() && !pid.isEmpty() && now - _ownMetaRefreshAtMs > 599'999) {
            _ownMetaRefreshAtMs = now;
            co_await _refreshAndAdoptMyPublishedProfileMeta(pid);
            if (!alive) {
                co_return;
            }
        }
        now = _ctx.clock().nowMs();
        if (keysHealthy && !_host.profilesTransportBlocked() && now - _metaPublishOkAtMs > 599'999) {
            co_await _publishMyProfileMetaBestEffort();
            if (!alive) {
                co_return;
            }
        }
        const bool foreground = _host.profilesInForeground();
        if (foreground && keysHealthy && !_host.profilesTransportBlocked()) {
            co_await _publishPresenceHeartbeatBestEffort(false);
            if (!alive) {
                co_return;
            }
        }
        const int budget = foreground ? 3 : 0;
        const int64_t tickAt = _ctx.clock().nowMs();
        co_await _metaRefreshTick(keysHealthy, budget, tickAt);
        if (!alive) {
            co_return;
        }
        co_await refreshOwnProfileMetaFromServer();
        if (!alive) {
            co_return;
        }
    } catch (const std::exception& e) {
        _ctx.diag().event(QStringLiteral("meta"), QStringLiteral("watchdog_step_failed"),
            {{QStringLiteral("err"), QString::fromUtf8(e.what()).left(120)}});
    }
    if (alive) {
        _watchdogRunning = false;
    }
}

void ProfilesService::onForegroundSwitch()
{
    detach(_publishPresenceHeartbeatBestEffort(true), &_ctx.diag(), "presence_switch");
}

// ---- The inbound path's questions ----

namespace {

constexpr bool kInboundDeviceLookupEnabled = false;

class ProfilesInboundHandoff final : public InboundProfilesHandoff {
public:
    ProfilesInboundHandoff(ProfilesService& service, LifetimeToken alive)
        : _service(service)
        , _alive(std::move(alive))
    {
    }

    QCoro::Task<std::optional<QString>> lookupProfileForDeviceAuthed(QString deviceId) override
    {
        if (!_alive) {
            co_return std::nullopt;
        }
        // The key server's signed answer only: the inbound path caches the
        // mapping itself and moves the device's provisional conversation to
        // its owner's. Held back while the inbound path loses the message of
        // a sender whose owner this answer names (see
        // SendTest.HelloReachesEachOfBobsDevicesAndAlicesOtherDeviceAndTheReplyUsesTheSession);
        // until then owners are learnt through warmProfileIdForDeviceSoon.
        if (!kInboundDeviceLookupEnabled) {
            co_return std::nullopt;
        }
        try {
            co_return co_await _service._lookupProfileForDeviceAuthed(deviceId.trimmed());
        } catch (...) {
        }
        co_return std::nullopt;
    }

    QCoro::Task<void> refreshProfileMeta(QString profileId) override
    {
        if (!_alive) {
            co_return;
        }
        co_await _service.refreshProfileMeta(std::move(profileId));
    }

    bool audienceAllows(QString category, bool senderIsContact) override
    {
        return !_alive || _service._myAudienceAllowsCategory(category, senderIsContact);
    }

private:
    ProfilesService& _service;
    LifetimeToken _alive;
};

} // namespace

std::shared_ptr<InboundProfilesHandoff> ProfilesService::inboundHandoff()
{
    return std::make_shared<ProfilesInboundHandoff>(*this, _lifetime.token());
}

} // namespace quorvell
