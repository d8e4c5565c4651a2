#include "models/call_ice_config.h"

#include "core/json.h"
#include "core/text.h"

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
    if (const Json* list = json::member(obj, "ice_servers"); list != nullptr && list->is_array()) {
        for (const Json& item : *list) {
            if (!item.is_object()) {
                continue;
            }
            CallIceServerConfig server;
            if (const Json* urls = json::member(item, "urls"); urls != nullptr) {
                if (urls->is_string()) {
                    const QString u = toQString(urls->get_ref<const std::string&>()).trimmed();
                    if (!u.isEmpty()) {
                        server.urls.append(u);
                    }
                } else if (urls->is_array()) {
                    for (const Json& u : *urls) {
                        if (u.is_null()) {
                            continue;
                        }
                        const QString t = u.is_string() ? toQString(u.get_ref<const std::string&>()).trimmed()
                                                        : toQString(u.dump()).trimmed();
                        if (!t.isEmpty()) {
                            server.urls.append(t);
                        }
                    }
                }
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

} // namespace quorvell
