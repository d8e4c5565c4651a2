#pragma once

// The account's backups: the safe backup collected from the running account
// (identity, keys, settings, contacts, a snapshot of the store, files), its
// restore onto this installation with the import that waits for the new
// store, the device files and the automatic backup with its health, the copy
// on the key server bound to the backup password, the recovery kit and
// social recovery through guardians. The formats are backup/'s; what the
// service needs of the account comes through AccountBackupHost.

#include "account_backup/account_backup_host.h"
#include "backup/recovery_kit.h"
#include "backup/safe_backup.h"
#include "backup/safe_backup_upload_gate.h"
#include "backup/social_recovery.h"
#include "core/json.h"
#include "core/lifetime.h"
#include "session/session_service.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvell {

struct BackupUpload;

class AppDb;
class IdentitySwapStaging;
class RuntimeContext;

// A failure the user sees as a sentence; what() is "Bad state: " + message.
class BackupStateError : public std::runtime_error {
public:
    explicit BackupStateError(const QString& message);
    const QString& message() const { return _message; }

private:
    QString _message;
};

// A restore that failed after its checks. What it had changed was put back,
// so the previous installation is kept (previousDataKept() says whether every
// part of it came back). what() is the report in the interface's language.
class SafeBackupRestoreFailed : public std::runtime_error {
public:
    SafeBackupRestoreFailed(const QString& message, std::exception_ptr cause, bool previousDataKept);
    const std::exception_ptr& cause() const { return _cause; }
    bool previousDataKept() const { return _previousDataKept; }

private:
    std::exception_ptr _cause;
    bool _previousDataKept;
};

enum class SafeBackupHealth { off, failing, pending, stale, ok };

// The identity every backup and kit carries.
struct RestoreIdentityMaterial {
    QString profileId;
    QString profileSecretB64;
    QString deviceId;
    QString deviceKeysMaterialJson;
    QString serverBinding;
    std::optional<QString> accountIdentitySeedB64;
};

struct ServerBackupFetch {
    bool exists = false;
    std::optional<QString> payload;
    int64_t updatedAtMs = 0;
};

struct SafeBackupUploadResult {
    QString profileId;
    int64_t bytes = 0;
    int64_t updatedAtMs = 0;
};

struct SignedBackupAccess {
    QString accessSaltB64;
    QString accessVerifierB64;
    QString sigB64;
};

struct SocialRecoveryProgress {
    int received = 0;
    int threshold = 0;
};

// What a guardian's screen shows before a share leaves: whose share, and
// the profile the request code asks it to go to.
struct GuardianReleaseRequest {
    QString ownerProfileId;
    QString ownerName;
    QString requesterProfileId;
    QString nonce;
    // The request comes from a profile other than the share's owner.
    bool requesterIsOtherProfile = false;
};

class AccountBackupService final : public SessionService {
public:
    // Preferences of the automatic backup.
    static constexpr const char* kAutoEnabledKey = "safe_backup_auto_enabled_v1";
    static constexpr const char* kAutoServerEnabledKey = "safe_backup_auto_server_enabled_v1";
    static constexpr const char* kAutoDeviceEnabledKey = "safe_backup_auto_device_enabled_v1";
    static constexpr const char* kIncludeMediaKey = "safe_backup_include_media_v1";
    static constexpr const char* kAutoIntervalKey = "safe_backup_auto_interval_min_v1";
    static constexpr const char* kLastAutoAttemptKey = "safe_backup_last_auto_attempt_at_ms_v1";
    static constexpr const char* kLastAutoSuccessKey = "safe_backup_last_auto_success_at_ms_v1";
    static constexpr const char* kLastAutoErrorKey = "safe_backup_last_auto_error_v1";
    static constexpr const char* kLastDevicePathKey = "safe_backup_last_device_path_v1";
    static constexpr const char* kLastDeviceSavedKey = "safe_backup_last_device_saved_at_ms_v1";
    static constexpr const char* kLastEventCountKey = "safe_backup_last_event_count_v1";
    static constexpr const char* kExternalPathKey = "safe_backup_external_file_path_v1";
    static constexpr const char* kLastServerSavedKey = "safe_backup_last_server_saved_at_ms_v1";
    static constexpr const char* kServerAccessBoundKey = "safe_backup_server_access_bound_v1";
    // The import that waits for the new store, and its start-up attempts.
    static constexpr const char* kPendingImportKey = "pending_safe_import_v1";
    static constexpr const char* kPendingImportAttemptsKey = "pending_safe_import_attempts_v1";
    static constexpr const char* kServerBindingKey = "server_binding_v1";
    static constexpr const char* kKeysPublishedPrefix = "keys_published_v1";
    // Device files.
    static constexpr const char* kBackupFolder = "safe_backups";
    static constexpr const char* kLatestFileName = "safe_backup_latest.quorvell";
    // Local values of social recovery.
    static constexpr const char* kGuardiansKey = "social_recovery_guardians_v1";
    static constexpr const char* kShareKeyPrefix = "guardian_share_v1:";
    static constexpr const char* kShareIndexKey = "guardian_share_index_v1";
    static constexpr const char* kRequestKey = "social_recovery_request_v1";
    static constexpr const char* kReleasesKey = "social_recovery_releases_v1";
    // Guardian command prefixes.
    static constexpr const char* kGuardianSharePrefix = "__quorvell_guardian_share_v1__:";
    static constexpr const char* kGuardianAckPrefix = "__quorvell_guardian_ack_v1__:";
    static constexpr const char* kGuardianRevokePrefix = "__quorvell_guardian_revoke_v1__:";
    static constexpr const char* kGuardianReleasePrefix = "__quorvell_guardian_release_v1__:";

    static constexpr int64_t kMinIntervalMin = 5;
    static constexpr int64_t kMaxIntervalMin = 10'080;
    static constexpr int64_t kDefaultIntervalMin = 1'440;
    // Files above this are read on a worker thread.
    static constexpr int64_t kInlineReadMaxBytes = 262'144;
    static constexpr int64_t kFaceFileCapBytes = 4'194'304;
    static constexpr int64_t kServerMaxBytes = 209'715'200;
    static constexpr int kPendingImportMaxAttempts = 3;

    // The snapshot's tables, in order.
    static const QStringList& snapshotTables();

    AccountBackupService(RuntimeContext& ctx, AccountBackupHost& host);
    ~AccountBackupService() override;
    AccountBackupService(const AccountBackupService&) = delete;
    AccountBackupService& operator=(const AccountBackupService&) = delete;

    const char* serviceName() const override { return "account_backup"; }
    // Loads the automatic-backup settings.
    void startLocal() override;
    void stop() override;

    // ---- Safe backup contents (account_backup_collect.cpp) ----
    QCoro::Task<QString> createSafeBackupPayload(bool includeMedia, QString password);
    QCoro::Task<SafeBackupPlainV1> _collectSafeBackupPlain(bool includeMedia);
    // The same record written straight to its plaintext text (the bytes
    // dumpJsonBytes(_collectSafeBackupPlain(..).toJson()) gives) without
    // holding the snapshot or the files as a tree.
    QCoro::Task<QByteArray> _collectSafeBackupText(bool includeMedia);
    QCoro::Task<RestoreIdentityMaterial> _collectRestoreIdentityMaterial();
    std::optional<QString> savedServerBinding();
    QCoro::Task<Json> _collectSafeBackupDbSnapshot(AppDb& db);
    // Relative path of `path` under `root` with "/" separators, or none.
    static std::optional<QString> _safeBackupRelativePath(const QString& path, const QString& root);
    static std::optional<QString> _basenameOrNull(const QString& path);
    Json _buildCosmeticsBackupMap(bool includeMedia);

    // ---- Restore (account_backup_restore.cpp) ----
    QCoro::Task<SafeBackupPlainV1> decryptSafeBackupPayloadForRestore(QString password, QString payload);
    QCoro::Task<void> restoreFromSafeBackup(SafeBackupPlainV1 plain, bool completeOnboarding = false);
    QCoro::Task<void> _rememberRestoredOwnDeviceIdsInDb(QStringList deviceIds, QString profileId);
    void _restoreCosmeticsFromSafeBackup(const SafeBackupPlainV1& plain);

    // ---- Pending import and restored paths (account_backup_import.cpp) ----
    // Start-up: applies a waiting import to the account's store, counting
    // the attempt first; gives up after the third failure.
    QCoro::Task<void> _importPendingSafeBackupIfAny();
    // Applies the import on a private connection of its own; never throws.
    QCoro::Task<bool> _tryApplyPendingSafeImportPayload(Json payload);
    QCoro::Task<void> _applyPendingSafeImportPayload(AppDb& db, Json payload);
    static Json _decodeSafeBackupDbSnapshot(const Json& value);
    static std::vector<std::pair<QString, QString>> _decodeSafeBackupFiles(const Json& value);
    void _restoreSafeBackupFilesToDocuments(const std::vector<std::pair<QString, QString>>& files);
    QCoro::Task<int64_t> _rebaseRestoredImagePaths(AppDb& db);

    // ---- Device files and automatic backups (account_backup_auto.cpp) ----
    QCoro::Task<QString> saveSafeBackupToDevice(bool includeMedia, QString password);
    void rememberSafeBackupExternalFilePath(const QString& path);
    QCoro::Task<void> _rememberBackedUpEventCount();
    // Runs the automatic backup when it is due (or at once when forced).
    QCoro::Task<void> _maybeRunAutoSafeBackup(bool force);
    void _kickImmediateAutoSafeBackup();
    QCoro::Task<void> setSafeBackupAutoEnabled(bool enabled);
    void setSafeBackupAutoServerEnabled(bool enabled);
    void setSafeBackupAutoDeviceEnabled(bool enabled);
    void setSafeBackupIncludeMedia(bool enabled);
    void setSafeBackupAutoIntervalMinutes(int64_t minutes);
    QCoro::Task<void> setSafeBackupAutoPassword(QString password);
    QCoro::Task<bool> hasSafeBackupAutoPassword();
    QCoro::Task<void> clearSafeBackupAutoPassword();
    void _clearSafeBackupError();
    QString safeBackupLastAutoError();
    int64_t safeBackupLastAutoSuccessAtMs();
    int64_t safeBackupLastDeviceSavedAtMs();
    int64_t safeBackupLastAnySuccessAtMs();
    SafeBackupHealth safeBackupHealth();
    bool safeBackupAutoEnabled() const { return _autoEnabled; }
    int64_t safeBackupAutoIntervalMin() const { return _autoIntervalMin; }
    QCoro::Task<std::optional<QString>> _firstAutoBackupOverwriteRefusal(
        int64_t currentEvents, QString password, QString profileId);

    // ---- Server copy (account_backup_server.cpp) ----
    QCoro::Task<bool> uploadSafeBackupToServer(QString password, std::optional<int64_t> skipIfStartedSinceMs = {});
    QCoro::Task<SafeBackupUploadResult> uploadSafeBackupToServerVerified(QString password);
    // An upload of text for this device and profile, dated, signed and bound
    // to the password (none when the password is blank).
    QCoro::Task<BackupUpload> _signedBackupUpload(
        QString text, QString payloadSha256B64, QString profileSecretB64, QString password);
    QCoro::Task<SignedBackupAccess> _signBackupSetWithAccess(QString deviceId, QString nonceB64, QString password,
        QString payloadSha256B64, QString profileId, int64_t tsMs);
    QCoro::Task<ServerBackupFetch> backupGetFromServer(
        QString profileId, bool signedRequest, std::optional<QString> backupPassword = {});
    QCoro::Task<bool> deleteServerBackup();
    bool hasServerBackupCopy();
    bool serverBackupNeedsAccessUpgrade();

    // ---- Recovery kit and social recovery (account_backup_recovery.cpp) ----
    QCoro::Task<QString> createRecoveryKitPayload(QString password);
    QCoro::Task<RecoveryKitPlainV1> _collectRecoveryKitPlain();
    QCoro::Task<void> restoreFromRecoveryKitPayload(QString password, QString payload);
    QCoro::Task<void> restoreFromRecoveryKit(RecoveryKitPlainV1 kit);
    QCoro::Task<SocialRecoveryGuardiansState> setupSocialRecovery(QStringList guardianProfileIds, int threshold);
    QCoro::Task<void> clearSocialRecovery();
    QCoro::Task<std::optional<SocialRecoveryGuardiansState>> socialRecoveryGuardians();
    // Every command text starting with "__quorvell_guardian_" from a peer.
    QCoro::Task<void> _handleGuardianCommand(QString senderProfileId, QString text);
    QCoro::Task<std::vector<GuardianShare>> heldGuardianShares();
    // What the guardian's screen shows for a scanned request code before it
    // asks to confirm; fails with "no share for this person" or "invalid
    // request code".
    QCoro::Task<GuardianReleaseRequest> describeGuardianReleaseRequest(QString ownerProfileId, QString requestCode);
    // Sends the held share of the owner to the profile the code names, only
    // when `confirmedRequesterProfileId` is that profile (what the guardian
    // saw and confirmed); otherwise fails with "requester not confirmed".
    QCoro::Task<void> releaseGuardianShare(
        QString ownerProfileId, QString requestCode, QString confirmedRequesterProfileId);
    QCoro::Task<RecoveryRequestCode> startSocialRecoveryRequest();
    QCoro::Task<void> cancelSocialRecoveryRequest();
    QCoro::Task<SocialRecoveryProgress> socialRecoveryProgress();
    QCoro::Task<void> _acceptGuardianRelease(Json command);
    const QString& socialRecoveryErrorCode() const { return _socialRecoveryErrorCode; }
    static QString _guardianCommand(const char* prefix, const Json& object);

private:
    friend class AccountBackupServiceTestPeer;

    QCoro::Task<std::optional<Json>> _kvJson(QString key);
    QCoro::Task<void> _kvSetJson(QString key, Json value);
    QCoro::Task<void> _kvDelete(QString key);
    QCoro::Task<void> _setHeldShareOwners(QStringList owners);
    QCoro::Task<void> _sendGuardianRevoke(QString guardianProfileId, int64_t version);
    // The members before the snapshot, with the path lists the files are
    // collected from.
    QCoro::Task<SafeBackupPlainV1> _collectSafeBackupHead(QStringList* avatarSet, QStringList* coverSet);
    // Cosmetics, portable preferences and the creation time.
    void _completeSafeBackupTail(SafeBackupPlainV1& plain, bool includeMedia);
    // The files to back up: relative path -> full path.
    QCoro::Task<std::map<QString, QString>> _collectFiles(bool includeMedia, QStringList gallery,
        QStringList backgrounds, QStringList music, QStringList avatarSet, QStringList coverSet);
    QCoro::Task<void> _addFileIfExists(QString path, QString root, std::map<QString, QString>* files,
        std::vector<QString>* order, std::optional<int64_t> maxBytes);
    QCoro::Task<QString> _sealForServer(QString password, QString* profileSecretB64);
    QCoro::Task<void> _storeAutoError(QString text);
    void _throwIfTransportBlocked() const;
    QString _documentsDir() const;
    // The restore's steps after its checks, each change staged in `staged`.
    QCoro::Task<void> _replaceInstallationFromSafeBackup(
        SafeBackupPlainV1 plain, bool completeOnboarding, IdentitySwapStaging& staged);
    QCoro::Task<void> _replaceInstallationFromRecoveryKit(RecoveryKitPlainV1 kit, IdentitySwapStaging& staged);
    // Registers the undo of the restored profile's keychain entries (profile
    // secret, device keys, account identity) before they are written.
    QCoro::Task<void> _stageRestoredIdentitySecrets(IdentitySwapStaging& staged, QString profileId, QString deviceId);
    void _writeIdentityPrefs(const QString& profileId, const QString& deviceId, const QString& serverBinding);
    void _notify() { _host.backupRaiseChange(); }

    RuntimeContext& _ctx;
    AccountBackupHost& _host;
    SafeBackupUploadGate _uploadGate;
    LifetimeGuard _lifetime;
    bool _stopped = false;
    bool _autoEnabled = false;
    bool _autoServerEnabled = true;
    bool _autoDeviceEnabled = true;
    bool _includeMedia = false;
    int64_t _autoIntervalMin = kDefaultIntervalMin;
    bool _autoRunInProgress = false;
    QString _socialRecoveryErrorCode;
};

} // namespace quorvell
