// The endpoint list: logical services, their base URLs and the connection
// paths over which the proxy may reach them.
#pragma once

#include "common/json_read.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brisolt {

enum class PathKind : std::uint8_t { direct, ip, mirror, cdn, proxy, socks, tor };

inline constexpr PathKind kAllPathKinds[] = {
    PathKind::direct, PathKind::ip, PathKind::mirror, PathKind::cdn, PathKind::proxy, PathKind::socks, PathKind::tor};

const char* as_str(PathKind kind);
std::optional<PathKind> pathKindFromText(std::string_view text);

struct Logical {
    std::string keys;
    std::string relay;
    bool operator==(const Logical&) const = default;
};

struct PathSpec {
    struct Direct {
        bool operator==(const Direct&) const = default;
    };
    struct Ip {
        std::string ip;
        bool operator==(const Ip&) const = default;
    };
    struct Mirror {
        std::optional<std::string> keys;
        std::optional<std::string> relay;
        std::map<std::string, std::string> targets;
        std::optional<std::string> ip;
        bool operator==(const Mirror&) const = default;
    };
    struct Cdn {
        std::optional<std::string> keys;
        std::optional<std::string> relay;
        std::map<std::string, std::string> targets;
        bool operator==(const Cdn&) const = default;
    };
    struct Proxy {
        std::string host;
        std::uint16_t port = 443;
        bool operator==(const Proxy&) const = default;
    };
    struct Socks {
        std::string addr;
        bool operator==(const Socks&) const = default;
    };
    struct Tor {
        bool operator==(const Tor&) const = default;
    };

    std::variant<Direct, Ip, Mirror, Cdn, Proxy, Socks, Tor> v;

    PathKind kind() const { return static_cast<PathKind>(v.index()); }
    // The base that a "mirror" or "cdn" path gives for a service; none otherwise.
    std::optional<std::string> target_base(std::string_view service) const;
    bool operator==(const PathSpec&) const = default;
};

struct EndpointList {
    std::uint32_t v = 1;
    std::int64_t issued_at_ms = 0;
    std::int64_t expires_at_ms = 0;
    std::optional<Logical> logical;
    std::map<std::string, std::string> services;
    std::vector<PathSpec> paths;
    std::vector<std::string> tor_bridges;

    static EndpointList v1(
        std::int64_t issuedAtMs, std::int64_t expiresAtMs, Logical logical, std::vector<PathSpec> paths);
    static EndpointList v2(std::int64_t issuedAtMs, std::int64_t expiresAtMs,
        std::map<std::string, std::string> services, std::vector<PathSpec> paths);

    std::optional<std::string> service_base(std::string_view service) const;
    bool operator==(const EndpointList&) const = default;
};

} // namespace brisolt

namespace brisolt {
// Reading throws ReadError; writing gives the compact form in the fixed member order.
EndpointList readEndpointList(const Json& j);
EndpointList parseEndpointList(std::string_view text);
PathSpec readPathSpec(const Json& j);
Json toJson(const EndpointList& list);
Json toJson(const PathSpec& path);
std::string writeEndpointList(const EndpointList& list);
} // namespace brisolt
