#pragma once

// The client of the key server: key bundles, device registration and lists,
// the signed configuration and endpoint list. It only moves data: callers
// build and sign the canonical texts (AuthSigner) with the server clock's
// time and pass the signature in.

#include "core/json_fwd.h"
#include "transport/http_message.h"
#include "transport/service_health_status.h"

#include <QString>
#include <QStringList>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace quorvell {

class ResilientHttpClient;
class RuntimeContext;

// A key-server operation that failed: "<operation> failed: <status> <text>".
class KeysError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class KeysPolicyFailureCode {
    profileDeviceLimitReached,
    desktopCompanionLimitReached,
    serverError,
    invalidProfileId,
    invalidDeviceId,
    invalidIdentityKey,
    challengeMissing,
    challengeExpired,
    challengeNonceMismatch,
    clockSkew,
    signatureInvalid,
    profileSecretMissing,
    profileSecretInvalidFormat,
    profileSecretMismatch,
    profileSecretRequired,
    profileNotFound,
    deviceIdentityKeyMismatch,
    storeError,
    deviceUnlinked,
    unknown,
};

KeysPolicyFailureCode keysPolicyFailureCodeFromWire(const QString& wire);
QString keysPolicyFailureCodeName(KeysPolicyFailureCode code);

// A registration the server refused by policy.
class KeysPolicyFailure : public std::runtime_error {
public:
    KeysPolicyFailure(KeysPolicyFailureCode code, QString message);
    KeysPolicyFailureCode code() const { return _code; }
    const QString& message() const { return _message; }
    // Worth running the whole registration again (challenge first).
    bool isTransientRetryable() const;

private:
    KeysPolicyFailureCode _code;
    QString _message;
};

// The four signature headers of a signed request.
struct RequestSignature {
    QString deviceId; // the requesting device
    int64_t tsMs = 0;
    QString nonceB64;
    QString signatureB64;

    bool complete() const { return !deviceId.isEmpty() && !nonceB64.isEmpty() && !signatureB64.isEmpty(); }
};

struct KeysDeviceStatus {
    QString deviceId;
    bool hasBundle = false;
    std::optional<QString> identityKeyPubB64;
    std::optional<QString> signedPrekeyPubB64;
    std::optional<QString> signedPrekeySigB64;

    bool hasBundleMetadata() const;
};

struct KeysDeviceSelfStatus {
    QString status = QStringLiteral("unknown");
    std::optional<QString> reason;
    std::optional<int64_t> unlinkedAtMs;

    bool isUnlinked() const { return status == u"unlinked"; }
};

struct DeviceChallenge {
    QString nonceB64;
    int64_t expiresAtMs = 0;
};

struct OneTimePrekey {
    int64_t prekeyId = 0;
    QString prekeyPubB64;
};

struct KeysPublication {
    QString profileId;
    QString profileSecretB64;
    QString deviceId;
    QString identityKeyPubB64;
    QString signedPrekeyPubB64;
    QString signedPrekeySigB64;
    int64_t signedPrekeyId = 1;
    std::vector<OneTimePrekey> oneTimePrekeys;
    QString accountIdentityPubB64; // sent with the certificate only when both are given
    QString deviceCertB64;
    int64_t tsMs = 0;
    QString nonceB64;
    QString signatureB64;
};

struct DeviceRegistration {
    QString profileId;
    QString profileSecretB64;
    QString deviceId;
    QString identityKeyPubB64;
    int64_t tsMs = 0;
    QString challengeNonceB64;
    QString signatureB64;
    QString replacesDeviceId;
};

struct CreateProfileResult {
    QString profileId;
    QString profileSecretB64;
};

struct ProfileMeta {
    bool exists = false;
    std::optional<QString> nickname;
    std::optional<QString> avatarPngB64;
    std::optional<QString> bio;
    std::optional<QString> privacyAudienceJson;
    int64_t updatedAtMs = 0;
    int64_t lastActiveAtMs = 0;
    std::optional<QString> frameId;
    std::optional<QString> coverId;
    std::optional<QString> coverPngB64;
    std::optional<QString> emojiStatus;
    std::optional<QString> premiumBadge;
    // The publisher's record signature over every field and the revision
    // (records of the old form carry none of these).
    std::optional<QString> publisherDeviceId;
    int64_t metaRev = 0;
    std::optional<QString> metaSignatureB64;
    // Whether the answer had "searchable_by_nickname" true.
    bool searchableByNickname = false;
};

// A profile-meta publication; a value not given is sent as null. The
// signature is the caller's over its profile-meta text.
struct ProfileMetaUpdate {
    QString profileId;
    QString profileSecretB64;
    QString deviceId;
    std::optional<QString> nickname;
    std::optional<QString> avatarPngB64;
    std::optional<QString> bio;
    std::optional<QString> privacyAudienceJson;
    bool searchableByNickname = false;
    QString signatureB64;
    std::optional<QString> frameId;
    std::optional<QString> coverId;
    std::optional<QString> coverPngB64;
    std::optional<QString> emojiStatus;
    std::optional<QString> premiumBadge;
    // The revision and the record signature readers check; sent only when
    // the revision is above 0.
    int64_t metaRev = 0;
    QString metaSignatureB64;
};

struct ProfileSearchItem {
    QString profileId;
    std::optional<QString> nickname;
};

struct ProfileInactivityStatus {
    bool exists = false;
    bool ok = false;
    std::optional<int64_t> deleteAfterInactivityMonths;
    int64_t lastActiveAtMs = 0;
};

// Why the last backup download found no backup ("wrong_password", "locked").
struct BackupRefusal {
    std::optional<QString> reason;
    std::optional<int64_t> retryAtMs;
};

struct ServerBackup {
    bool exists = false;
    std::optional<QString> payload;
    int64_t updatedAtMs = 0;
};

struct BackupUpload {
    QString profileId;
    QString profileSecretB64;
    QString deviceId;
    QString payload;
    QString payloadSha256B64;
    QString accessSaltB64; // both access values or neither are sent
    QString accessVerifierB64;
    int64_t tsMs = 0;
    QString nonceB64;
    QString signatureB64;
};

class KeysClient {
public:
    static constexpr int64_t kDefaultTimeoutMs = 8000;

    // responseKeys: the keys that sign the server's answers (the built-in
    // ones unless given).
    KeysClient(RuntimeContext& ctx, QUrl baseUrl, QString buildNumber,
        std::optional<std::map<QString, QString>> responseKeys = std::nullopt);
    ~KeysClient();
    KeysClient(const KeysClient&) = delete;
    KeysClient& operator=(const KeysClient&) = delete;

    // The "devices" objects as received. The signature is optional here.
    QCoro::Task<std::vector<Json>> fetchBundle(QString profileId, std::optional<RequestSignature> signature = {});
    QCoro::Task<std::vector<Json>> fetchDeviceBundle(QString deviceId, RequestSignature signature);
    // signature.deviceId is the device asking about itself.
    QCoro::Task<KeysDeviceSelfStatus> deviceSelfStatus(RequestSignature signature);
    QCoro::Task<QStringList> listDevices(QString profileId, RequestSignature signature);
    QCoro::Task<std::vector<KeysDeviceStatus>> listDeviceStatuses(QString profileId, RequestSignature signature);
    QCoro::Task<std::optional<QString>> lookupProfileByDeviceAuthed(QString targetDeviceId, RequestSignature signature);
    QCoro::Task<bool> deleteDevice(
        QString targetDeviceId, QString profileId, QString profileSecretB64, RequestSignature signature);
    QCoro::Task<bool> publishKeys(KeysPublication publication);
    QCoro::Task<DeviceChallenge> deviceChallenge(QString deviceId, QString profileId, QString profileSecretB64);
    // Throws KeysPolicyFailure for a refusal with an error code.
    QCoro::Task<bool> registerDeviceProof(DeviceRegistration registration);
    QCoro::Task<Json> getConfig();
    // The signed endpoint document; none when the server has none (404).
    QCoro::Task<std::optional<QString>> getTransportEndpoints();

    // Profiles, backups and health.
    QCoro::Task<CreateProfileResult> createProfile();
    QCoro::Task<bool> profileExists(QString profileId);
    // Throws KeysError when a text member has another type.
    QCoro::Task<ProfileMeta> getProfileMeta(QString profileId, std::optional<RequestSignature> signature = {});
    QCoro::Task<bool> setProfileMeta(ProfileMetaUpdate update);
    // Told the elite badge of every existing profile read: its id, the badge
    // (none for null or a non-text) and whether the answer had the key at all.
    std::function<void(const QString& profileId, const std::optional<QString>& badge, bool present)> onEliteBadge;
    // An empty query sends nothing; the signature is optional.
    QCoro::Task<std::vector<ProfileSearchItem>> searchProfiles(
        QString query, std::optional<RequestSignature> signature = {});
    QCoro::Task<bool> deleteProfile(QString profileId, QString profileSecretB64, RequestSignature signature);
    QCoro::Task<ProfileInactivityStatus> setProfileInactivity(
        QString profileId, QString profileSecretB64, int64_t months, RequestSignature signature);
    QCoro::Task<ProfileInactivityStatus> heartbeatProfileInactivity(
        QString profileId, QString profileSecretB64, RequestSignature signature);
    QCoro::Task<bool> backupSet(BackupUpload upload);
    QCoro::Task<ServerBackup> backupGet(
        QString profileId, QString accessProofB64 = {}, std::optional<RequestSignature> signature = {});
    QCoro::Task<QString> backupAccessChallenge(QString profileId);
    QCoro::Task<bool> backupDelete(QString profileId, QString profileSecretB64, RequestSignature signature);
    // Never throws: any failure is the unreachable status.
    QCoro::Task<ServiceHealthStatus> healthStatus();
    // A fresh HTTP client; everything else is kept.
    void resetConnections();

    // Time limit of a backup upload by the length of its JSON body.
    static int64_t backupUploadTimeoutMsFor(int64_t bodyLength);
    const BackupRefusal& lastBackupRefusal() const { return _backupRefusal; }

    std::optional<int64_t> lastOtkRemaining() const { return _otkRemaining; }
    std::optional<int64_t> lastOtkMinRemainingId() const { return _otkMinRemainingId; }

    void close();

private:
    QUrl url(const QString& path, const QList<QPair<QString, QString>>& query = {}) const;
    QCoro::Task<HttpResponse> get(QUrl url, HttpHeaders headers, int64_t timeoutMs = kDefaultTimeoutMs);
    QCoro::Task<HttpResponse> post(
        QUrl url, HttpHeaders headers, QByteArray body, int64_t timeoutMs = kDefaultTimeoutMs);
    void observeServerClock(const HttpResponse& response);
    QCoro::Task<std::vector<Json>> bundleRequest(QString op, QUrl url, HttpHeaders headers, bool withText);
    QCoro::Task<Json> listRequest(QString profileId, RequestSignature signature);

    RuntimeContext& _ctx;
    QUrl _baseUrl;
    QString _buildNumber;
    std::unique_ptr<ResilientHttpClient> _http;
    std::optional<std::map<QString, QString>> _responseKeys;
    std::optional<int64_t> _otkRemaining;
    std::optional<int64_t> _otkMinRemainingId;
    BackupRefusal _backupRefusal;
};

// The four "x-quorvell-" signature headers.
HttpHeaders signatureHeaders(const RequestSignature& signature);
// "<operation> failed: <status>" plus " <text>" when withText.
QString keysFailureMessage(const QString& operation, const HttpResponse& response, bool withText = true);
// The body as a JSON object, or KeysError "<operation> returned invalid json payload".
Json decodeJsonMap(const HttpResponse& response, const QString& operation);

} // namespace quorvell
