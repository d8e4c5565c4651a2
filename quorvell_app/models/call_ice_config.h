#pragma once

// The ICE servers the relay hands out for calls, with their network policy
// and the expiry of their short-lived credentials.

#include "core/json_fwd.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

namespace quorvell {

enum class CallNetworkPolicy { p2pPreferred, relayPreferred, relayOnly };

QString callNetworkPolicyName(CallNetworkPolicy policy);

// The URLs of a "urls" value: one non-blank text, or the trimmed non-blank
// texts of a list's non-null elements.
QStringList callIceUrlsOf(const Json& value);
// "urls" as the peer connection takes it: one text for one URL, else a list.
Json callIceUrlsValue(const QStringList& urls);

struct CallIceServerConfig {
    QStringList urls; // each trimmed and non-empty
    std::optional<QString> username;
    std::optional<QString> credential;

    bool isStun() const;
    bool isTurn() const;
    // The peer connection's map: "urls" (one text when there is one URL),
    // "username" and "credential" only when not blank.
    Json toRtcMap() const;
    // "turns:" on port 443 (the only path a stealth call may take).
    static bool isTlsTurnOn443(const QString& url);
    bool operator==(const CallIceServerConfig&) const = default;
};

struct CallIceConfigSnapshot {
    CallNetworkPolicy policy = CallNetworkPolicy::p2pPreferred;
    std::vector<CallIceServerConfig> servers;
    std::optional<int64_t> expiresAtMs;

    // Throws std::invalid_argument when "ice_servers" is neither a list nor
    // null, or a server's "username" or "credential" is neither a text nor
    // null.
    static CallIceConfigSnapshot fromJson(const Json& obj);
    // Trimmed and lower-cased: "relay_preferred", "relay_only"; anything else p2pPreferred.
    static CallNetworkPolicy parsePolicy(const std::optional<QString>& text);

    bool hasUsableRelayServers() const;
    bool hasConfiguredIceServers() const;
    // No servers counts as expired.
    bool isExpired(int64_t nowMs) const;
    // Expired: a relay-only snapshot keeps no server, any other only its STUN servers.
    CallIceConfigSnapshot pruneExpiredCredentials(int64_t nowMs) const;
    // The servers in the order the policy wants them, as peer-connection maps.
    Json toRtcIceServers() const;
    bool operator==(const CallIceConfigSnapshot&) const = default;
};

} // namespace quorvell
