#include "transport/keys_client.h"

#include "core/diag_log.h"
#include "core/json.h"
#include "core/runtime_context.h"
#include "security/auth_signer.h"
#include "transport/keys_client_parse.h"
#include "transport/resilient_http_client.h"
#include "transport/response_signature.h"
#include "transport/server_clock.h"
#include "transport/transport_util_p.h"

#include <QUrlQuery>

#include <array>

namespace quorvell {

namespace {

struct CodeName {
    const char* wire;
    KeysPolicyFailureCode code;
    const char* name;
};

constexpr std::array kCodes = {
    CodeName{
        "profile_device_limit_reached", KeysPolicyFailureCode::profileDeviceLimitReached, "profileDeviceLimitReached"},
    CodeName{"desktop_companion_limit_reached", KeysPolicyFailureCode::desktopCompanionLimitReached,
        "desktopCompanionLimitReached"},
    CodeName{"server_error", KeysPolicyFailureCode::serverError, "serverError"},
    CodeName{"invalid_profile_id", KeysPolicyFailureCode::invalidProfileId, "invalidProfileId"},
    CodeName{"invalid_device_id", KeysPolicyFailureCode::invalidDeviceId, "invalidDeviceId"},
    CodeName{"invalid_identity_key", KeysPolicyFailureCode::invalidIdentityKey, "invalidIdentityKey"},
    CodeName{"challenge_missing", KeysPolicyFailureCode::challengeMissing, "challengeMissing"},
    CodeName{"challenge_expired", KeysPolicyFailureCode::challengeExpired, "challengeExpired"},
    CodeName{"challenge_nonce_mismatch", KeysPolicyFailureCode::challengeNonceMismatch, "challengeNonceMismatch"},
    CodeName{"clock_skew", KeysPolicyFailureCode::clockSkew, "clockSkew"},
    CodeName{"signature_invalid", KeysPolicyFailureCode::signatureInvalid, "signatureInvalid"},
    CodeName{"profile_secret_missing", KeysPolicyFailureCode::profileSecretMissing, "profileSecretMissing"},
    CodeName{"profile_secret_invalid_format", KeysPolicyFailureCode::profileSecretInvalidFormat,
        "profileSecretInvalidFormat"},
    CodeName{"profile_secret_mismatch", KeysPolicyFailureCode::profileSecretMismatch, "profileSecretMismatch"},
    CodeName{"profile_secret_required", KeysPolicyFailureCode::profileSecretRequired, "profileSecretRequired"},
    CodeName{"profile_not_found", KeysPolicyFailureCode::profileNotFound, "profileNotFound"},
    CodeName{
        "device_identity_key_mismatch", KeysPolicyFailureCode::deviceIdentityKeyMismatch, "deviceIdentityKeyMismatch"},
    CodeName{"store_error", KeysPolicyFailureCode::storeError, "storeError"},
    CodeName{"device_unlinked", KeysPolicyFailureCode::deviceUnlinked, "deviceUnlinked"},
};

using transport_util::ok2xx;
using transport_util::u8;

QByteArray jsonBody(const Json& j)
{
    return QByteArray::fromStdString(j.dump());
}

const QByteArray kJson = "application/json";

} // namespace

KeysPolicyFailureCode keysPolicyFailureCodeFromWire(const QString& wire)
{
    const std::string w = wire.trimmed().toStdString();
    for (const auto& c : kCodes) {
        if (w == c.wire) {
            return c.code;
        }
    }
    return KeysPolicyFailureCode::unknown;
}

QString keysPolicyFailureCodeName(KeysPolicyFailureCode code)
{
    for (const auto& c : kCodes) {
        if (c.code == code) {
            return QStringLiteral("KeysPolicyFailureCode.") + QLatin1String(c.name);
        }
    }
    return QStringLiteral("KeysPolicyFailureCode.unknown");
}

KeysPolicyFailure::KeysPolicyFailure(KeysPolicyFailureCode code, QString message)
    : std::runtime_error((keysPolicyFailureCodeName(code) + QStringLiteral(": ") + message).toStdString())
    , _code(code)
    , _message(std::move(message))
{
}

bool KeysPolicyFailure::isTransientRetryable() const
{
    switch (_code) {
    case KeysPolicyFailureCode::challengeMissing:
    case KeysPolicyFailureCode::challengeExpired:
    case KeysPolicyFailureCode::challengeNonceMismatch:
    case KeysPolicyFailureCode::clockSkew:
    case KeysPolicyFailureCode::storeError:
        return true;
    default:
        return false;
    }
}

bool KeysDeviceStatus::hasBundleMetadata() const
{
    const auto present = [](const std::optional<QString>& v) { return v && !v->trimmed().isEmpty(); };
    return present(identityKeyPubB64) && present(signedPrekeyPubB64) && present(signedPrekeySigB64);
}

HttpHeaders signatureHeaders(const RequestSignature& s)
{
    return {{"x-quorvell-device-id", s.deviceId.toUtf8()}, {"x-quorvell-ts-ms", QByteArray::number(s.tsMs)},
        {"x-quorvell-nonce-b64", s.nonceB64.toUtf8()}, {"x-quorvell-signature-b64", s.signatureB64.toUtf8()}};
}

QString keysFailureMessage(const QString& operation, const HttpResponse& response, bool withText)
{
    QString message = operation + QStringLiteral(" failed: ") + QString::number(response.status);
    if (withText) {
        message += u' ' + response.text();
    }
    return message;
}

Json decodeJsonMap(const HttpResponse& response, const QString& operation)
{
    return keys_answer::decode(response.text(), operation);
}

KeysClient::KeysClient(
    RuntimeContext& ctx, QUrl baseUrl, QString buildNumber, std::optional<std::map<QString, QString>> responseKeys)
    : _ctx(ctx)
    , _baseUrl(std::move(baseUrl))
    , _buildNumber(std::move(buildNumber))
    , _http(std::make_unique<ResilientHttpClient>(ctx, _buildNumber))
    , _responseKeys(std::move(responseKeys))
{
}

KeysClient::~KeysClient() = default;

void KeysClient::close()
{
    _http->close();
}

QUrl KeysClient::url(const QString& path, const QList<QPair<QString, QString>>& query) const
{
    QUrl u = _baseUrl.resolved(QUrl(path, QUrl::StrictMode));
    if (!query.isEmpty()) {
        QUrlQuery q;
        for (const auto& [k, v] : query) {
            q.addQueryItem(
                QString::fromLatin1(QUrl::toPercentEncoding(k)), QString::fromLatin1(QUrl::toPercentEncoding(v)));
        }
        u.setQuery(q.query(QUrl::FullyEncoded), QUrl::StrictMode);
    }
    return u;
}

void KeysClient::observeServerClock(const HttpResponse& response)
{
    bool changed = response.clockChanged;
    const QByteArray date = response.header("date").trimmed();
    if (!date.isEmpty()) {
        changed = ServerClock::instance(_ctx).observeServerDate(QString::fromLatin1(date)) || changed;
    }
    if (changed) {
        _ctx.diag().event(QStringLiteral("keys"), QStringLiteral("server_clock_skew"),
            {{QStringLiteral("offset_s"),
                QVariant(static_cast<qlonglong>(roundedSeconds(ServerClock::instance(_ctx).offsetMs())))}});
    }
}

QCoro::Task<HttpResponse> KeysClient::get(QUrl target, HttpHeaders headers, int64_t timeoutMs)
{
    std::optional<QString> nonce;
    if (responseSignedPath(target.path(QUrl::FullyEncoded))) {
        ServerAuthEnforcement::of(_ctx).ensureRestored(_ctx);
        nonce = newResponseNonce();
        setHeader(headers, "x-quorvell-resp-nonce", nonce->toLatin1());
    }
    HttpRequest request;
    request.url = std::move(target);
    request.headers = std::move(headers);
    request.timeoutMs = timeoutMs;
    HttpResponse response = co_await _http->send(request);
    observeServerClock(response);
    if (nonce) {
        checkSignedResponse(_ctx, request, *nonce, response, _responseKeys);
    }
    co_return response;
}

QCoro::Task<HttpResponse> KeysClient::post(QUrl target, HttpHeaders headers, QByteArray body, int64_t timeoutMs)
{
    if (!body.isEmpty()) {
        setHeader(headers, "content-type", kJson);
    }
    HttpRequest request;
    request.method = "POST";
    request.url = std::move(target);
    request.headers = std::move(headers);
    request.body = std::move(body);
    request.timeoutMs = timeoutMs;
    HttpResponse response = co_await _http->send(std::move(request));
    observeServerClock(response);
    co_return response;
}

QCoro::Task<std::vector<Json>> KeysClient::bundleRequest(QString op, QUrl target, HttpHeaders headers, bool withText)
{
    const HttpResponse r = co_await get(std::move(target), std::move(headers));
    if (!ok2xx(r)) {
        throw KeysError(keysFailureMessage(op, r, withText).toStdString());
    }
    co_return keys_answer::bundleDevices(decodeJsonMap(r, op));
}

QCoro::Task<std::vector<Json>> KeysClient::fetchBundle(QString profileId, std::optional<RequestSignature> signature)
{
    HttpHeaders headers;
    if (signature && signature->complete()) {
        headers = signatureHeaders(*signature);
    }
    co_return co_await bundleRequest(QStringLiteral("fetchBundle"),
        url(QStringLiteral("/v1/keys/bundle/") + urlPathSegment(profileId)), std::move(headers), true);
}

QCoro::Task<std::vector<Json>> KeysClient::fetchDeviceBundle(QString deviceId, RequestSignature signature)
{
    co_return co_await bundleRequest(QStringLiteral("fetchDeviceBundle"),
        url(QStringLiteral("/v1/device/%1/bundle").arg(urlPathSegment(deviceId))), signatureHeaders(signature), false);
}

QCoro::Task<KeysDeviceSelfStatus> KeysClient::deviceSelfStatus(RequestSignature signature)
{
    const HttpResponse r = co_await get(url(QStringLiteral("/v1/device/self_status")), signatureHeaders(signature));
    if (!ok2xx(r)) {
        throw KeysError(keysFailureMessage(QStringLiteral("deviceSelfStatus"), r, false).toStdString());
    }
    co_return keys_answer::deviceSelfStatus(decodeJsonMap(r, QStringLiteral("deviceSelfStatus")));
}

QCoro::Task<Json> KeysClient::listRequest(QString profileId, RequestSignature signature)
{
    HttpHeaders headers;
    if (signature.complete()) {
        headers = signatureHeaders(signature);
    }
    const HttpResponse r
        = co_await get(url(QStringLiteral("/v1/profile/%1/devices").arg(urlPathSegment(profileId))), headers);
    if (!ok2xx(r)) {
        throw KeysError(keysFailureMessage(QStringLiteral("listDevices"), r).toStdString());
    }
    co_return decodeJsonMap(r, QStringLiteral("listDevices"));
}

QCoro::Task<QStringList> KeysClient::listDevices(QString profileId, RequestSignature signature)
{
    co_return keys_answer::deviceIds(co_await listRequest(std::move(profileId), std::move(signature)));
}

QCoro::Task<std::vector<KeysDeviceStatus>> KeysClient::listDeviceStatuses(QString profileId, RequestSignature signature)
{
    co_return keys_answer::deviceStatuses(co_await listRequest(std::move(profileId), std::move(signature)));
}

QCoro::Task<std::optional<QString>> KeysClient::lookupProfileByDeviceAuthed(
    QString targetDeviceId, RequestSignature signature)
{
    const HttpResponse r = co_await get(
        url(QStringLiteral("/v1/device/") + urlPathSegment(targetDeviceId)), signatureHeaders(signature));
    if (!ok2xx(r)) {
        throw KeysError(keysFailureMessage(QStringLiteral("lookupProfileByDeviceAuthed"), r).toStdString());
    }
    co_return keys_answer::profileOfDevice(decodeJsonMap(r, QStringLiteral("lookupProfileByDeviceAuthed")));
}

QCoro::Task<bool> KeysClient::deleteDevice(
    QString targetDeviceId, QString profileId, QString profileSecretB64, RequestSignature signature)
{
    HttpHeaders headers = signatureHeaders(signature);
    headers.append({QByteArray("x-quorvell-profile-secret-b64"), profileSecretB64.toUtf8()});
    Json body = Json::object();
    body["profile_id"] = u8(profileId);
    body["device_id"] = u8(targetDeviceId);
    const HttpResponse r = co_await post(url(QStringLiteral("/v1/device/delete")), headers, jsonBody(body));
    if (!ok2xx(r)) {
        throw KeysError(keysFailureMessage(QStringLiteral("deleteDevice"), r).toStdString());
    }
    co_return keys_answer::flag(decodeJsonMap(r, QStringLiteral("deleteDevice")), "ok");
}

QCoro::Task<bool> KeysClient::publishKeys(KeysPublication p)
{
    Json prekeys = Json::array();
    for (const auto& k : p.oneTimePrekeys) {
        Json e = Json::object();
        e["prekey_id"] = k.prekeyId;
        e["prekey_pub_b64"] = u8(k.prekeyPubB64);
        prekeys.push_back(std::move(e));
    }
    Json body = Json::object();
    body["profile_id"] = u8(p.profileId);
    body["device_id"] = u8(p.deviceId);
    body["identity_key_pub_b64"] = u8(p.identityKeyPubB64);
    body["signed_prekey_pub_b64"] = u8(p.signedPrekeyPubB64);
    body["signed_prekey_sig_b64"] = u8(p.signedPrekeySigB64);
    body["one_time_prekeys"] = prekeys;
    body["ts_ms"] = p.tsMs;
    body["nonce_b64"] = u8(p.nonceB64);
    body["signature_b64"] = u8(p.signatureB64);
    const QString account = p.accountIdentityPubB64.trimmed();
    const QString cert = p.deviceCertB64.trimmed();
    if (!account.isEmpty() && !cert.isEmpty()) {
        body["account_identity_pub_b64"] = u8(account);
        body["device_cert_b64"] = u8(cert);
    }
    if (p.signedPrekeyId != 1) {
        body["signed_prekey_id"] = p.signedPrekeyId;
    }
    HttpHeaders headers;
    headers.append({QByteArray("x-quorvell-profile-secret-b64"), p.profileSecretB64.toUtf8()});
    const HttpResponse r = co_await post(url(QStringLiteral("/v1/keys/publish")), headers, jsonBody(body));
    if (!ok2xx(r)) {
        throw KeysError(keysFailureMessage(QStringLiteral("publishKeys"), r).toStdString());
    }
    const keys_answer::PublishResult result
        = keys_answer::publishResult(decodeJsonMap(r, QStringLiteral("publishKeys")));
    _otkRemaining = result.otkRemaining;
    _otkMinRemainingId = result.otkMinRemainingId;
    co_return result.ok;
}

QCoro::Task<DeviceChallenge> KeysClient::deviceChallenge(QString deviceId, QString profileId, QString profileSecretB64)
{
    HttpHeaders headers;
    headers.append({QByteArray("x-quorvell-profile-secret-b64"), profileSecretB64.toUtf8()});
    QList<QPair<QString, QString>> query;
    query.append({QStringLiteral("profile_id"), profileId});
    query.append({QStringLiteral("device_id"), deviceId});
    const HttpResponse r = co_await get(url(QStringLiteral("/v1/device/challenge"), query), headers);
    if (!ok2xx(r)) {
        throw KeysError(keysFailureMessage(QStringLiteral("deviceChallenge"), r).toStdString());
    }
    co_return keys_answer::deviceChallenge(decodeJsonMap(r, QStringLiteral("deviceChallenge")));
}

QCoro::Task<bool> KeysClient::registerDeviceProof(DeviceRegistration reg)
{
    Json body = Json::object();
    body["profile_id"] = u8(reg.profileId);
    body["device_id"] = u8(reg.deviceId);
    body["identity_key_pub_b64"] = u8(reg.identityKeyPubB64);
    body["ts_ms"] = reg.tsMs;
    body["nonce_b64"] = u8(reg.challengeNonceB64);
    body["signature_b64"] = u8(reg.signatureB64);
    body["device_class"] = "desktop";
    body["device_label"] = "macOS Desktop";
    if (!reg.replacesDeviceId.trimmed().isEmpty()) {
        body["replaces_device_id"] = u8(reg.replacesDeviceId.trimmed());
    }
    HttpHeaders headers;
    headers.append({QByteArray("x-quorvell-profile-secret-b64"), reg.profileSecretB64.toUtf8()});
    const HttpResponse r = co_await post(url(QStringLiteral("/v1/device/register_proof")), headers, jsonBody(body));
    if (!ok2xx(r)) {
        throw KeysError(keysFailureMessage(QStringLiteral("registerDeviceProof"), r).toStdString());
    }
    co_return keys_answer::registerDeviceProof(decodeJsonMap(r, QStringLiteral("registerDeviceProof")));
}

QCoro::Task<Json> KeysClient::getConfig()
{
    const HttpResponse r = co_await get(url(QStringLiteral("/v1/config")), HttpHeaders());
    if (!ok2xx(r)) {
        throw KeysError(keysFailureMessage(QStringLiteral("getConfig"), r).toStdString());
    }
    co_return decodeJsonMap(r, QStringLiteral("getConfig"));
}

QCoro::Task<std::optional<QString>> KeysClient::getTransportEndpoints()
{
    const HttpResponse r = co_await get(url(QStringLiteral("/v1/transport/endpoints")), HttpHeaders());
    if (r.status == 404) {
        co_return std::nullopt;
    }
    if (!ok2xx(r)) {
        throw KeysError(keysFailureMessage(QStringLiteral("getTransportEndpoints"), r, false).toStdString());
    }
    co_return r.text();
}

} // namespace quorvell

namespace quorvell {

namespace {

HttpHeaders secretHeaders(const QString& secret, const std::optional<RequestSignature>& signature = std::nullopt)
{
    HttpHeaders h;
    if (signature) {
        h = signatureHeaders(*signature);
    }
    h.append({QByteArray("x-quorvell-profile-secret-b64"), secret.toUtf8()});
    return h;
}

} // namespace

void KeysClient::resetConnections()
{
    _http->close();
    _http = std::make_unique<ResilientHttpClient>(_ctx, _buildNumber);
}

int64_t KeysClient::backupUploadTimeoutMsFor(int64_t bodyLength)
{
    const int64_t seconds = (bodyLength + 255'999) / 256'000 + 10;
    return std::clamp<int64_t>(seconds, 30, 600) * 1000;
}

QCoro::Task<CreateProfileResult> KeysClient::createProfile()
{
    const HttpResponse r = co_await post(url(QStringLiteral("/v1/profile/create")), HttpHeaders(), QByteArray());
    if (!ok2xx(r)) {
        throw KeysError(keysFailureMessage(QStringLiteral("createProfile"), r).toStdString());
    }
    co_return keys_answer::createdProfile(decodeJsonMap(r, QStringLiteral("createProfile")));
}

QCoro::Task<bool> KeysClient::profileExists(QString profileId)
{
    const HttpResponse r = co_await get(url(QStringLiteral("/v1/profile/") + urlPathSegment(profileId)), HttpHeaders());
    if (!ok2xx(r)) {
        throw KeysError(keysFailureMessage(QStringLiteral("profileExists"), r).toStdString());
    }
    co_return keys_answer::flag(decodeJsonMap(r, QStringLiteral("profileExists")), "exists");
}

QCoro::Task<std::vector<ProfileSearchItem>> KeysClient::searchProfiles(
    QString query, std::optional<RequestSignature> signature)
{
    const QString q = query.trimmed();
    if (q.isEmpty()) {
        co_return std::vector<ProfileSearchItem>{};
    }
    HttpHeaders headers;
    if (signature && signature->complete()) {
        headers = signatureHeaders(*signature);
    }
    QList<QPair<QString, QString>> params;
    params.append({QStringLiteral("query"), q});
    params.append({QStringLiteral("limit"), QStringLiteral("20")});
    const HttpResponse r = co_await get(url(QStringLiteral("/v1/profile/search"), params), headers);
    if (!ok2xx(r)) {
        throw KeysError(keysFailureMessage(QStringLiteral("searchProfiles"), r).toStdString());
    }
    co_return keys_answer::profileSearch(decodeJsonMap(r, QStringLiteral("searchProfiles")));
}

QCoro::Task<bool> KeysClient::deleteProfile(QString profileId, QString profileSecretB64, RequestSignature signature)
{
    Json body = Json::object();
    body["profile_id"] = u8(profileId);
    const HttpResponse r = co_await post(
        url(QStringLiteral("/v1/profile/delete")), secretHeaders(profileSecretB64, signature), jsonBody(body));
    if (!ok2xx(r)) {
        throw KeysError(keysFailureMessage(QStringLiteral("deleteProfile"), r).toStdString());
    }
    co_return keys_answer::flag(decodeJsonMap(r, QStringLiteral("deleteProfile")), "ok");
}

QCoro::Task<ProfileInactivityStatus> KeysClient::setProfileInactivity(
    QString profileId, QString profileSecretB64, int64_t months, RequestSignature signature)
{
    Json body = Json::object();
    body["profile_id"] = u8(profileId);
    body["device_id"] = u8(signature.deviceId);
    body["delete_after_inactivity_months"] = months;
    body["ts_ms"] = signature.tsMs;
    body["nonce_b64"] = u8(signature.nonceB64);
    body["signature_b64"] = u8(signature.signatureB64);
    const HttpResponse r = co_await post(
        url(QStringLiteral("/v1/profile/inactivity/set")), secretHeaders(profileSecretB64), jsonBody(body));
    if (!ok2xx(r)) {
        throw KeysError(keysFailureMessage(QStringLiteral("setProfileInactivity"), r).toStdString());
    }
    co_return keys_answer::profileInactivity(decodeJsonMap(r, QStringLiteral("setProfileInactivity")));
}

QCoro::Task<ProfileInactivityStatus> KeysClient::heartbeatProfileInactivity(
    QString profileId, QString profileSecretB64, RequestSignature signature)
{
    Json body = Json::object();
    body["profile_id"] = u8(profileId);
    body["device_id"] = u8(signature.deviceId);
    body["ts_ms"] = signature.tsMs;
    body["nonce_b64"] = u8(signature.nonceB64);
    body["signature_b64"] = u8(signature.signatureB64);
    const HttpResponse r = co_await post(
        url(QStringLiteral("/v1/profile/inactivity/heartbeat")), secretHeaders(profileSecretB64), jsonBody(body));
    if (!ok2xx(r)) {
        throw KeysError(keysFailureMessage(QStringLiteral("heartbeatProfileInactivity"), r).toStdString());
    }
    co_return keys_answer::profileInactivity(decodeJsonMap(r, QStringLiteral("heartbeatProfileInactivity")));
}

QCoro::Task<bool> KeysClient::backupSet(BackupUpload u)
{
    Json body = Json::object();
    body["profile_id"] = u8(u.profileId);
    body["device_id"] = u8(u.deviceId);
    body["payload"] = u8(u.payload);
    body["payload_sha256_b64"] = u8(u.payloadSha256B64);
    body["ts_ms"] = u.tsMs;
    body["nonce_b64"] = u8(u.nonceB64);
    body["signature_b64"] = u8(u.signatureB64);
    if (!u.accessSaltB64.isEmpty() && !u.accessVerifierB64.isEmpty()) {
        body["access_salt_b64"] = u8(u.accessSaltB64);
        body["access_verifier_b64"] = u8(u.accessVerifierB64);
    }
    const QByteArray bytes = jsonBody(body);
    const qlonglong length = QString::fromUtf8(bytes).size();
    const int64_t timeoutMs = backupUploadTimeoutMsFor(length);
    const QString area = QStringLiteral("backup");
    _ctx.diag().event(area, QStringLiteral("upload_begin"),
        {{QStringLiteral("bytes"), length}, {QStringLiteral("timeout_s"), static_cast<qlonglong>(timeoutMs / 1000)}});
    const int64_t started = _ctx.clock().nowMs();
    HttpResponse r;
    try {
        r = co_await post(url(QStringLiteral("/v1/backup/set")), secretHeaders(u.profileSecretB64), bytes, timeoutMs);
    } catch (const std::exception& e) {
        _ctx.diag().event(area, QStringLiteral("upload_failed"),
            {{QStringLiteral("bytes"), length}, {QStringLiteral("timeout_s"), static_cast<qlonglong>(timeoutMs / 1000)},
                {QStringLiteral("ms"), static_cast<qlonglong>(_ctx.clock().nowMs() - started)},
                {QStringLiteral("reason"),
                    QString::fromLatin1(
                        dynamic_cast<const HttpTimeoutError*>(&e) ? "HttpTimeoutError" : "HttpTransportError")}});
        throw;
    }
    _ctx.diag().event(area, QStringLiteral("upload_done"),
        {{QStringLiteral("bytes"), length},
            {QStringLiteral("ms"), static_cast<qlonglong>(_ctx.clock().nowMs() - started)},
            {QStringLiteral("status"), r.status}});
    if (!ok2xx(r)) {
        throw KeysError(keysFailureMessage(QStringLiteral("backupSet"), r).toStdString());
    }
    co_return keys_answer::flag(decodeJsonMap(r, QStringLiteral("backupSet")), "ok");
}

QCoro::Task<ServerBackup> KeysClient::backupGet(
    QString profileId, QString accessProofB64, std::optional<RequestSignature> signature)
{
    HttpHeaders headers;
    if (signature && signature->complete()) {
        headers = signatureHeaders(*signature);
    }
    if (!accessProofB64.isEmpty()) {
        headers.append({QByteArray("x-quorvell-backup-access-b64"), accessProofB64.toUtf8()});
    }
    const HttpResponse r
        = co_await get(url(QStringLiteral("/v1/backup/") + urlPathSegment(profileId)), headers, 600'000);
    if (!ok2xx(r)) {
        throw KeysError(keysFailureMessage(QStringLiteral("backupGet"), r).toStdString());
    }
    keys_answer::BackupAnswer answer = keys_answer::backup(decodeJsonMap(r, QStringLiteral("backupGet")));
    _backupRefusal = answer.refusal;
    co_return answer.backup;
}

QCoro::Task<QString> KeysClient::backupAccessChallenge(QString profileId)
{
    const HttpResponse r
        = co_await get(url(QStringLiteral("/v1/backup/%1/challenge").arg(urlPathSegment(profileId))), HttpHeaders());
    if (!ok2xx(r)) {
        throw KeysError(keysFailureMessage(QStringLiteral("backupAccessChallenge"), r).toStdString());
    }
    co_return keys_answer::backupAccessSalt(decodeJsonMap(r, QStringLiteral("backupAccessChallenge")));
}

QCoro::Task<bool> KeysClient::backupDelete(QString profileId, QString profileSecretB64, RequestSignature signature)
{
    const HttpResponse r = co_await post(url(QStringLiteral("/v1/backup/%1/delete").arg(urlPathSegment(profileId))),
        secretHeaders(profileSecretB64, signature), QByteArray("{}"));
    if (!ok2xx(r)) {
        throw KeysError(keysFailureMessage(QStringLiteral("backupDelete"), r).toStdString());
    }
    co_return keys_answer::flag(decodeJsonMap(r, QStringLiteral("backupDelete")), "deleted");
}

QCoro::Task<ServiceHealthStatus> KeysClient::healthStatus()
{
    const QString service = QStringLiteral("keys");
    try {
        QList<QPair<QString, QString>> params;
        params.append({QStringLiteral("client_protocol_version"), QStringLiteral("1")});
        const HttpResponse r = co_await get(url(QStringLiteral("/health"), params), HttpHeaders());
        if (ok2xx(r) || r.status == 426) {
            co_return ServiceHealthStatus::fromHttpResponse(service, r.text());
        }
    } catch (const std::exception&) {
    }
    co_return ServiceHealthStatus::unreachable(service);
}

} // namespace quorvell

namespace quorvell {

namespace {

Json textOrNull(const std::optional<QString>& v)
{
    return v ? Json(v->toStdString()) : Json(nullptr);
}

} // namespace

QCoro::Task<ProfileMeta> KeysClient::getProfileMeta(QString profileId, std::optional<RequestSignature> signature)
{
    HttpHeaders headers;
    if (signature && signature->complete() && signature->tsMs != 0) {
        headers = signatureHeaders(*signature);
    }
    const HttpResponse r
        = co_await get(url(QStringLiteral("/v1/profile/%1/meta").arg(urlPathSegment(profileId))), headers);
    if (!ok2xx(r)) {
        throw KeysError(keysFailureMessage(QStringLiteral("getProfileMeta"), r).toStdString());
    }
    const Json j = decodeJsonMap(r, QStringLiteral("getProfileMeta"));
    if (onEliteBadge) {
        if (const auto badge = keys_answer::eliteBadge(j, profileId)) {
            onEliteBadge(badge->profileId, badge->badge, badge->present);
        }
    }
    co_return keys_answer::profileMeta(j);
}

QCoro::Task<bool> KeysClient::setProfileMeta(ProfileMetaUpdate u)
{
    Json body = Json::object();
    body["profile_id"] = u8(u.profileId);
    body["device_id"] = u8(u.deviceId);
    body["nickname"] = textOrNull(u.nickname);
    body["avatar_png_b64"] = textOrNull(u.avatarPngB64);
    body["bio"] = textOrNull(u.bio);
    body["privacy_audience_json"] = textOrNull(u.privacyAudienceJson);
    body["searchable_by_nickname"] = u.searchableByNickname;
    body["signature_b64"] = u8(u.signatureB64);
    body["frame_id"] = textOrNull(u.frameId);
    body["cover_id"] = textOrNull(u.coverId);
    body["cover_png_b64"] = textOrNull(u.coverPngB64);
    body["emoji_status"] = textOrNull(u.emojiStatus);
    body["premium_badge"] = textOrNull(u.premiumBadge);
    if (u.metaRev > 0) {
        body["meta_rev"] = u.metaRev;
        body["meta_signature_b64"] = u8(u.metaSignatureB64);
    }
    HttpHeaders headers;
    headers.append({QByteArray("x-quorvell-profile-secret-b64"), u.profileSecretB64.toUtf8()});
    const HttpResponse r = co_await post(url(QStringLiteral("/v1/profile/meta/set")), headers, jsonBody(body));
    if (!ok2xx(r)) {
        throw KeysError(keysFailureMessage(QStringLiteral("setProfileMeta"), r).toStdString());
    }
    co_return keys_answer::flag(decodeJsonMap(r, QStringLiteral("setProfileMeta")), "ok");
}

} // namespace quorvell
