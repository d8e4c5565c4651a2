#include "calls/call_ice_policy.h"

#include "core/text.h"

namespace quorvell {

CallIceConfigSnapshot applyCallAddressPrivacy(const CallIceConfigSnapshot& snapshot, bool hide)
{
    CallIceConfigSnapshot out = snapshot;
    if (hide) {
        out.policy = CallNetworkPolicy::relayOnly;
    }
    return out;
}

CallIceConfigSnapshot applyCallStealth(const CallIceConfigSnapshot& snapshot, bool stealth)
{
    if (!stealth) {
        return snapshot;
    }
    CallIceConfigSnapshot out;
    out.policy = CallNetworkPolicy::relayOnly;
    out.expiresAtMs = snapshot.expiresAtMs;
    for (const CallIceServerConfig& s : snapshot.servers) {
        CallIceServerConfig kept = s;
        kept.urls.clear();
        for (const QString& url : s.urls) {
            if (CallIceServerConfig::isTlsTurnOn443(url)) {
                kept.urls << url;
            }
        }
        if (!kept.urls.isEmpty()) {
            out.servers.push_back(std::move(kept));
        }
    }
    return out;
}

std::vector<CallIceServerConfig> fallbackStunServersFor(const QUrl& relayBase)
{
    const QString host = relayBase.host().trimmed();
    if (host.isEmpty()) {
        return {};
    }
    CallIceServerConfig stun;
    stun.urls << QStringLiteral("stun:") + host + QStringLiteral(":3478");
    return {stun};
}

CallIceConfigSnapshot augmentIceConfigWithFallback(const CallIceConfigSnapshot& snapshot, const QUrl& relayBase)
{
    if (snapshot.hasConfiguredIceServers()) {
        return snapshot;
    }
    CallIceConfigSnapshot out = snapshot;
    out.servers = fallbackStunServersFor(relayBase);
    // A relay-only call without servers would have no path at all.
    if (out.policy == CallNetworkPolicy::relayOnly) {
        out.policy = CallNetworkPolicy::p2pPreferred;
    }
    return out;
}

CallIceConfigSnapshot optimizeIceConfigForConnectivity(const CallIceConfigSnapshot& snapshot, bool mobileOnly)
{
    if (snapshot.hasUsableRelayServers() && mobileOnly && snapshot.policy == CallNetworkPolicy::p2pPreferred) {
        CallIceConfigSnapshot out = snapshot;
        out.policy = CallNetworkPolicy::relayPreferred;
        return out;
    }
    return snapshot;
}

std::optional<QString> validateIceConfigForSession(const CallIceConfigSnapshot& snapshot)
{
    if (snapshot.policy == CallNetworkPolicy::relayOnly && !snapshot.hasUsableRelayServers()) {
        return QStringLiteral("relay_only policy active but no usable TURN servers are available");
    }
    return std::nullopt;
}

QString normalizeIceTransportPolicy(const QString& text)
{
    return text.trimmed().toLower() == QLatin1String("relay") ? QStringLiteral("relay") : QStringLiteral("all");
}

Json normalizeRtcIceServer(const Json& server)
{
    Json out = Json::object();
    const auto urls = server.find("urls");
    out["urls"] = callIceUrlsValue(urls == server.end() ? QStringList() : callIceUrlsOf(*urls));
    for (const char* key : {"username", "credential"}) {
        const auto it = server.find(key);
        if (it == server.end() || it->is_null()) {
            continue;
        }
        const QString text
            = (it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString::fromStdString(it->dump()))
                  .trimmed();
        if (!text.isEmpty()) {
            out[key] = toStd(text);
        }
    }
    return out;
}

Json normalizeRtcIceServers(const Json& servers)
{
    Json out = Json::array();
    if (servers.is_array()) {
        for (const Json& s : servers) {
            out.push_back(normalizeRtcIceServer(s));
        }
    }
    return out;
}

Json buildPeerConnectionConfiguration(const Json& servers, const QString& transportPolicy)
{
    Json config = Json::object();
    config["iceServers"] = normalizeRtcIceServers(servers);
    config["sdpSemantics"] = "unified-plan";
    config["iceTransportPolicy"] = toStd(normalizeIceTransportPolicy(transportPolicy));
    return config;
}

bool shouldApplyRuntimeIceConfiguration(
    const Json& oldServers, const QString& oldPolicy, const Json& newServers, const QString& newPolicy)
{
    return buildPeerConnectionConfiguration(oldServers, oldPolicy).dump()
        != buildPeerConnectionConfiguration(newServers, newPolicy).dump();
}

} // namespace quorvell
