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

struct CallIceServerConfig {
    QStringList urls; // each trimmed and non-empty
    std::optional<QString> username;
    std::optional<QString> credential;

    bool isStun() const;
    bool isTurn() const;
};

struct CallIceConfigSnapshot {
    CallNetworkPolicy policy = CallNetworkPolicy::p2pPreferred;
    std::vector<CallIceServerConfig> servers;
    std::optional<int64_t> expiresAtMs;

    // Throws std::invalid_argument when a server's "username" or
    // "credential" is neither a text nor null.
    static CallIceConfigSnapshot fromJson(const Json& obj);
    // Trimmed and lower-cased: "relay_preferred", "relay_only"; anything else p2pPreferred.
    static CallNetworkPolicy parsePolicy(const std::optional<QString>& text);

    bool hasUsableRelayServers() const;
    bool hasConfiguredIceServers() const;
};

} // namespace quorvell
