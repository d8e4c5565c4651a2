#pragma once

// State of the controller's transport, power and connectivity families (each
// family reads and writes its own struct).

#include "channels/channel_bus.h"
#include "server_config/flag_families.h"

#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>

namespace quorvell {

class NetworkReachability;
class TransportPaths;

// The local transport proxy of this runtime: set while it runs. Clients the
// controller makes while it runs route through it.
struct TransportPathsState {
    std::shared_ptr<TransportPaths> paths;
    // The keys that verify endpoint lists, tried in order (none: the built-in ones).
    std::optional<QStringList> endpointKeys;
    // The server's transport flags as last applied.
    TransportFlags flags = TransportFlags::defaults();
};

// Foreground switch, power events and network reachability.
struct PowerConnectivityState {
    bool keysRecheckInFlight = false;
    std::optional<EventSubscription> powerStateSub;
    std::unique_ptr<NetworkReachability> reachability;
    bool connectivitySubscribed = false;
    // The last list the service delivered (to drop an equal one after it).
    std::optional<QStringList> lastDeliveredConnectivity;
    // The last results without "none" entries.
    QStringList lastConnectivity;
    // What the automatic download policy reads.
    std::optional<QStringList> connectivityForDownloads;
};

} // namespace quorvell
