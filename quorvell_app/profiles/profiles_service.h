#pragma once

// The profiles service of an account's session: the own profile and its
// avatar, the signed profile record it publishes to the key server (one
// publish at a time, none lost, adoption of what other own devices
// published), other profiles' records cached with their pictures and a paced
// refresh, the privacy audiences and presence, and the owner of a device as
// the key server says. What it needs of the rest of the account comes
// through ProfilesHost; whether a profile is a contact through
// ProfileContactLookup.

#include "core/lifetime.h"
#include "inbound/inbound_handoffs.h"
#include "profiles/profile_rules.h"
#include "session/controller_timer.h"
#include "session/session_service.h"
#include "storage/db_row.h"
#include "transport/keys_client.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>

namespace quorvell {

class AppDb;
class PreferencesStore;
class RuntimeContext;

// Whether the store holds a contact row for a profile.
class ProfileContactLookup {
public:
    virtual ~ProfileContactLookup() = default;
    virtual QCoro::Task<bool> isContact(QString profileId) = 0;
};

class ProfilesHost {
public:
    virtual ~ProfilesHost() = default;
    virtual QString profilesProfileId() const = 0;
    virtual QString profilesDeviceId() const = 0;
    virtual PreferencesStore& profilesPreferences() = 0;
    // None before the store is open and after dispose.
    virtual AppDb* profilesStore() = 0;
    virtual KeysClient* profilesKeysClient() = 0;
    virtual bool profilesTransportBlocked() const = 0;
    virtual bool profilesInForeground() const = 0;
    virtual QString profilesDocumentsDir() const = 0;
    // The profile secret; none when missing.
    virtual QCoro::Task<std::optional<QString>> profilesProfileSecretB64() = 0;
    // This device's Ed25519 signature (standard base64) over the bytes; none
    // without key material.
    virtual QCoro::Task<std::optional<QString>> profilesSignB64(QByteArray message) = 0;
    // The key server's clock.
    virtual int64_t profilesServerNowMs() = 0;
    // The open conversation (empty when none).
    virtual QString profilesActiveConversationId() const = 0;
    // A device found to belong to the own profile.
    virtual void profilesNoteOwnDevice(const QString& deviceId) = 0;
    // The key server says the own profile no longer exists.
    virtual void profilesOwnProfileDeleted() = 0;
    virtual bool profilesChangesOpen() const = 0;
    // A HEIC/HEIF picture turned into bytes the image codec reads (the
    // host's media codecs); none when that cannot be done.
    virtual QCoro::Task<std::optional<QByteArray>> profilesTranscodeHeif(QByteArray bytes) = 0;
};

// The outcome of one refresh.
struct _ProfileMetaRefreshResult {
    bool ok = false;
    bool hasNick = false;
    bool hasAvatar = false;
};

class ProfilesService final : public SessionService {
public:
    static constexpr const char* kMyNickname = "my_nickname_v1";
    static constexpr const char* kMyBio = "settings_account_bio_v1";
    static constexpr const char* kMyFrameId = "quorvell_my_frame_id";
    static constexpr const char* kMyEmojiStatus = "quorvell_my_emoji_status";
    static constexpr const char* kMyCoverId = "quorvell_my_cover_id";
    static constexpr const char* kMyCoverImagePath = "quorvell_my_cover_image_path";
    static constexpr const char* kMyCoverVideoPath = "quorvell_my_cover_video_path";
    static constexpr const char* kMyAvatarPath = "my_avatar_path_v1";
    static constexpr const char* kMyAvatarVideoPath = "my_avatar_video_path_v1";
    static constexpr const char* kMyAvatarOriginalPath = "my_avatar_original_path_v1";
    static constexpr const char* kIconAssetPath = "profile_icon_asset_path_v1";
    static constexpr const char* kGradientIndex = "profile_avatar_gradient_index_v1";
    static constexpr const char* kIconScale = "profile_avatar_icon_scale_v1";
    static constexpr const char* kUnpublishedMark = "quorvell_my_profile_meta_unpublished_v1";
    static constexpr const char* kLastMetaPublishAt = "last_meta_publish_at_ms_v1";
    static constexpr const char* kLastMetaRefreshAt = "last_meta_refresh_at_ms_v1";
    static constexpr const char* kLastMetaRev = "profile_meta_rev_v1";
    // The store's local key-value area keeps each held record's revision
    // (device-local, so it never travels in a backup).
    static constexpr const char* kMetaRevKvPrefix = "profile_meta_rev:";
    static constexpr const char* kAudienceMap = "settings_privacy_audience_map_v1";
    static constexpr const char* kDiscoverable = "discoverable_by_nickname_v1";
    static constexpr const char* kLastServerContact = "last_server_contact_at_ms";
    static constexpr const char* kDeleteAccountMonths = "settings_privacy_delete_account_months_v1";
    static constexpr int64_t kPresenceGapMs = 45'000;
    static constexpr int64_t kDeviceWarmGapMs = 300'000;

    ProfilesService(RuntimeContext& ctx, ProfilesHost& host, ProfileContactLookup& contacts);
    ~ProfilesService() override;

    const char* serviceName() const override { return "profiles"; }
    void startLocal() override;
    void stop() override;

    // Reads the own values from the preferences (start-up).
    void loadOwnProfile();

    // ---- Own profile (profiles_service_own.cpp) ----
    QCoro::Task<void> setMyNickname(QString nickname);
    QCoro::Task<void> setMyBio(QString bio);
    QCoro::Task<void> setMyEmojiStatus(QString status);
    QCoro::Task<void> setMyFrame(std::optional<QString> frameId);
    QCoro::Task<void> setMyCover(std::optional<QString> coverId);
    QString myNickname() const { return _myNickname; }
    QString myBio() const { return _myBio; }
    std::optional<QString> myFrameId() const { return _myFrameId; }
    std::optional<QString> myCoverId() const { return _myCoverId; }
    std::optional<QString> myEmojiStatus() const;
    std::optional<QString> myCoverImagePath() const;
    std::optional<QString> myAvatarPath() const { return _myAvatarPath; }
    // Throws AvatarImageError "Unsupported image"; the image work runs on a
    // worker.
    QCoro::Task<void> setMyAvatarFromImageBytes(QByteArray bytes);
    QCoro::Task<void> removeMyAvatar();

    // ---- Media, avatars and cached records (profiles_service_media.cpp) ----
    void _loadProfileMediaLists();
    void _saveProfileMediaLists();
    QStringList profileGalleryPaths() const { return _profileMediaLists[0]; }
    QStringList profileBackgroundPaths() const { return _profileMediaLists[1]; }
    QStringList profileMusicPaths() const { return _profileMediaLists[2]; }
    QCoro::Task<std::optional<QString>> resolvedOwnAvatarPath();
    QCoro::Task<std::optional<QString>> _pairedDeviceOwnAvatarPath();
    QCoro::Task<std::optional<QString>> cachedProfileAvatarPath(QString profileId);
    QCoro::Task<std::optional<QString>> cachedProfileBio(QString profileId);
    QCoro::Task<std::optional<QString>> cachedProfileIdByDeviceId(QString deviceId);
    // Throws AvatarImageError "Unsupported icon image: <asset>".
    static QByteArray buildAvatarBytesFromIconAsset(
        const QString& assetPath, uint32_t endArgb, uint32_t startArgb, double iconScale);
    QCoro::Task<void> setMyAvatarFromIconAsset(
        QString assetPath, uint32_t startArgb, uint32_t endArgb, int gradientIndex, double iconScale);
    void _persistComposedAvatar(int gradientIndex, const QString& assetPath, const QByteArray& png, double iconScale);
    void _restoreMyProfileIconAvatarIfNeeded();
    // Throws AvatarImageError "Unsupported image".
    QCoro::Task<void> setContactAvatarFromImageBytes(QByteArray bytes, QString profileId);
    QCoro::Task<void> removeContactAvatar(QString profileId);

    // ---- Publishing (profiles_service_publish.cpp) ----
    void _scheduleMyProfileMetaPublish();
    QCoro::Task<void> _drainMyProfileMetaPublishQueue();
    QCoro::Task<bool> _publishMyProfileMetaBestEffort();
    QCoro::Task<bool> _publishMyProfileMetaOnce();
    void _loadOwnProfileMetaUnpublishedMark();
    QCoro::Task<void> _refreshAndAdoptMyPublishedProfileMeta(QString profileId);
    QCoro::Task<void> _adoptMyPublishedProfileMeta();
    QCoro::Task<void> refreshMyProfileMetaNow();
    // The light pull of the own nickname and bio, at most every 5 minutes.
    QCoro::Task<void> refreshOwnProfileMetaFromServer();
    bool _shouldPublishLastSeenPresence() const;
    int64_t lastMetaPublishAtMs();
    int64_t ownMetaEditRevision() const { return _ownMetaEditRevision; }
    int64_t ownMetaPublishedRevision() const { return _ownMetaPublishedRevision; }
    bool publishDraining() const { return _ownMetaPublishDraining; }

    // ---- Peer records (profiles_service_refresh.cpp) ----
    QCoro::Task<_ProfileMetaRefreshResult> _refreshProfileMetaInternal(QString profileId);
    QCoro::Task<void> refreshProfileMeta(QString profileId);
    void _refreshProfileMetaSoon(QString profileId);
    QCoro::Task<void> _metaRefreshTick(bool keysReachable, int budget, int64_t nowMs);
    const QHash<QString, _MetaRefreshState>& metaRefreshStates() const { return _metaRefreshStates; }

    // ---- Audiences and presence (profiles_service_privacy.cpp) ----
    QCoro::Task<void> setPrivacyAudience(QString category, QString audience);
    QCoro::Task<void> setDiscoverableByNickname(bool value);
    const PrivacyAudienceMap& privacyAudience() const { return _privacyAudience; }
    bool _myAudienceAllowsCategory(const QString& category, bool isContact) const;
    QCoro::Task<bool> _doesPeerAllowCategory(QString profileId, QString category);
    QCoro::Task<void> _publishPresenceHeartbeatBestEffort(bool force = false);
    void _noteServerContact();

    // ---- Presence, inactivity and what of a peer is visible
    // (profiles_service_presence.cpp) ----
    QCoro::Task<std::optional<ProfileInactivityStatus>> _heartbeatOwnProfileActivityBestEffort(
        bool force, int64_t minIntervalMs);
    QCoro::Task<void> _syncProfileInactivityStatusBestEffort(bool force = false, bool seedServerValueIfMissing = false);
    void _applyProfileInactivityStatus(const ProfileInactivityStatus& status);
    QCoro::Task<std::optional<ProfileInactivityStatus>> _publishProfileInactivityPolicyBestEffort();
    QCoro::Task<void> setPrivacyDeleteAccountMonths(int64_t months);
    int64_t privacyDeleteAccountMonths() const { return _privacyDeleteAccountMonths; }
    static std::optional<QString> _visiblePeerAvatarPath(
        const std::optional<DbRow>& contact, const std::optional<DbRow>& meta);
    static std::optional<int64_t> _visiblePeerLastSeenAtMs(
        const std::optional<DbRow>& contact, std::optional<int64_t> lastSeenAtMs, const std::optional<DbRow>& meta);
    QCoro::Task<std::optional<int64_t>> peerLastSeenMsForConversation(QString convoId);
    QCoro::Task<bool> isConversationPeerOnline(QString convoId);
    QCoro::Task<bool> canForwardFromProfile(std::optional<QString> profileId);

    // ---- Device owners (profiles_service_devices.cpp) ----
    QCoro::Task<std::optional<QString>> _lookupProfileForDeviceAuthed(QString deviceId);
    QCoro::Task<std::optional<QString>> _resolveProfileIdForDevice(QString deviceId);
    QCoro::Task<std::optional<QString>> _resolvePeerProfileId(QString id);
    void warmProfileIdForDeviceSoon(QString deviceId);

    // The watchdog's profile steps, every 3 s.
    QCoro::Task<void> runWatchdogSteps(bool keysHealthy);
    // The switch between foreground and background.
    void onForegroundSwitch();

    // What the inbound path asks of profiles.
    std::shared_ptr<InboundProfilesHandoff> inboundHandoff();

private:
    void _changed(const QString& profileId);
    void _markOwnProfileMetaEdited();
    void _markOwnProfileMetaPublished(int64_t revision);
    QString _ownProfileId() const { return _host.profilesProfileId().trimmed(); }
    QString _ownDeviceId() const { return _host.profilesDeviceId().trimmed(); }
    void _setPref(const char* key, const std::optional<QString>& value);
    QCoro::Task<std::optional<RequestSignature>> _signedRead(
        QByteArray (*builder)(const QString&, const QString&, int64_t, const QString&), QString subject);
    QString _cacheProfileMetaAvatar(const QByteArray& png, const QString& profileId);
    void _pruneCachedProfileMetaAvatars(const QString& profileId, const std::optional<QString>& keepPath);
    QCoro::Task<std::optional<QByteArray>> _signerKeyFor(QString profileId, QString deviceId);
    // The revision of the record held for a profile (0 when none).
    QCoro::Task<int64_t> _heldMetaRev(QString profileId);
    // HEIC/HEIF bytes through the host's codecs, others as they are.
    QCoro::Task<QByteArray> _decodableImageBytes(QByteArray bytes);

    RuntimeContext& _ctx;
    ProfilesHost& _host;
    ProfileContactLookup& _contacts;
    LifetimeGuard _lifetime;

    QString _myNickname;
    QString _myBio;
    std::optional<QString> _myFrameId;
    std::optional<QString> _myEmojiStatus;
    std::optional<QString> _myCoverId;
    std::optional<QString> _myCoverImagePath;
    std::optional<QString> _myCoverVideoPath;
    std::optional<QString> _myAvatarPath;
    std::optional<QString> _myAvatarOriginalPath;
    std::optional<QString> _myAvatarVideoPath;
    std::array<QStringList, 3> _profileMediaLists;

    PrivacyAudienceMap _privacyAudience = ownPrivacyAudienceDefaults();
    bool _privacyAudienceChosenHere = false;
    bool _discoverableByNickname = false;
    int64_t _privacyDeleteAccountMonths = 24;

    int64_t _ownMetaEditRevision = 0;
    int64_t _ownMetaPublishedRevision = 0;
    bool _ownMetaPublishRequested = false;
    bool _ownMetaPublishDraining = false;
    int _ownMetaPublishesInFlight = 0;
    int64_t _ownMetaPublishAttempts = 0;
    int64_t _ownMetaLastEditAtMs = 0;
    int64_t _ownMetaLastQueuedPublishOkAtMs = 0;
    int64_t _metaPublishOkAtMs = 0;
    int64_t _ownMetaRefreshAtMs = 0;
    bool _ownMetaPullInFlight = false;
    int64_t _ownMetaPullAtMs = 0;

    QHash<QString, _MetaRefreshState> _metaRefreshStates;
    QStringList _metaRefreshRoster;
    int _metaRefreshCursor = 0;
    int64_t _metaRefreshRosterNextAtMs = 0;
    int64_t _metaRefreshNextTickAtMs = 0;
    int64_t _metaRefreshGatedLogAtMs = 0;

    int64_t _lastPresencePublishAtMs = 0;
    bool _presenceHeartbeatInFlight = false;
    int64_t _lastActivityReportAtMs = 0;
    bool _profileActivityRequestInFlight = false;
    int64_t _lastServerContactAtMs = 0;

    QHash<QString, int64_t> _deviceProfileLookupAtMs;
    bool _watchdogRunning = false;
};

} // namespace quorvell
