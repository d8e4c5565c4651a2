#include "transport/transport_paths.h"

#include "core/json.h"
#include "core/text.h"
#include "security/qr_payload.h"
#include "transport/resilient_http_client.h"

#include <QRegularExpression>

#include <nlohmann/json.hpp>

namespace quorvell {

namespace {

const Json* pathMember(const Json& obj, const char* key)
{
    return json::member(obj, key);
}

// The URL without path, query and fragment, trailing "/" stripped.
QString baseOf(const QUrl& url)
{
    QString s = url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment).toString();
    while (s.endsWith(QLatin1Char('/'))) {
        s.chop(1);
    }
    return s;
}

} // namespace

std::optional<TransportStatus> TransportStatus::parse(const QString& text)
{
    if (text.isEmpty()) {
        return std::nullopt;
    }
    const auto obj = parseJsonObject(text.toUtf8());
    if (!obj) {
        return std::nullopt;
    }
    const Json* port = pathMember(*obj, "port");
    if (port == nullptr || !port->is_number()) {
        return std::nullopt;
    }
    TransportStatus s;
    s.port = json::truncatedInt(*port).value_or(0);
    if (const Json* kind = pathMember(*obj, "current_kind"); kind != nullptr && !kind->is_null()) {
        if (!kind->is_string()) {
            return std::nullopt;
        }
        s.currentKind = toQString(kind->get_ref<const std::string&>());
    }
    if (const Json* net = pathMember(*obj, "network_id"); net != nullptr && !net->is_null()) {
        if (!net->is_string()) {
            return std::nullopt;
        }
        s.networkId = toQString(net->get_ref<const std::string&>());
    }
    if (const Json* mem = pathMember(*obj, "memory")) {
        s.memoryJson = toQString(dumpJson(*mem));
    }
    if (const Json* issued = pathMember(*obj, "issued_at_ms");
        issued != nullptr && !issued->is_null() && !issued->is_number()) {
        return std::nullopt;
    }
    return s;
}

TransportPaths::TransportPaths(bool allowTor, QString endpointListJson, TransportCore core, const QUrl& keysBaseUrl,
    QString pathMemoryJson, QString networkId, QString proxyHost, int proxyPort, const QUrl& relayBaseUrl,
    QString socksAddr)
    : _core(std::move(core))
    , _keysOrigin(_origin(keysBaseUrl))
    , _relayOrigin(_origin(relayBaseUrl))
    , _endpointListJson(std::move(endpointListJson))
    , _pathMemoryJson(std::move(pathMemoryJson))
    , _networkId(std::move(networkId))
    , _allowTor(allowTor)
    , _proxyHost(proxyHost.trimmed())
    , _proxyPort(proxyPort)
    , _socksAddr(socksAddr.trimmed())
    , _issuedAtMs(_issuedAtOf(_endpointListJson))
{
}

QString TransportPaths::_origin(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    const int fallback = scheme == u"https" || scheme == u"wss" ? 443 : 80;
    return url.host().toLower() + QLatin1Char(':') + QString::number(url.port(fallback));
}

int64_t TransportPaths::_issuedAtOf(const QString& listJson)
{
    const auto obj = parseJsonObject(listJson.toUtf8());
    if (!obj) {
        return 0;
    }
    const Json* issued = pathMember(*obj, "issued_at_ms");
    return issued == nullptr ? 0 : json::truncatedInt(*issued).value_or(0);
}

Json TransportPaths::effectiveList() const
{
    Json list = parseJsonObject(_endpointListJson.toUtf8()).value_or(Json::object());
    Json paths = Json::array();
    if (const Json* p = pathMember(list, "paths"); p != nullptr && p->is_array()) {
        paths = *p;
    }
    const auto has = [&paths](const char* kind, const char* key, const QString& value) {
        for (const Json& p : paths) {
            const Json* k = p.is_object() ? pathMember(p, "kind") : nullptr;
            const Json* v = p.is_object() ? pathMember(p, key) : nullptr;
            if (k != nullptr && k->is_string() && k->get_ref<const std::string&>() == kind && v != nullptr
                && v->is_string() && toQString(v->get_ref<const std::string&>()) == value) {
                return true;
            }
        }
        return false;
    };
    if (!_proxyHost.isEmpty() && !has("proxy", "host", _proxyHost)) {
        Json p = Json::object();
        p["kind"] = "proxy";
        p["host"] = toStd(_proxyHost);
        p["port"] = _proxyPort;
        paths.push_back(std::move(p));
    }
    if (!_socksAddr.isEmpty() && !has("socks", "addr", _socksAddr)) {
        Json p = Json::object();
        p["kind"] = "socks";
        p["addr"] = toStd(_socksAddr);
        paths.push_back(std::move(p));
    }
    list["paths"] = std::move(paths);
    return list;
}

QString TransportPaths::_policyJson() const
{
    Json policy = Json::object();
    policy["list"] = effectiveList();
    if (_pathMemoryJson.isEmpty()) {
        policy["memory"] = Json::object();
    } else {
        policy["memory"] = parseJsonOrThrow(_pathMemoryJson.toUtf8()); // a bad text fails the start
    }
    policy["network_id"] = toStd(_networkId);
    policy["allow_tor"] = _allowTor;
    policy["allow_socks"] = !_socksAddr.isEmpty();
    return toQString(dumpJson(policy));
}

bool TransportPaths::start()
{
    if (active()) {
        return true;
    }
    try {
        const TransportStarted started = _core.start(_policyJson());
        _port = started.port;
        _proxyToken = started.token;
        _issuedAtMs = _issuedAtOf(_endpointListJson);
    } catch (const std::exception&) {
        _port = 0;
        _proxyToken.clear();
        return false;
    }
    return active();
}

void TransportPaths::stop()
{
    if (active()) {
        try {
            (void)_core.stop();
        } catch (const std::exception&) {
        }
    }
    _port = 0;
    _proxyToken.clear();
}

std::optional<TransportStatus> TransportPaths::status() const
{
    if (!active()) {
        return std::nullopt;
    }
    try {
        const auto text = _core.statusJson();
        return text ? TransportStatus::parse(*text) : std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<QString> TransportPaths::snapshotMemoryJson() const
{
    const auto s = status();
    return s ? std::optional<QString>(s->memoryJson) : std::nullopt;
}

void TransportPaths::_push()
{
    if (!active()) {
        return;
    }
    try {
        _core.update(_policyJson());
    } catch (const std::exception&) {
        // The running proxy keeps its previous settings.
    }
}

bool TransportPaths::applySignedList(int64_t nowMs, const QString& signedDocument, const QString& publicKeyB64)
{
    const TransportCore::VerifyResult r = _core.verifyEndpoints(_issuedAtMs, nowMs, signedDocument, publicKeyB64);
    if (r.code != 0 || !r.listJson || r.listJson->isEmpty()) {
        return false;
    }
    _endpointListJson = *r.listJson;
    _issuedAtMs = _issuedAtOf(_endpointListJson);
    _pathMemoryJson.clear(); // remembered paths index the old list's paths
    _push();
    return true;
}

void TransportPaths::setAllowances(bool allowTor)
{
    _allowTor = allowTor;
    _push();
}

void TransportPaths::setUserPaths(
    std::optional<QString> proxyHost, std::optional<int> proxyPort, std::optional<QString> socksAddr)
{
    if (proxyHost) {
        _proxyHost = proxyHost->trimmed();
    }
    if (proxyPort) {
        _proxyPort = *proxyPort;
    }
    if (socksAddr) {
        _socksAddr = socksAddr->trimmed();
    }
    _push();
}

bool TransportPaths::handles(const QUrl& url) const
{
    if (!active()) {
        return false;
    }
    const QString origin = _origin(url);
    return origin == _keysOrigin || origin == _relayOrigin;
}

QString TransportPaths::upstreamFor(const QUrl& url) const
{
    return _origin(url) == _keysOrigin ? QStringLiteral("keys") : QStringLiteral("relay");
}

HttpHeaders TransportPaths::headersFor(const QUrl& url) const
{
    HttpHeaders h;
    h.append({QByteArray("x-quorvell-upstream"), upstreamFor(url).toLatin1()});
    h.append({QByteArray("x-quorvell-proxy-token"), _proxyToken.toUtf8()});
    return h;
}

QUrl TransportPaths::rewrite(const QUrl& url) const
{
    QUrl out = url;
    const QString scheme = url.scheme().toLower();
    out.setScheme(scheme == u"wss" || scheme == u"ws" ? QStringLiteral("ws") : QStringLiteral("http"));
    out.setHost(QStringLiteral("127.0.0.1"));
    out.setPort(_port);
    return out;
}

QString TransportPaths::bootstrapListJson(
    const std::map<QString, QString>& fallbackAddresses, const QUrl& keysBaseUrl, const QUrl& relayBaseUrl)
{
    Json paths = Json::array();
    paths.push_back({{"kind", "direct"}});
    for (const QUrl* url : {&relayBaseUrl, &keysBaseUrl}) {
        const auto it = fallbackAddresses.find(url->host().toLower());
        if (it != fallbackAddresses.end() && !it->second.isEmpty()) {
            Json p = Json::object();
            p["kind"] = "ip";
            p["ip"] = toStd(it->second);
            paths.push_back(std::move(p));
        }
    }
    // The standard build sets no default HTTPS proxy or SOCKS address.
    Json list = Json::object();
    list["v"] = 1;
    list["issued_at_ms"] = 0;
    list["expires_at_ms"] = int64_t{4102444800000};
    Json logical = Json::object();
    logical["keys"] = toStd(baseOf(keysBaseUrl));
    logical["relay"] = toStd(baseOf(relayBaseUrl));
    list["logical"] = std::move(logical);
    list["paths"] = std::move(paths);
    return toQString(dumpJson(list));
}

std::shared_ptr<const TransportPaths> ActiveTransportPaths::current() const
{
    std::lock_guard lock(_mutex);
    return _paths;
}

void ActiveTransportPaths::set(std::shared_ptr<const TransportPaths> paths)
{
    std::lock_guard lock(_mutex);
    _paths = std::move(paths);
}

bool TransportPaths::trustsDateFrom(const std::optional<QString>& kind)
{
    return quorvell::trustsDateFrom(kind ? kind->toUtf8() : QByteArray());
}

std::optional<QString> tryParseTransportEndpointsUri(const QUrl& uri)
{
    if (uri.scheme().toLower() != u"quorvell" || uri.host().toLower() != u"endpoints") {
        return std::nullopt;
    }
    const QString fragment = uri.fragment(QUrl::FullyDecoded).trimmed();
    if (fragment.isEmpty() || fragment.size() > 16384) {
        return std::nullopt;
    }
    const auto decoded = QByteArray::fromBase64Encoding(
        fragment.toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        return std::nullopt;
    }
    const QByteArray bytes = *decoded;
    const QString text = QString::fromUtf8(bytes);
    if (text.toUtf8() != bytes) {
        return std::nullopt; // not UTF-8
    }
    const auto obj = parseJsonObject(bytes);
    if (!obj) {
        return std::nullopt;
    }
    const Json* doc = pathMember(*obj, "doc");
    const Json* sig = pathMember(*obj, "sig_b64");
    if (doc == nullptr || !doc->is_string() || sig == nullptr || !sig->is_string()) {
        return std::nullopt;
    }
    return text;
}

std::optional<std::pair<QString, int>> tryParseTransportProxyUri(const QUrl& uri)
{
    return tryParseTransportProxyUri(uri, defaultContactLinkHosts().first());
}

std::optional<std::pair<QString, int>> tryParseTransportProxyUri(const QUrl& uri, const QString& linkHost)
{
    const QString scheme = uri.scheme().toLower();
    const QString host = uri.host().toLower();
    bool accepted = scheme == u"quorvell" && host == u"proxy";
    if (!accepted && scheme == u"https" && host == linkHost.toLower()) {
        QString path = uri.path();
        while (path.endsWith(QLatin1Char('/'))) {
            path.chop(1);
        }
        accepted = path == u"/proxy";
    }
    if (!accepted) {
        return std::nullopt;
    }
    const QString fragment = uri.fragment(QUrl::FullyDecoded).trimmed().toLower();
    static const QRegularExpression pattern(
        QStringLiteral("^[a-z0-9]([a-z0-9-]{0,62}[a-z0-9])?(\\.[a-z0-9]([a-z0-9-]{0,62}[a-z0-9])?)+(:[0-9]{2,5})?$"));
    if (fragment.isEmpty() || !pattern.match(fragment).hasMatch()) {
        return std::nullopt;
    }
    const qsizetype colon = fragment.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0) {
        return std::pair<QString, int>{fragment, 443};
    }
    bool ok = false;
    const int port = fragment.mid(colon + 1).toInt(&ok);
    if (!ok || port < 1 || port > 65535) {
        return std::nullopt;
    }
    return std::pair<QString, int>{fragment.left(colon), port};
}

} // namespace quorvell
