// Per-network memory of which connection path worked and when paths failed,
// and the order in which paths are tried from it.
#pragma once

#include "common/json_read.h"
#include "endpoints/endpoint_list.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brisolt {

inline constexpr std::int64_t kDemotionWindowMs = 21'600'000;
inline constexpr std::size_t kNetworksKept = 32;

struct NetworkMemory {
    std::optional<std::uint64_t> last_ok;
    std::int64_t last_ok_at_ms = 0;
    std::map<std::uint64_t, std::int64_t> failed_at_ms;
    bool operator==(const NetworkMemory&) const = default;
};

struct PathMemory {
    std::map<std::string, NetworkMemory> networks;

    std::vector<std::size_t> order(const std::string& network_id, const std::vector<PathSpec>& paths,
        const std::function<bool(PathKind)>& allowed, std::int64_t now_ms) const;
    void report(const std::string& network_id, std::uint64_t index, bool ok, std::int64_t now_ms);
    void trim(const std::string& keep);

    std::string to_json() const;
    static PathMemory from_json(std::string_view text);
    bool operator==(const PathMemory&) const = default;
};

// Throws ReadError.
PathMemory readPathMemory(const Json& j);
Json toJson(const PathMemory& memory);

} // namespace brisolt
