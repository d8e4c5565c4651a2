#pragma once

#include "core/json.h"
#include "models/call_ice_config.h"

#include <QUrl>

#include <optional>
#include <vector>

namespace quorvell {

// Hiding the own address in calls: relay only.
CallIceConfigSnapshot applyCallAddressPrivacy(const CallIceConfigSnapshot& snapshot, bool hide);
// Stealth: only TLS TURN on port 443, relay only.
CallIceConfigSnapshot applyCallStealth(const CallIceConfigSnapshot& snapshot, bool stealth);
// STUN on the relay's own host when the relay gave no servers.
std::vector<CallIceServerConfig> fallbackStunServersFor(const QUrl& relayBase);
CallIceConfigSnapshot augmentIceConfigWithFallback(const CallIceConfigSnapshot& snapshot, const QUrl& relayBase);
// TURN first on mobile data only.
CallIceConfigSnapshot optimizeIceConfigForConnectivity(const CallIceConfigSnapshot& snapshot, bool mobileOnly);
// The refusal text of a relay-only configuration without TURN, or none.
std::optional<QString> validateIceConfigForSession(const CallIceConfigSnapshot& snapshot);

// The peer connection's configuration.
Json buildPeerConnectionConfiguration(const Json& servers, const QString& transportPolicy);
QString normalizeIceTransportPolicy(const QString& text);
Json normalizeRtcIceServer(const Json& server);
Json normalizeRtcIceServers(const Json& servers);
bool shouldApplyRuntimeIceConfiguration(
    const Json& oldServers, const QString& oldPolicy, const Json& newServers, const QString& newPolicy);

} // namespace quorvell
