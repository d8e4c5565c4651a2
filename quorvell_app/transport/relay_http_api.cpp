// The common request path of the relay's HTTP API and its account and
// device operations.

#include "transport/relay_http_api.h"

#include "core/diag_log.h"
#include "core/json.h"
#include "core/runtime_context.h"
#include "core/text.h"
#include "transport/resilient_http_client.h"
#include "transport/response_signature.h"
#include "transport/server_clock.h"
#include "transport/transport_util_p.h"

#include <QStringDecoder>
#include <QUrlQuery>

#include <nlohmann/json.hpp>

namespace quorvell {

namespace {

// The body as text by its content type; bytes the charset cannot decode
// are an error (never silently replaced).
QString strictBodyText(const HttpResponse& response)
{
    const QByteArray charset = response.charset();
    QStringDecoder decoder(charset.constData());
    if (!decoder.isValid()) {
        throw std::runtime_error("unsupported charset " + charset.toStdString());
    }
    QString text = decoder.decode(response.body);
    if (decoder.hasError()) {
        throw std::runtime_error("body is not valid " + charset.toStdString());
    }
    return text;
}

Json parseJsonText(const QString& text)
{
    // A syntax error, or nesting past the shared depth limit, propagates as
    // the reader's parse_error.
    return parseJsonOrThrow(text.toUtf8());
}

using transport_util::ok2xx;

QString errorTag(const std::exception_ptr& e)
{
    try {
        std::rethrow_exception(e);
    } catch (const HttpTimeoutError&) {
        return QStringLiteral("HttpTimeoutError");
    } catch (const HttpTransportError&) {
        return QStringLiteral("HttpTransportError");
    } catch (const ServerUnauthenticatedException&) {
        return QStringLiteral("ServerUnauthenticatedException");
    } catch (const RelayJsonTypeError&) {
        return QStringLiteral("RelayJsonTypeError");
    } catch (const nlohmann::json::exception&) {
        return QStringLiteral("FormatException");
    } catch (const std::invalid_argument&) {
        return QStringLiteral("ArgumentError");
    } catch (const std::exception&) {
        return QStringLiteral("Exception");
    } catch (...) {
        return QStringLiteral("Unknown");
    }
}

QString caughtText(const std::exception& e)
{
    return QString::fromUtf8(e.what());
}

} // namespace

QString relayAuthFailureHint(int status, const QString& body)
{
    if (status != 401) {
        return {};
    }
    const QString b = body.toLower();
    if (b.contains(u"timestamp")) {
        return QStringLiteral(" \u2014 the device clock is off from the Quorvell server by more than 5 minutes. Enable "
                              "automatic date & time on the device and restart the app. Resetting the profile does "
                              "not help: the clock is the cause.");
    }
    if (b.contains(u"unknown device")) {
        return QStringLiteral(" \u2014 the server does not know this device yet. It usually clears itself once key "
                              "publication succeeds; if it persists, the device never finished registration.");
    }
    if (b.contains(u"signature")) {
        return QStringLiteral(
            " \u2014 the device signature did not verify. The device keys and the published identity key disagree.");
    }
    if (b.contains(u"nonce")) {
        return QStringLiteral(" \u2014 the request was replayed or arrived twice.");
    }
    return {};
}

RelayHttpApi::RelayHttpApi(RuntimeContext& ctx, QString deviceId, QUrl httpBaseUrl,
    std::shared_ptr<SignedResponseClient> http, IdentityLoader loadIdentityKeyPair, QString clientBuild)
    : _ctx(ctx)
    , _deviceId(std::move(deviceId))
    , _httpBaseUrl(std::move(httpBaseUrl))
    , _clientBuild(std::move(clientBuild))
    , _http(std::move(http))
    , _loadIdentityKeyPair(std::move(loadIdentityKeyPair))
{
}

RelayHttpApi::~RelayHttpApi() = default;

QUrl RelayHttpApi::_address(const QString& path) const
{
    // An absolute path replaces the base's path; scheme, host and port stay.
    return _httpBaseUrl.resolved(QUrl(path, QUrl::StrictMode));
}

QCoro::Task<QString> RelayHttpApi::_sign(QByteArray text)
{
    if (!_identityKeyPair) {
        crypto::Ed25519KeyPair loaded = co_await _loadIdentityKeyPair();
        _identityKeyPair = std::move(loaded);
    }
    co_return AuthSigner::signEd25519B64(*_identityKeyPair, text);
}

QCoro::Task<HttpHeaders> RelayHttpApi::_signedRelayHeaders(CanonicalBuilder builder, HttpHeaders extraHeaders)
{
    const int64_t ts = ServerClock::instance(_ctx).nowMs();
    const QString nonce = AuthSigner::randomNonceB64();
    const QString signature = co_await _sign(builder(ts, nonce));
    HttpHeaders headers = std::move(extraHeaders);
    headers.append({"x-quorvell-device-id", _deviceId.toUtf8()});
    headers.append({"x-quorvell-ts-ms", QByteArray::number(static_cast<qlonglong>(ts))});
    headers.append({"x-quorvell-nonce-b64", nonce.toLatin1()});
    headers.append({"x-quorvell-signature-b64", signature.toLatin1()});
    if (!_clientBuild.isEmpty()) {
        headers.append({"x-quorvell-client-build", _clientBuild.toUtf8()});
    }
    co_return headers;
}

QCoro::Task<HttpHeaders> RelayHttpApi::_directHeaders(CanonicalBuilder builder, bool jsonBody)
{
    const int64_t ts = ServerClock::instance(_ctx).nowMs();
    const QString nonce = AuthSigner::randomNonceB64();
    const QString signature = co_await _sign(builder(ts, nonce));
    HttpHeaders headers;
    if (jsonBody) {
        headers.append({QByteArray("content-type"), QByteArray("application/json")});
    }
    headers.append({"x-quorvell-device-id", _deviceId.toUtf8()});
    headers.append({"x-quorvell-ts-ms", QByteArray::number(static_cast<qlonglong>(ts))});
    headers.append({"x-quorvell-nonce-b64", nonce.toLatin1()});
    headers.append({"x-quorvell-signature-b64", signature.toLatin1()});
    co_return headers;
}

QCoro::Task<HttpResponse> RelayHttpApi::_send(QByteArray method, QUrl url, HttpHeaders headers, QByteArray body)
{
    HttpRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.headers = std::move(headers);
    request.body = std::move(body);
    request.timeoutMs = kRequestTimeoutMs;
    co_return co_await _http->send(std::move(request));
}

QCoro::Task<Json> RelayHttpApi::_postSignedJson(Json body, CanonicalBuilder builder, QString label, QUrl address)
{
    HttpHeaders extra;
    extra.append({QByteArray("content-type"), QByteArray("application/json")});
    HttpHeaders headers = co_await _signedRelayHeaders(std::move(builder), std::move(extra));
    const HttpResponse response = co_await _send("POST", std::move(address), std::move(headers), dumpJsonBytes(body));
    co_return _decodeRelayJsonBody(label, response);
}

QCoro::Task<Json> RelayHttpApi::_getSignedJson(CanonicalBuilder builder, QString label, QUrl address)
{
    HttpHeaders headers = co_await _signedRelayHeaders(std::move(builder));
    const HttpResponse response = co_await _send("GET", std::move(address), std::move(headers));
    co_return _decodeRelayJsonBody(label, response);
}

Json RelayHttpApi::_decodeRelayJsonBody(const QString& label, const HttpResponse& response)
{
    if (!ok2xx(response.status)) {
        _throwRelayHttpFailure(label, response);
    }
    const QString text = strictBodyText(response);
    Json value = parseJsonText(text);
    if (!value.is_object()) {
        throw RelayHttpException(label, QStringLiteral("Unexpected response body"), response.status, text);
    }
    return value;
}

void RelayHttpApi::_throwRelayHttpFailure(const QString& label, const HttpResponse& response)
{
    QString message = QStringLiteral("HTTP ") + QString::number(response.status);
    QString bodyText;
    try {
        bodyText = strictBodyText(response);
    } catch (const std::exception&) {
        bodyText = QString::fromLatin1(response.body);
    }
    try {
        const Json body = parseJsonText(bodyText);
        const QString m = body.is_object() ? _jsonString(relayMember(body, "message")) : QString();
        if (!m.isEmpty()) {
            message = m;
        }
    } catch (const std::exception&) {
        if (!bodyText.trimmed().isEmpty()) {
            message = bodyText.trimmed();
        }
    }
    throw RelayHttpException(label, message, response.status, bodyText);
}

QUrl RelayHttpApi::_withMediaContract(const QUrl& address, const QString& contract)
{
    const QString c = contract.trimmed();
    if (c.isEmpty()) {
        return address;
    }
    QUrlQuery query(address);
    query.removeAllQueryItems(QStringLiteral("media_contract"));
    query.addQueryItem(QStringLiteral("media_contract"), QString::fromLatin1(QUrl::toPercentEncoding(c)));
    QUrl out = address;
    out.setQuery(query.query(QUrl::FullyEncoded), QUrl::StrictMode);
    return out;
}

// Accounts and devices.

QCoro::Task<std::optional<RelayActiveDevicesSnapshot>> RelayHttpApi::fetchActiveDevices(
    QString profileId, std::optional<int64_t> minBuild)
{
    const QString profile = profileId.trimmed();
    if (profile.isEmpty()) {
        co_return std::nullopt;
    }
    std::exception_ptr failure;
    try {
        QUrl url = _address(
            QStringLiteral("/v1/active_devices/%1/%2").arg(urlPathSegment(_deviceId), urlPathSegment(profile)));
        if (minBuild && *minBuild >= 1) {
            url.setQuery(QStringLiteral("min_build=") + QString::number(*minBuild), QUrl::StrictMode);
        }
        const QString device = _deviceId;
        CanonicalBuilder builder = [device, profile](int64_t ts, const QString& nonce) {
            return AuthSigner::relayHttpActiveDevicesMessage(device, profile, ts, nonce);
        };
        HttpHeaders headers = co_await _directHeaders(builder, false);
        const HttpResponse response = co_await _send("GET", url, std::move(headers));
        if (!ok2xx(response.status)) {
            _ctx.diag().event(QStringLiteral("peer"), QStringLiteral("active_devices_http_error"),
                {{QStringLiteral("peer"), DiagLog::pfx(profile)}, {QStringLiteral("status"), response.status}});
            co_return std::nullopt;
        }
        const Json body = parseJsonText(strictBodyText(response));
        if (!body.is_object()) {
            throw RelayJsonTypeError("active devices answer is not an object");
        }
        co_return RelayActiveDevicesSnapshot::fromJson(body);
    } catch (...) {
        failure = std::current_exception();
    }
    _ctx.diag().event(QStringLiteral("peer"), QStringLiteral("active_devices_fetch_fail"),
        {{QStringLiteral("peer"), DiagLog::pfx(profile)}, {QStringLiteral("err_tag"), errorTag(failure)}});
    co_return std::nullopt;
}

QCoro::Task<int64_t> RelayHttpApi::rebindDevice(QString oldDeviceId)
{
    const QString oldId = oldDeviceId.trimmed();
    if (oldId.isEmpty() || oldId == _deviceId) {
        co_return 0;
    }
    const QString device = _deviceId;
    CanonicalBuilder builder = [device, oldId](int64_t ts, const QString& nonce) {
        return AuthSigner::relayHttpRebindMessage(device, oldId, ts, nonce);
    };
    Json body = Json::object();
    body["new_device_id"] = toStd(device);
    body["old_device_id"] = toStd(oldId);
    const Json answer = co_await _postSignedJson(
        std::move(body), builder, QStringLiteral("Relay device rebind"), _address(QStringLiteral("/v1/device/rebind")));
    const Json* moved = relayMember(answer, "moved");
    co_return moved == nullptr ? 0 : json::truncatedInt(*moved).value_or(0);
}

QCoro::Task<HttpResponse> RelayHttpApi::_postPushTokenSet(
    bool enabled, QString platform, QString token, QString policyB64)
{
    const QString device = _deviceId;
    CanonicalBuilder builder = [device, token, platform, enabled, policyB64](int64_t ts, const QString& nonce) {
        return AuthSigner::relayHttpPushTokenSetMessage(device, token, platform, enabled, policyB64, ts, nonce);
    };
    Json body = Json::object();
    body["token"] = toStd(token);
    body["platform"] = toStd(platform);
    body["enabled"] = enabled;
    if (!policyB64.isEmpty()) {
        body["policy_b64"] = toStd(policyB64);
    }
    HttpHeaders headers = co_await _directHeaders(builder, true);
    co_return co_await _send("POST", _address(QStringLiteral("/v1/push/") + urlPathSegment(device)), std::move(headers),
        dumpJsonBytes(body));
}

QCoro::Task<void> RelayHttpApi::setPushToken(bool enabled, QString platform, QString token, QString policyB64)
{
    const QString t = token.trimmed();
    const QString p = platform.trimmed().toLower();
    const QString policy = policyB64.trimmed();
    if (enabled && t.isEmpty()) {
        co_return;
    }
    std::optional<QString> failure;
    try {
        const HttpResponse response = co_await _postPushTokenSet(enabled, p, t, policy);
        if (!ok2xx(response.status)) {
            throw RelayStateError(toStd(QStringLiteral("Relay push token set failed: HTTP ")
                + QString::number(response.status) + relayAuthFailureHint(response.status, response.text())));
        }
    } catch (const std::exception& e) {
        failure = caughtText(e);
    }
    if (failure) {
        throw RelayStateError(toStd(QStringLiteral("Relay push token set failed: ") + *failure));
    }
}

QCoro::Task<QStringList> RelayHttpApi::listBlockedProfiles()
{
    std::optional<QString> failure;
    try {
        const QString device = _deviceId;
        CanonicalBuilder builder = [device](int64_t ts, const QString& nonce) {
            return AuthSigner::relayHttpBlocksListMessage(device, ts, nonce);
        };
        HttpHeaders headers = co_await _directHeaders(builder, false);
        const HttpResponse response
            = co_await _send("GET", _address(QStringLiteral("/v1/blocks/") + urlPathSegment(device)), headers);
        if (!ok2xx(response.status)) {
            throw RelayStateError(
                toStd(QStringLiteral("Relay blocks list failed: HTTP ") + QString::number(response.status)));
        }
        const Json body = parseJsonText(strictBodyText(response));
        if (!body.is_object()) {
            throw RelayJsonTypeError("blocks answer is not an object");
        }
        co_return relayTextList(relayMember(body, "blocked_profile_ids"));
    } catch (const std::exception& e) {
        failure = caughtText(e);
    }
    throw RelayStateError(toStd(QStringLiteral("Relay blocks list failed: ") + *failure));
}

QCoro::Task<void> RelayHttpApi::setProfileBlocked(bool blocked, QString profileId)
{
    const QString profile = profileId.trimmed();
    if (profile.isEmpty()) {
        co_return;
    }
    std::optional<QString> failure;
    try {
        const QString device = _deviceId;
        CanonicalBuilder builder = [device, profile, blocked](int64_t ts, const QString& nonce) {
            return AuthSigner::relayHttpBlocksSetMessage(device, profile, blocked, ts, nonce);
        };
        Json body = Json::object();
        body["blocked_profile_id"] = toStd(profile);
        body["blocked"] = blocked;
        HttpHeaders headers = co_await _directHeaders(builder, true);
        const HttpResponse response = co_await _send(
            "POST", _address(QStringLiteral("/v1/blocks/") + urlPathSegment(device)), headers, dumpJsonBytes(body));
        if (!ok2xx(response.status)) {
            throw RelayStateError(
                toStd(QStringLiteral("Relay blocks set failed: HTTP ") + QString::number(response.status)));
        }
    } catch (const std::exception& e) {
        failure = caughtText(e);
    }
    if (failure) {
        throw RelayStateError(toStd(QStringLiteral("Relay blocks set failed: ") + *failure));
    }
}

QCoro::Task<bool> RelayHttpApi::deleteProfileData(QStringList deviceIds, QString profileId)
{
    const QString profile = profileId.trimmed();
    const QStringList ids = AuthSigner::_normalizedDeviceIds(deviceIds);
    const QString device = _deviceId;
    CanonicalBuilder builder = [device, profile, ids](int64_t ts, const QString& nonce) {
        return AuthSigner::relayHttpProfileDeleteMessage(device, profile, ids, ts, nonce);
    };
    Json body = Json::object();
    body["profile_id"] = toStd(profile);
    body["device_ids"] = Json::array();
    for (const QString& id : ids) {
        body["device_ids"].push_back(toStd(id));
    }
    const Json answer = co_await _postSignedJson(std::move(body), builder, QStringLiteral("Relay profile delete"),
        _address(QStringLiteral("/v1/profile/delete")));
    const Json* ok = relayMember(answer, "ok");
    co_return ok != nullptr && ok->is_boolean() && ok->get<bool>();
}

QCoro::Task<void> RelayHttpApi::submitSupport(QString ciphertextB64, QString replyPubkeyB64, QString ticketId)
{
    const QString device = _deviceId;
    CanonicalBuilder builder = [device, ticketId, replyPubkeyB64](int64_t ts, const QString& nonce) {
        return AuthSigner::relayHttpSupportSubmitMessage(device, ticketId, replyPubkeyB64, ts, nonce);
    };
    Json body = Json::object();
    body["ticket_id"] = toStd(ticketId);
    body["reply_pubkey_b64"] = toStd(replyPubkeyB64);
    body["ciphertext_b64"] = toStd(ciphertextB64);
    (void)co_await _postSignedJson(
        std::move(body), builder, QStringLiteral("Relay support submit"), _address(QStringLiteral("/v1/support")));
}

QCoro::Task<RelaySupportReplies> RelayHttpApi::supportRepliesWithState(int64_t fromMs)
{
    const QString device = _deviceId;
    CanonicalBuilder builder = [device, fromMs](int64_t ts, const QString& nonce) {
        return AuthSigner::relayHttpSupportRepliesMessage(device, fromMs, ts, nonce);
    };
    QUrl url = _address(QStringLiteral("/v1/support/replies"));
    url.setQuery(QStringLiteral("from=") + QString::number(fromMs), QUrl::StrictMode);
    const Json answer = co_await _getSignedJson(builder, QStringLiteral("Relay support replies"), url);
    co_return RelaySupportReplies::fromJson(answer);
}

QCoro::Task<CallIceConfigSnapshot> RelayHttpApi::getIceConfig()
{
    std::optional<QString> failure;
    try {
        const QString device = _deviceId;
        CanonicalBuilder builder = [device](int64_t ts, const QString& nonce) {
            return AuthSigner::relayHttpIceConfigMessage(device, ts, nonce);
        };
        HttpHeaders headers = co_await _directHeaders(builder, false);
        const HttpResponse response
            = co_await _send("GET", _address(QStringLiteral("/v1/ice/") + urlPathSegment(device)), headers);
        if (!ok2xx(response.status)) {
            throw RelayStateError(
                toStd(QStringLiteral("Relay ice config failed: HTTP ") + QString::number(response.status)));
        }
        const Json body = parseJsonText(strictBodyText(response));
        if (!body.is_object()) {
            throw RelayJsonTypeError("ICE answer is not an object");
        }
        co_return CallIceConfigSnapshot::fromJson(body);
    } catch (const ServerUnauthenticatedException&) {
        throw;
    } catch (const std::exception& e) {
        failure = caughtText(e);
    }
    throw RelayStateError(toStd(QStringLiteral("Relay ice config failed: ") + *failure));
}

QCoro::Task<RelayCallSessionSnapshot> RelayHttpApi::getCallSession(QString callAttemptId, QString callId)
{
    const QString attempt = callAttemptId.trimmed();
    const QString call = callId.trimmed();
    if (attempt.isEmpty() || call.isEmpty()) {
        throw RelayStateError("Relay call session requires non-empty call identifiers");
    }
    std::optional<QString> failure;
    try {
        const QString device = _deviceId;
        CanonicalBuilder builder = [device, call, attempt](int64_t ts, const QString& nonce) {
            return AuthSigner::relayHttpCallSessionMessage(device, call, attempt, ts, nonce);
        };
        HttpHeaders headers = co_await _directHeaders(builder, false);
        const HttpResponse response = co_await _send("GET",
            _address(QStringLiteral("/v1/call-session/%1/%2/%3")
                         .arg(urlPathSegment(device), urlPathSegment(call), urlPathSegment(attempt))),
            headers);
        if (!ok2xx(response.status)) {
            throw RelayStateError(
                toStd(QStringLiteral("Relay call session failed: HTTP ") + QString::number(response.status)));
        }
        const Json body = parseJsonText(strictBodyText(response));
        if (!body.is_object()) {
            throw RelayJsonTypeError("call session answer is not an object");
        }
        co_return RelayCallSessionSnapshot::fromJson(body);
    } catch (const std::exception& e) {
        failure = caughtText(e);
    }
    throw RelayStateError(toStd(QStringLiteral("Relay call session failed: ") + *failure));
}

QCoro::Task<bool> RelayHttpApi::postTransportReport(Json report)
{
    try {
        HttpHeaders headers;
        headers.append({QByteArray("content-type"), QByteArray("application/json")});
        const HttpResponse response = co_await _send(
            "POST", _address(QStringLiteral("/v1/transport/report")), std::move(headers), dumpJsonBytes(report));
        co_return ok2xx(response.status);
    } catch (const std::exception&) {
        co_return false;
    }
}

QCoro::Task<ServiceHealthStatus> RelayHttpApi::healthStatus()
{
    try {
        QUrl url = _address(QStringLiteral("/health"));
        url.setQuery(QStringLiteral("client_protocol_version=1"), QUrl::StrictMode);
        const HttpResponse response = co_await _send("GET", url, HttpHeaders());
        if (ok2xx(response.status) || response.status == 426) {
            co_return ServiceHealthStatus::fromHttpResponse(QStringLiteral("relay"), response.text());
        }
    } catch (const std::exception&) {
    }
    co_return ServiceHealthStatus::unreachable(QStringLiteral("relay"));
}

} // namespace quorvell
