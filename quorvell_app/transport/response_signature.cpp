#include "transport/response_signature.h"

#include "core/base64.h"
#include "core/diag_log.h"
#include "core/preferences_store.h"
#include "core/runtime_context.h"
#include "crypto/primitives.h"
#include "security/auth_signer.h"
#include "transport/resilient_http_client.h"

#include <QStringList>

namespace quorvell {

QString responseAuthOutcomeName(ResponseAuthOutcome outcome)
{
    switch (outcome) {
    case ResponseAuthOutcome::ok:
        return QStringLiteral("ok");
    case ResponseAuthOutcome::noKey:
        return QStringLiteral("noKey");
    case ResponseAuthOutcome::missing:
        return QStringLiteral("missing");
    case ResponseAuthOutcome::bad:
        return QStringLiteral("bad");
    }
    return QStringLiteral("bad");
}

const TrustedResponseKeys& builtinResponseKeys()
{
    // The key server's published response-signing keys.
    static const TrustedResponseKeys keys = {
        {QStringLiteral("cfg1"), QStringLiteral("qg/KTe1p8MBxvcmPJ7JoXOkZ36WWR8nhoJ8xZpUP/KE=")},
        {QStringLiteral("cfg2"), QStringLiteral("f9dTxQm99ZoDLIBJe8w0EAenT58b07YZ7pOwbrkbaCs=")},
    };
    return keys;
}

ServerUnauthenticatedException::ServerUnauthenticatedException(QString route, ResponseAuthOutcome outcome)
    : std::runtime_error(QStringLiteral("ServerUnauthenticatedException(route=%1, outcome=%2)")
                             .arg(route, responseAuthOutcomeName(outcome))
                             .toStdString())
    , _route(std::move(route))
    , _outcome(outcome)
{
}

QString ServerUnauthenticatedException::text() const
{
    return QString::fromStdString(what());
}

QString newResponseNonce()
{
    return AuthSigner::randomNonceB64();
}

QString responseSignedTarget(const QUrl& url)
{
    QString target = url.path(QUrl::FullyEncoded);
    if (url.hasQuery()) {
        target += QLatin1Char('?') + url.query(QUrl::FullyEncoded);
    }
    return target;
}

namespace {

// The target up to "?", one leading "/" dropped, split at "/".
QStringList routeParts(const QString& target)
{
    QString path = target.section(u'?', 0, 0);
    if (path.startsWith(u'/')) {
        path.remove(0, 1);
    }
    return path.split(u'/');
}

} // namespace

bool responseSignedPath(const QString& path)
{
    const QStringList p = routeParts(path);
    if (p.size() < 3 || p[0] != u"v1") {
        return false;
    }
    const auto id = [&](int i) { return !p[i].isEmpty(); };
    if (p[1] == u"keys") {
        return p.size() == 4 && p[2] == u"bundle" && id(3);
    }
    if (p[1] == u"device") {
        if (p.size() == 4) {
            return id(2) && (p[3] == u"bundle" || p[3] == u"identity");
        }
        return p.size() == 3 && id(2) && p[2] != u"challenge" && p[2] != u"self_status";
    }
    if (p[1] == u"profile") {
        if (p.size() == 3) {
            return p[2] == u"search";
        }
        return p.size() == 4 && id(2) && (p[3] == u"devices" || p[3] == u"own_devices");
    }
    return false;
}

bool relayResponseSignedPath(const QByteArray& method, const QString& path)
{
    if (method.toUpper() != "GET") {
        return false;
    }
    const QStringList p = routeParts(path);
    if (p.size() < 3 || p[0] != u"v1") {
        return false;
    }
    for (qsizetype i = 2; i < p.size(); ++i) {
        if (p[i].isEmpty()) {
            return false;
        }
    }
    if (p[1] == u"rooms") {
        return p.size() == 3 || (p.size() == 4 && (p[3] == u"members" || p[3] == u"call"))
            || (p.size() == 5 && p[3] == u"call" && p[4] == u"e2ee_readiness");
    }
    if (p[1] == u"active_devices") {
        return p.size() == 4;
    }
    if (p[1] == u"ice") {
        return p.size() == 3;
    }
    return false;
}

QByteArray responseCanonicalText(const QString& kid, const QByteArray& method, const QString& target,
    const QString& nonce, int64_t ts, int status, const QByteArray& body)
{
    return CanonicalText(u"QUORVELL-RESP-V1")
        .field(u"kid", kid)
        .field(u"method", QString::fromLatin1(method.toUpper()))
        .field(u"path", target)
        .field(u"nonce", nonce)
        .field(u"ts_ms", ts)
        .field(u"status", int64_t{status})
        .field(u"body_sha256_b64", AuthSigner::sha256B64(body))
        .bytes();
}

ResponseAuthOutcome verifyResponseSignature(const QByteArray& body, const std::optional<QByteArray>& header,
    const QByteArray& method, const QString& nonce, int status, const QString& target,
    const std::optional<TrustedResponseKeys>& trustedKeys)
{
    const TrustedResponseKeys& keys = trustedKeys ? *trustedKeys : builtinResponseKeys();
    if (keys.empty()) {
        return ResponseAuthOutcome::noKey;
    }
    const QByteArray value = header ? header->trimmed() : QByteArray();
    if (value.isEmpty()) {
        return ResponseAuthOutcome::missing;
    }
    const QList<QByteArray> parts = value.split(';');
    if (parts.first() != "v1") {
        return ResponseAuthOutcome::bad;
    }
    std::map<QByteArray, QByteArray> fields;
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const qsizetype eq = parts[i].indexOf('=');
        if (eq > 0) {
            fields[parts[i].left(eq)] = parts[i].mid(eq + 1);
        }
    }
    const QString kid = QString::fromUtf8(fields["kid"]);
    const auto key = keys.find(kid);
    bool tsOk = false;
    const int64_t ts = fields["ts"].toLongLong(&tsOk);
    const QByteArray sig = fields["sig"];
    if (key == keys.end() || !tsOk || sig.isEmpty()) {
        return ResponseAuthOutcome::bad;
    }
    const auto pub = b64Decode(key->second.toLatin1());
    const auto sigBytes = b64Decode(sig);
    if (!pub || pub->size() != 32 || !sigBytes || sigBytes->size() != 64) {
        return ResponseAuthOutcome::bad;
    }
    const QByteArray text = responseCanonicalText(kid, method, target, nonce, ts, status, body);
    return crypto::ed25519Verify(*pub, text, *sigBytes) ? ResponseAuthOutcome::ok : ResponseAuthOutcome::bad;
}

QString ResponseAuthStats::routeKind(const QString& target)
{
    const QStringList p = routeParts(target);
    if (p.size() < 3) {
        return QStringLiteral("other");
    }
    if (p[1] == u"keys") {
        return QStringLiteral("keys.bundle");
    }
    if (p[1] == u"device") {
        return p.size() == 4 ? QStringLiteral("device.") + p[3] : QStringLiteral("device.lookup");
    }
    if (p[1] == u"profile") {
        return p.size() == 3 ? QStringLiteral("profile.search") : QStringLiteral("profile.") + p[3];
    }
    if (p[1] == u"rooms") {
        return p.size() == 3 ? QStringLiteral("rooms.room") : QStringLiteral("rooms.") + p.mid(3).join(u'.');
    }
    if (p[1] == u"active_devices") {
        return QStringLiteral("active_devices");
    }
    if (p[1] == u"ice") {
        return QStringLiteral("ice");
    }
    return QStringLiteral("other");
}

void ResponseAuthStats::record(RuntimeContext& ctx, ResponseAuthOutcome outcome, const QString& target)
{
    if (outcome == ResponseAuthOutcome::ok || outcome == ResponseAuthOutcome::noKey) {
        return;
    }
    const QString route = routeKind(target);
    auto& stats = ctx.slot<ResponseAuthStats>();
    {
        std::lock_guard lock(stats._mutex);
        if (!stats._seen.insert({static_cast<int>(outcome), route}).second) {
            return;
        }
    }
    ctx.diag().event(
        QStringLiteral("server_auth"), responseAuthOutcomeName(outcome), {{QStringLiteral("route"), route}});
}

ServerAuthEnforcement& ServerAuthEnforcement::of(RuntimeContext& ctx)
{
    return ctx.slot<ServerAuthEnforcement>();
}

void ServerAuthEnforcement::ensureRestored(RuntimeContext& ctx)
{
    if (_restored) {
        return;
    }
    _restored = true;
    if (_enforced) {
        return;
    }
    if (PreferencesStore* prefs = ctx.preferences()) {
        _enforced = prefs->getBool(QString::fromLatin1(kPrefKey)).value_or(false);
    }
}

void ServerAuthEnforcement::applyVerified(RuntimeContext& ctx, bool value)
{
    ensureRestored(ctx);
    if (value == _enforced) {
        return;
    }
    _enforced = value;
    if (!value && _lastRejection) {
        _lastRejection.reset();
        if (onLastRejectionChanged) {
            onLastRejectionChanged();
        }
    }
    ctx.diag().event(
        QStringLiteral("server_auth"), value ? QStringLiteral("enforce_on") : QStringLiteral("enforce_off"));
    if (PreferencesStore* prefs = ctx.preferences()) {
        prefs->setBool(QString::fromLatin1(kPrefKey), value);
    }
}

ServerUnauthenticatedException ServerAuthEnforcement::reject(
    RuntimeContext& ctx, ResponseAuthOutcome outcome, const QString& target)
{
    ServerUnauthenticatedException e(ResponseAuthStats::routeKind(target), outcome);
    _lastRejection = e;
    ctx.diag().event(QStringLiteral("server_auth"), QStringLiteral("rejected"),
        {{QStringLiteral("route"), e.route()}, {QStringLiteral("outcome"), responseAuthOutcomeName(outcome)}});
    if (onLastRejectionChanged) {
        onLastRejectionChanged();
    }
    return e;
}

void checkSignedResponse(RuntimeContext& ctx, const HttpRequest& request, const QString& nonce,
    const HttpResponse& response, const std::optional<TrustedResponseKeys>& keys)
{
    if (response.status >= 500) {
        return;
    }
    const QString target = responseSignedTarget(request.url);
    const std::optional<QByteArray> header = hasHeader(response.headers, "x-quorvell-resp-sig")
        ? std::optional<QByteArray>(response.header("x-quorvell-resp-sig"))
        : std::nullopt;
    const ResponseAuthOutcome outcome
        = verifyResponseSignature(response.body, header, request.method, nonce, response.status, target, keys);
    ResponseAuthStats::record(ctx, outcome, target);
    auto& enforcement = ServerAuthEnforcement::of(ctx);
    if (enforcement.enforced() && response.status != 429
        && (outcome == ResponseAuthOutcome::missing || outcome == ResponseAuthOutcome::bad)) {
        throw enforcement.reject(ctx, outcome, target);
    }
}

SignedResponseClient::SignedResponseClient(
    RuntimeContext& ctx, std::unique_ptr<ResilientHttpClient> inner, KeyProvider keys)
    : _ctx(ctx)
    , _inner(std::move(inner))
    , _keys(std::move(keys))
{
}

SignedResponseClient::~SignedResponseClient() = default;

void SignedResponseClient::close()
{
    _inner->close();
}

void SignedResponseClient::abortAll()
{
    _inner->abortAll();
}

QCoro::Task<HttpResponse> SignedResponseClient::send(HttpRequest request)
{
    if (!relayResponseSignedPath(request.method, request.url.path(QUrl::FullyEncoded))) {
        co_return co_await _inner->send(std::move(request));
    }
    ServerAuthEnforcement::of(_ctx).ensureRestored(_ctx);
    const QString nonce = newResponseNonce();
    setHeader(request.headers, "x-quorvell-resp-nonce", nonce.toLatin1());
    HttpResponse response = co_await _inner->send(request);
    checkSignedResponse(_ctx, request, nonce, response, _keys ? _keys() : TrustedResponseKeys{});
    co_return response;
}

} // namespace quorvell
