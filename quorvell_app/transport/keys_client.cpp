#include "transport/keys_client.h"

#include "core/diag_log.h"
#include "core/json.h"
#include "core/runtime_context.h"
#include "security/auth_signer.h"
#include "transport/resilient_http_client.h"
#include "transport/response_signature.h"
#include "transport/server_clock.h"

#include <QUrlQuery>

#include <array>
#include <cmath>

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

std::string u8(const QString& s)
{
    return s.toStdString();
}

std::optional<QString> trimmedText(const Json& obj, const char* name)
{
    const auto it = obj.find(name);
    if (it == obj.end() || !it->is_string()) {
        return std::nullopt;
    }
    return QString::fromStdString(it->get<std::string>()).trimmed();
}

std::optional<int64_t> integer(const Json& obj, const char* name)
{
    const auto it = obj.find(name);
    if (it == obj.end() || !it->is_number()) {
        return std::nullopt;
    }
    if (it->is_number_float()) {
        const double d = std::trunc(it->get<double>());
        return std::isfinite(d) && std::fabs(d) < 9.0e18 ? std::optional<int64_t>(static_cast<int64_t>(d))
                                                         : std::nullopt;
    }
    return it->is_number_unsigned() ? static_cast<int64_t>(it->get<uint64_t>()) : it->get<int64_t>();
}

bool isTrue(const Json& obj, const char* name)
{
    const auto it = obj.find(name);
    return it != obj.end() && it->is_boolean() && it->get<bool>();
}

bool ok2xx(const HttpResponse& r)
{
    return r.status >= 200 && r.status < 300;
}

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
    Json j = Json::parse(response.text().toStdString());
    if (!j.is_object()) {
        throw KeysError((operation + QStringLiteral(" returned invalid json payload")).toStdString());
    }
    return j;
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
    const Json j = decodeJsonMap(r, op);
    std::vector<Json> devices;
    if (const auto it = j.find("devices"); it != j.end() && it->is_array()) {
        for (const auto& d : *it) {
            if (d.is_object()) {
                devices.push_back(d);
            }
        }
    }
    co_return devices;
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
    const Json j = decodeJsonMap(r, QStringLiteral("deviceSelfStatus"));
    KeysDeviceSelfStatus s;
    s.status = trimmedText(j, "status").value_or(QStringLiteral("unknown"));
    s.reason = trimmedText(j, "reason");
    s.unlinkedAtMs = integer(j, "unlinked_at_ms");
    co_return s;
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
    const Json j = co_await listRequest(std::move(profileId), std::move(signature));
    QStringList ids;
    if (const auto it = j.find("device_ids"); it != j.end() && it->is_array()) {
        for (const auto& id : *it) {
            if (id.is_string()) {
                ids.append(QString::fromStdString(id.get<std::string>()));
            }
        }
    }
    co_return ids;
}

QCoro::Task<std::vector<KeysDeviceStatus>> KeysClient::listDeviceStatuses(QString profileId, RequestSignature signature)
{
    const Json j = co_await listRequest(std::move(profileId), std::move(signature));
    std::vector<KeysDeviceStatus> statuses;
    if (const auto it = j.find("devices"); it != j.end() && it->is_array()) {
        for (const auto& d : *it) {
            if (!d.is_object()) {
                continue;
            }
            KeysDeviceStatus s;
            s.deviceId = trimmedText(d, "device_id").value_or(QString());
            s.hasBundle = isTrue(d, "has_bundle");
            s.identityKeyPubB64 = trimmedText(d, "identity_key_pub_b64");
            s.signedPrekeyPubB64 = trimmedText(d, "signed_prekey_pub_b64");
            s.signedPrekeySigB64 = trimmedText(d, "signed_prekey_sig_b64");
            if (!s.deviceId.isEmpty()) {
                statuses.push_back(std::move(s));
            }
        }
    }
    if (!statuses.empty()) {
        co_return statuses;
    }
    if (const auto it = j.find("device_ids"); it != j.end() && it->is_array()) {
        for (const auto& id : *it) {
            if (id.is_string()) {
                const QString t = QString::fromStdString(id.get<std::string>()).trimmed();
                if (!t.isEmpty()) {
                    statuses.push_back(KeysDeviceStatus{t, true, {}, {}, {}});
                }
            }
        }
    }
    co_return statuses;
}

QCoro::Task<std::optional<QString>> KeysClient::lookupProfileByDeviceAuthed(
    QString targetDeviceId, RequestSignature signature)
{
    const HttpResponse r = co_await get(
        url(QStringLiteral("/v1/device/") + urlPathSegment(targetDeviceId)), signatureHeaders(signature));
    if (!ok2xx(r)) {
        throw KeysError(keysFailureMessage(QStringLiteral("lookupProfileByDeviceAuthed"), r).toStdString());
    }
    const Json j = decodeJsonMap(r, QStringLiteral("lookupProfileByDeviceAuthed"));
    const auto profile = trimmedText(j, "profile_id");
    if (isTrue(j, "exists") && profile && !profile->isEmpty()) {
        co_return QString::fromStdString(j["profile_id"].get<std::string>());
    }
    co_return std::nullopt;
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
    co_return isTrue(decodeJsonMap(r, QStringLiteral("deleteDevice")), "ok");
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
    const Json j = decodeJsonMap(r, QStringLiteral("publishKeys"));
    _otkRemaining = integer(j, "otk_remaining");
    _otkMinRemainingId = integer(j, "otk_min_remaining_id");
    co_return isTrue(j, "ok");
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
    const Json j = decodeJsonMap(r, QStringLiteral("deviceChallenge"));
    const auto nonce = j.find("nonce_b64");
    const auto expires = j.find("expires_at_ms");
    if (nonce == j.end() || !nonce->is_string() || expires == j.end() || !expires->is_number()) {
        throw KeysError("deviceChallenge returned no nonce_b64/expires_at_ms");
    }
    co_return DeviceChallenge{QString::fromStdString(nonce->get<std::string>()), *integer(j, "expires_at_ms")};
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
    const Json j = decodeJsonMap(r, QStringLiteral("registerDeviceProof"));
    if (isTrue(j, "ok")) {
        co_return true;
    }
    const auto code = trimmedText(j, "error_code");
    if (code && !code->isEmpty()) {
        throw KeysPolicyFailure(keysPolicyFailureCodeFromWire(*code),
            trimmedText(j, "error_message").value_or(QStringLiteral("registerDeviceProof failed")));
    }
    co_return false;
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
