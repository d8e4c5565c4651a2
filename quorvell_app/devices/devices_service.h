#pragma once

// This computer's knowledge of the account's devices: which device ids are
// the user's own (this device, the ones the preferences kept, the ones seen
// sending as the own profile), and the desktop link requests made here with
// their stored list. Key set-up, registration, linking and history transfer
// grow here as they are built; what the service needs of the rest of the
// account comes through DevicesHost.

#include "core/async.h"
#include "core/json_fwd.h"
#include "core/lifetime.h"
#include "devices/desktop_link_failure.h"
#include "devices/desktop_link_flow.h"
#include "server_config/flag_families.h"
#include "session/session_service.h"
#include "transport/keys_client.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace quorvell {

class AppLocalizations;
class PreferencesStore;
class RuntimeContext;

// A state error of the devices service: its message is the sentence shown.
class DevicesStateError : public std::runtime_error {
public:
    explicit DevicesStateError(const QString& message)
        : std::runtime_error(message.toStdString())
    {
    }
};

// This computer must be linked again; the message is the text to show.
class CurrentDeviceRelinkRequiredException : public std::runtime_error {
public:
    explicit CurrentDeviceRelinkRequiredException(const QString& message)
        : std::runtime_error(message.toStdString())
        , _message(message)
    {
    }
    const QString& message() const { return _message; }

private:
    QString _message;
};

// The signed-out modes key set-up can put the desktop in.
enum class DesktopSignedOutMode { unauthenticated, currentDeviceRemoved, unlinked };

// What the key server says of this device's registration.
enum class OwnDeviceRegistration { present, gone, unknown };
QString toText(OwnDeviceRegistration registration);
// A lookup refused because the key server no longer knows the requester is
// `gone`; any other failure says nothing (`unknown`).
OwnDeviceRegistration ownDeviceRegistrationFromLookupError(const std::exception& error);

// The four values of a device-signed key-server request.
struct KeysAuthEnvelope {
    QString nonceB64;
    QString requesterDeviceId;
    QString signatureB64;
    int64_t tsMs = 0;

    RequestSignature signature() const { return {requesterDeviceId, tsMs, nonceB64, signatureB64}; }
};

// Builds the canonical text of one signed request from the requester's
// device id, the time of signing and the nonce.
using KeysAuthTextBuilder
    = std::function<QByteArray(const QString& requesterDeviceId, int64_t tsMs, const QString& nonceB64)>;

// What the devices service asks of the rest of the account.
class DevicesHost {
public:
    virtual ~DevicesHost() = default;
    // This device's id as the account holds it; empty while there is none.
    virtual QString devicesOwnDeviceId() const = 0;
    // The account's preferences (opened on first use).
    virtual PreferencesStore& devicesPreferences() = 0;
    // False where nobody listens: the push-woken background runtime, and
    // after dispose.
    virtual bool devicesChangesOpen() const = 0;

    // ---- Identity and key set-up ----

    // The profile id as the account holds it; empty while there is none.
    virtual QString devicesProfileId() const = 0;
    // Sets the profile id in memory and in "profile_id" (none removes it).
    virtual void devicesSetProfileId(const std::optional<QString>& profileId) = 0;
    // Sets this device's id in memory and in "device_id".
    virtual void devicesSetDeviceId(const QString& deviceId) = 0;
    // The account's key-server client, made on the configured address when
    // there is none yet; none only after dispose.
    virtual KeysClient* devicesKeysClient() = 0;
    // The account's key-server client as it is (none before it was made).
    virtual KeysClient* devicesExistingKeysClient() = 0;
    // A key-server client on the configured address that nobody keeps.
    virtual std::unique_ptr<KeysClient> devicesTemporaryKeysClient() = 0;
    // The server's prekey rollout as applied.
    virtual PrekeyFlags devicesPrekeyFlags() const = 0;
    // The desktop has to be linked before it may make a profile.
    virtual bool devicesRequiresProfileSelection() const = 0;
    virtual bool devicesTransportBlocked() const = 0;
    virtual void devicesSetKeysOnline(bool online) = 0;
    virtual void devicesSetStartupWarning(const std::optional<QString>& warning) = 0;
    // Whether the store's files exist (for the identity journal).
    virtual bool devicesLocalDatabaseFileExists() const = 0;
    // Fails the unsent outbox rows sealed under the previous identity.
    virtual QCoro::Task<void> devicesFailOutboxEncryptedUnderOldDevice() = 0;
    // Keeps (device id, profile id) in the store's device-to-profile table
    // when the store is open; never fails.
    virtual QCoro::Task<void> devicesUpsertDeviceProfile(QString deviceId, QString profileId) = 0;
    // Switches the desktop to a signed-out mode with its texts.
    virtual void devicesEnterSignedOutMode(
        DesktopSignedOutMode mode, std::optional<QString> warning, std::optional<QString> error)
        = 0;
    // Started without waiting after a registration: the signed server
    // configuration's bootstrap.
    virtual void devicesStartServerConfigBootstrap() = 0;
    // Started without waiting while a rotated identity is still to be
    // announced to peers.
    virtual void devicesStartIdentityAnnounceSweep() = 0;
    // The device-set check rollout is on for this device.
    virtual bool devicesDeviceCheckActive() const = 0;
    // Moves the old device's waiting envelopes on the relay to this device:
    // the count moved, none without a relay client; relay errors are thrown.
    virtual QCoro::Task<std::optional<int64_t>> devicesRebindRelayMailbox(QString oldDeviceId) = 0;
    // The full local reset of the account (after a confirmed revocation).
    virtual QCoro::Task<void> devicesResetProfileAndLocalData() = 0;
    // Started without waiting when key set-up changed an id: the relay
    // learns the push tokens under the new identity.
    virtual void devicesResyncPushTokens() = 0;

    // ---- The store's device tables and quarantine (none without a store;
    // store errors are thrown) ----

    // The device ids the device-to-profile table holds for the profile.
    virtual QCoro::Task<std::optional<QStringList>> devicesStoreDeviceIdsForProfile(QString profileId);
    // Device id -> the contact profile that owns it, for the ids the
    // contact-devices table knows.
    virtual QCoro::Task<std::optional<QHash<QString, QString>>> devicesContactProfilesForDeviceIds(QStringList ids);
    // Deletes the quarantined inbound envelopes sent by that device: their
    // count.
    virtual QCoro::Task<std::optional<int64_t>> devicesDeleteQuarantineFromSender(QString senderDeviceId);
    // Up to `limit` conversation ids, most recent first.
    virtual QCoro::Task<std::optional<QStringList>> devicesRecentConversationIds(int limit);

    // ---- Messages to peers ----

    // The session-revoked command as an encrypted control message to the
    // own profile, addressed to the one target device.
    virtual QCoro::Task<void> devicesSendSessionRevoked(QString text, QString ownProfileId, QString targetDeviceId);
    // A durable typing-stop to a direct peer (its devices open a session to
    // this device); failures stay inside.
    virtual QCoro::Task<void> devicesSendDurableTypingStop(QString peerProfileId);

    // The account's service state changed (this device missing or back).
    virtual void devicesNotifyServiceChanged() { }
    // The texts in the interface's language (English by default).
    virtual std::unique_ptr<AppLocalizations> devicesLocalizations() const;
};

// The catalogue's English texts.
std::unique_ptr<AppLocalizations> englishTexts();

// The command another own device sends when it ends this device's session.
struct SessionRevokedCommand {
    QString profileId;
    QString targetDeviceId;
    int64_t revokedAtMs = 0;
    QString requesterDeviceId;
    QString reason;
};
QString buildSessionRevokedCommand(const SessionRevokedCommand& command);
// None for a text that is not this command or whose payload is unreadable;
// missing text fields read as empty (trimmed).
std::optional<SessionRevokedCommand> parseSessionRevokedCommand(const QString& text);

class DevicesService final : public SessionService {
public:
    // "devices:<profile id>": the devices known for that profile changed.
    static constexpr const char* kDevicesChange = "devices";
    // The persisted own device ids.
    static constexpr const char* kKnownOwnDeviceIdsKey = "known_own_device_ids_v1";
    // The stored desktop link requests (a JSON array).
    static constexpr const char* kDesktopLinkRequestsKey = "desktop_link_requests_v1";

    DevicesService(RuntimeContext& ctx, DevicesHost& host);
    ~DevicesService() override;
    DevicesService(const DevicesService&) = delete;
    DevicesService& operator=(const DevicesService&) = delete;

    const char* serviceName() const override { return "devices"; }
    // Ends the service's work: every waiting key set-up wakes up and stops
    // (on a later turn), and no new one starts.
    void stop() override;

    // ---- Own devices ----

    // This device (its trimmed id) or a known own device; a blank id is none.
    bool isOwnDeviceId(const QString& deviceId) const;
    // The own device ids known to this computer, trimmed, none blank.
    const QSet<QString>& knownOwnDeviceIds() const { return _knownOwnDeviceIds; }
    // Counts a device seen as the own profile's among the own devices for
    // the rest of the run (nothing is persisted); a blank id is ignored.
    void _rememberOwnDeviceId(const QString& deviceId);
    // The persisted ids, each trimmed, blank ones left out.
    static QStringList _loadPersistedOwnDeviceIds(PreferencesStore& prefs);
    // Start-up: the set becomes this device's id and the persisted ids.
    void _resetKnownOwnDeviceIds(const QString& thisDeviceId, PreferencesStore& prefs);
    // The background fetch's runtime counts only this device as its own.
    void _forgetKnownOwnDeviceIds() { _knownOwnDeviceIds.clear(); }
    // Adds the ids to the persisted list (those already there move to its
    // end; at most the 32 newest stay) and to the known set.
    void _rememberOwnDeviceIds(const QStringList& deviceIds);
    static constexpr int kMaxPersistedOwnDeviceIds = 32;
    // The profile's devices from the key server become known own devices
    // (in memory, the store's device table and the preferences); never fails.
    QCoro::Task<void> _refreshKnownOwnDeviceIdsFromServer();
    // This profile's device ids on the key server.
    QCoro::Task<QStringList> listMyDeviceIds();
    // The relay's verdicts on this device's signed pulls: an accepted pull
    // ends a bad-signature streak; the sixth bad signature in a row signs
    // the desktop out as unlinked, once.
    void _onRelayAcceptedOwnDevice();
    void _onRelaySaysBadSignature();
    static constexpr int kBadSignatureStreakLimit = 5;
    // The relay no longer knows this device: the key server is asked (at
    // most every 10 minutes) and, when it confirms twice 120 s apart that
    // the registration is gone, ownDeviceMissing is set. Nothing else
    // changes; a later accepted pull clears it.
    void _onRelaySaysUnknownDevice();
    static constexpr int64_t kUnknownDeviceProbeSpacingMs = 600'000;
    static constexpr int64_t kUnknownDeviceReprobeAfterMs = 120'000;
    // The key server confirmed that this device's registration is gone.
    bool ownDeviceMissing() const { return _ownDeviceMissing; }
    // Start-up, once the store is open: the store's own device ids join the
    // known set, then ids that belong to another profile leave it.
    QCoro::Task<void> _loadKnownOwnDeviceIdsFromDb();
    // Known own device ids the contact-devices table gives to another
    // profile are dropped from memory and the preferences.
    QCoro::Task<void> _dropForeignOwnDeviceIds(QString profileId);
    // Quarantined envelopes that claim this device as sender are dropped;
    // never fails.
    QCoro::Task<void> _purgeSelfQuarantine();
    // ---- Session revocation (devices_service_revocation.cpp) ----

    // Waits before each probe of a received revocation: the probes run about
    // 0, 3, 13, 43 and 133 s after the command.
    static constexpr int64_t kSessionRevokeConfirmDelaysMs[5] = {0, 3'000, 10'000, 30'000, 90'000};
    QCoro::Task<OwnDeviceRegistration> _probeOwnDeviceRegistration();
    // A revocation of this device's session from another own device: this
    // computer is reset only once the key server confirms that it no longer
    // knows this device; the command alone deletes nothing. One at a time.
    QCoro::Task<void> _resetAfterServerConfirmsRevocation(
        QString reason, QString requesterDeviceId, QString senderDeviceId);
    bool sessionRevokeConfirmationRunning() const { return _sessionRevokeRunning; }
    // Ends another own device's session from the devices pane: the target is
    // told (best effort), then its registration is deleted. True when the key
    // server confirmed; the refusals are state errors with the pane's texts.
    QCoro::Task<bool> endDeviceSession(QString targetDeviceId);
    static constexpr int64_t kRevokeEnvelopeWaitMs = 3'000;
    static constexpr int64_t kRevokeDeliveryGraceMs = 1'500;
    // A session-revoked command from the inbound path: only one from an own
    // device, for this device and the own profile, starts the confirmation
    // (detached); anything else is ignored.
    void _handleSessionRevokedCommand(const QString& text, const QString& senderDeviceId, bool ownSender);

    // ---- Announcing a rotated identity (devices_service_announce.cpp) ----

    // Sends a durable typing-stop to up to 50 recent direct peers, 250 ms
    // apart, so that they open a session to the new device; removes the
    // pending flag when done. Never fails; one sweep at a time.
    QCoro::Task<void> _runI1RotationAnnounceSweep();
    static constexpr int kAnnounceMaxPeers = 50;
    static constexpr int64_t kAnnounceStartDelayMs = 3'000;
    static constexpr int64_t kAnnounceSpacingMs = 250;
    bool announceSweepInFlight() const { return _announceSweepInFlight; }

    // Raises "devices:<profile id>" on the runtime's change hub, unless
    // nobody listens.
    void raiseDevicesChange(const QString& profileId);

    // ---- Desktop link requests ----

    // Newest first for requests made here.
    const QList<DesktopLinkRequest>& desktopLinkRequests() const { return _desktopLinkRequests; }
    // The link flow puts its new list in place before it saves.
    void _replaceDesktopLinkRequests(QList<DesktopLinkRequest> requests) { _desktopLinkRequests = std::move(requests); }
    // Replaces the list with the stored one (expired and unreadable entries
    // left out; unreadable text gives none).
    void _loadDesktopLinkRequestsFromPrefs(PreferencesStore& prefs);
    // Drops the expired requests, whatever their status, and stores the rest.
    void _saveDesktopLinkRequestsToPrefs();

    // ---- Key set-up (devices_service_keys.cpp) ----

    static constexpr const char* kKeysPublishedPrefix = "keys_published_v1";
    static constexpr const char* kLastKeysPublishAtKey = "last_keys_publish_at_ms_v1";
    static constexpr const char* kOtkRemainingPrefix = "keys_otk_remaining_v1_";
    static constexpr const char* kAllowRepairOnceKey = "allow_missing_current_device_repair_once_v1";
    static constexpr const char* kReplacesHintKey = "i1_replaces_hint_v1";
    static constexpr const char* kAnnouncePendingKey = "i1_announce_pending_v1";
    static constexpr const char* kPendingDeviceDeletesKey = "pending_device_deletes_v1";
    // Republishing an unchanged pair after this long renews its prekeys.
    static constexpr int64_t kRepublishAfterMs = 43'200'000;
    static constexpr int64_t kRepairSpacingMs = 20'000;

    static bool _isServerBackedProfileId(const QString& id);
    // Runs the account and device set-up on the key server, after every
    // set-up queued before it. True when this device is registered and its
    // keys are current; false without a usable profile when none may be
    // made. A caller that stops waiting does not stop the job.
    QCoro::Task<bool> _ensureKeysSetup(bool allowCreateProfile, bool allowMissingCurrentDeviceRepair = false);
    // Runs `job` after every job queued before it has finished, whatever
    // their outcome.
    template <class T> SharedTask<T> _serializeKeysSetup(std::function<QCoro::Task<T>()> job);
    QCoro::Task<bool> _ensureKeysSetupInternal(bool allowCreateProfile, bool allowMissingCurrentDeviceRepair);
    // This device's identity public key, "" without both ids.
    QCoro::Task<QString> identityKeyPubB64();
    QCoro::Task<bool> repairMissingCurrentDeviceKeysRegistration();
    // The repair at most once per 20 s and never two at once; false when
    // it did not run or failed.
    QCoro::Task<bool> _repairKeysIdentityForSendOnce();
    static bool _isMissingCurrentKeysDeviceError(const std::exception& error);
    QCoro::Task<void> _clearDesktopLocalOnlyProfileState();
    // The key-server refusal as the linking failure the screen shows; a
    // device-unlinked refusal shows `unlinkedText`.
    static DesktopLinkFailure _desktopLinkFailureFromKeysPolicy(
        const KeysPolicyFailure& failure, const QString& unlinkedText);
    // An identity change: a key set-up job still running stops at its next
    // step instead of writing for the old identity, and none starts until
    // _resumeKeysSetup (a restarted controller starts open).
    void _abandonKeysSetupJobs();
    void _resumeKeysSetup() { _keysSetupHeld = false; }
    // Queues the server-side delete of a replaced device of the profile.
    void _recordPendingDeviceDelete(const QString& deviceId, const QString& profileId);

    // ---- Signed key-server reads (devices_service_auth.cpp) ----

    // None without both ids or when the key material cannot be loaded or
    // signed; never throws.
    QCoro::Task<std::optional<KeysAuthEnvelope>> _buildKeysAuthEnvelope(KeysAuthTextBuilder builder);
    QCoro::Task<std::vector<Json>> _fetchBundleAuthed(QString profileId);
    QCoro::Task<std::optional<std::vector<Json>>> _fetchDeviceBundleAuthed(QString deviceId);
    QCoro::Task<QStringList> _listDevicesAuthed(QString profileId);
    QCoro::Task<std::vector<KeysDeviceStatus>> _listDeviceStatusesAuthed(QString profileId);
    QCoro::Task<std::optional<KeysDeviceSelfStatus>> _desktopSelfStatus();
    // The desktop key pulse: signs the desktop out when the key server says
    // it was unlinked; never fails.
    QCoro::Task<void> _checkDesktopStillLinked();
    // The undated text, or the dated one with its reason when the status
    // says when (and why) this computer was unlinked.
    static QString desktopUnlinkedMessage(
        const std::optional<KeysDeviceSelfStatus>& status, const AppLocalizations& texts);
    // In English.
    static QString desktopUnlinkedMessage(const std::optional<KeysDeviceSelfStatus>& status);
    // In the interface's language.
    QString _unlinkedText(const std::optional<KeysDeviceSelfStatus>& status) const;

    // ---- Stale device registrations (devices_service_auth.cpp) ----

    static constexpr size_t kMaxPendingDeviceDeletes = 64;
    // The stored queue: its object entries with a non-blank "did".
    static Json _readPendingDeviceDeletes(const std::optional<QString>& text);
    void _writePendingDeviceDeletes(Json queue);
    // True when the key server confirmed the delete; never throws.
    QCoro::Task<bool> _deleteDeviceRegistrationFromServer(
        QString targetDeviceId, QString profileId, QString profileSecretB64 = {}, QString requesterDeviceId = {});
    QCoro::Task<void> _drainPendingDeviceDeletes(QString profileId, QString requesterDeviceId);

    // The waits of a rate-limited bundle fetch.
    static constexpr int64_t kBundleRateLimitBackoffMs[3] = {400, 900, 1600};
    // One wait of the service on the scheduler (devices_service_keys.cpp).
    struct SleepState;

private:
    QCoro::Task<bool> _registerCurrentDevice(QString profileSecret);
    QCoro::Task<void> _replaceDeviceIdentity();
    QCoro::Task<void> _afterRegistration(QString profileSecret, bool allowMissingCurrentDeviceRepair);
    QCoro::Task<void> _publishKeys(QString profileId, QString deviceId, QString profileSecret);
    // Up to `tries` calls; a policy refusal is rethrown at once, other
    // errors wait 250 ms + 350 ms per earlier attempt.
    template <class T> QCoro::Task<T> _retry(std::function<QCoro::Task<T>()> call, int tries = 3);
    // A wait on the runtime's scheduler that stop() ends early; throws
    // when the service stopped meanwhile.
    QCoro::Task<void> _sleep(int64_t ms);
    PreferencesStore& _prefs() { return _host.devicesPreferences(); }
    QString _trimmedProfileId() const { return _host.devicesProfileId().trimmed(); }
    QString _trimmedDeviceId() const { return _host.devicesOwnDeviceId().trimmed(); }

    RuntimeContext& _ctx;
    DevicesHost& _host;
    LifetimeGuard _lifetime;
    // The last queued key set-up; the next one starts when it ends.
    SharedTask<void> _keysSetupTail;
    int64_t _keysSetupJobCounter = 0;
    std::vector<std::weak_ptr<SleepState>> _sleeps;
    bool _sessionRevokeRunning = false;
    bool _ownDeviceMissing = false;
    int64_t _lastUnknownDeviceProbeAtMs = 0;
    bool _announceSweepInFlight = false;
    int _badSignatureStreak = 0;
    bool _badSignatureRelinkStarted = false;
    int64_t _identityEpoch = 0;
    int64_t _runningJobEpoch = 0;
    bool _keysSetupHeld = false;
    // Whether the identity is still the one the running key-setup job began
    // with. A job checks its lifetime token first: once the service is gone,
    // nothing of it may be touched.
    bool _keysJobEpochCurrent() const;
    bool _repairInFlight = false;
    int64_t _lastRepairAtMs = 0;
    QSet<QString> _knownOwnDeviceIds;
    QList<DesktopLinkRequest> _desktopLinkRequests;
};

} // namespace quorvell
