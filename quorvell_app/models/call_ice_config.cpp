#include "models/call_ice_config.h"

#include "core/json.h"
#include "core/text.h"

#include <algorithm>
#include <stdexcept>

namespace quorvell {

QString callNetworkPolicyName(CallNetworkPolicy policy)
{
    switch (policy) {
    case CallNetworkPolicy::relayPreferred:
        return QStringLiteral("relayPreferred");
    case CallNetworkPolicy::relayOnly:
        return QStringLiteral("relayOnly");
    case CallNetworkPolicy::p2pPreferred:
        break;
    }
    return QStringLiteral("p2pPreferred");
}

bool CallIceServerConfig::isStun() const
{
    for (const QString& u : urls) {
        if (u.startsWith(u"stun:")) {
            return true;
        }
    }
    return false;
}

bool CallIceServerConfig::isTurn() const
{
    for (const QString& u : urls) {
        if (u.startsWith(u"turn:") || u.startsWith(u"turns:")) {
            return true;
        }
    }
    return false;
}

QStringList callIceUrlsOf(const Json& value)
{
    QStringList urls;
    if (value.is_string()) {
        const QString u = toQString(value.get_ref<const std::string&>()).trimmed();
        if (!u.isEmpty()) {
            urls.append(u);
        }
    } else if (value.is_array()) {
        for (const Json& u : value) {
            if (u.is_null()) {
                continue;
            }
            const QString t
                = u.is_string() ? toQString(u.get_ref<const std::string&>()).trimmed() : toQString(u.dump()).trimmed();
            if (!t.isEmpty()) {
                urls.append(t);
            }
        }
    }
    return urls;
}

Json callIceUrlsValue(const QStringList& urls)
{
    if (urls.size() == 1) {
        return toStd(urls.first());
    }
    Json list = Json::array();
    for (const QString& url : urls) {
        list.push_back(toStd(url));
    }
    return list;
}

namespace {

std::optional<QString> optionalTrimmed(const Json& server, const char* key)
{
    const Json* v = json::member(server, key);
    if (v == nullptr || v->is_null()) {
        return std::nullopt;
    }
    if (!v->is_string()) {
        throw std::invalid_argument(std::string("ICE server \"") + key + "\" is not a text");
    }
    return toQString(v->get_ref<const std::string&>()).trimmed();
}

} // namespace

CallIceConfigSnapshot CallIceConfigSnapshot::fromJson(const Json& obj)
{
    CallIceConfigSnapshot s;
    const Json* list = json::member(obj, "ice_servers");
    if (list != nullptr && !list->is_null() && !list->is_array()) {
        throw std::invalid_argument("\"ice_servers\" is not a list");
    }
    if (list != nullptr && list->is_array()) {
        for (const Json& item : *list) {
            if (!item.is_object()) {
                continue;
            }
            CallIceServerConfig server;
            if (const Json* urls = json::member(item, "urls"); urls != nullptr) {
                server.urls = callIceUrlsOf(*urls);
            }
            server.username = optionalTrimmed(item, "username");
            server.credential = optionalTrimmed(item, "credential");
            if (!server.urls.isEmpty()) {
                s.servers.push_back(std::move(server));
            }
        }
    }
    if (const Json* exp = json::member(obj, "expires_at_ms"); exp != nullptr) {
        s.expiresAtMs = json::truncatedInt(*exp);
    }
    const Json* policy = json::member(obj, "policy");
    s.policy = parsePolicy(policy != nullptr && policy->is_string()
            ? std::optional<QString>(toQString(policy->get_ref<const std::string&>()))
            : std::nullopt);
    return s;
}

CallNetworkPolicy CallIceConfigSnapshot::parsePolicy(const std::optional<QString>& text)
{
    const QString t = text.value_or(QString()).trimmed().toLower();
    if (t == u"relay_preferred") {
        return CallNetworkPolicy::relayPreferred;
    }
    if (t == u"relay_only") {
        return CallNetworkPolicy::relayOnly;
    }
    return CallNetworkPolicy::p2pPreferred;
}

bool CallIceConfigSnapshot::hasUsableRelayServers() const
{
    for (const auto& s : servers) {
        if (s.isTurn()) {
            return true;
        }
    }
    return false;
}

bool CallIceConfigSnapshot::hasConfiguredIceServers() const
{
    for (const auto& s : servers) {
        for (const QString& u : s.urls) {
            if (!u.trimmed().isEmpty()) {
                return true;
            }
        }
    }
    return false;
}

Json CallIceServerConfig::toRtcMap() const
{
    Json map = Json::object();
    map["urls"] = callIceUrlsValue(urls);
    if (username && !username->trimmed().isEmpty()) {
        map["username"] = toStd(*username);
    }
    if (credential && !credential->trimmed().isEmpty()) {
        map["credential"] = toStd(*credential);
    }
    return map;
}

bool CallIceServerConfig::isTlsTurnOn443(const QString& url)
{
    const QString u = url.trimmed().toLower();
    if (!u.startsWith(QLatin1String("turns:"))) {
        return false;
    }
    const QString rest = u.mid(6).section(QLatin1Char('?'), 0, 0);
    const int colon = rest.lastIndexOf(QLatin1Char(':'));
    return colon >= 0 && rest.mid(colon + 1) == QLatin1String("443");
}

bool CallIceConfigSnapshot::isExpired(int64_t nowMs) const
{
    return servers.empty() || (expiresAtMs && nowMs >= *expiresAtMs);
}

CallIceConfigSnapshot CallIceConfigSnapshot::pruneExpiredCredentials(int64_t nowMs) const
{
    if (!isExpired(nowMs)) {
        return *this;
    }
    CallIceConfigSnapshot pruned;
    pruned.expiresAtMs = expiresAtMs;
    if (policy == CallNetworkPolicy::relayOnly) {
        pruned.policy = CallNetworkPolicy::relayOnly;
        return pruned;
    }
    for (const CallIceServerConfig& s : servers) {
        if (s.isStun()) {
            pruned.servers.push_back(s);
        }
    }
    return pruned;
}

Json CallIceConfigSnapshot::toRtcIceServers() const
{
    std::vector<const CallIceServerConfig*> withUrls;
    for (const CallIceServerConfig& s : servers) {
        if (!s.urls.isEmpty()) {
            withUrls.push_back(&s);
        }
    }
    std::vector<const CallIceServerConfig*> ordered;
    auto take = [&](auto pred) {
        for (const CallIceServerConfig* s : withUrls) {
            if (pred(*s) && std::find(ordered.begin(), ordered.end(), s) == ordered.end()) {
                ordered.push_back(s);
            }
        }
    };
    switch (policy) {
    case CallNetworkPolicy::relayOnly:
        take([](const CallIceServerConfig& s) { return s.isTurn(); });
        break;
    case CallNetworkPolicy::relayPreferred:
        take([](const CallIceServerConfig& s) { return s.isTurn(); });
        take([](const CallIceServerConfig&) { return true; });
        break;
    case CallNetworkPolicy::p2pPreferred:
        take([](const CallIceServerConfig& s) { return s.isStun(); });
        take([](const CallIceServerConfig&) { return true; });
        break;
    }
    Json list = Json::array();
    for (const CallIceServerConfig* s : ordered) {
        list.push_back(s->toRtcMap());
    }
    return list;
}

} // namespace quorvell
