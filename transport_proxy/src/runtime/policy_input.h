// The JSON records that cross the C interface: the policy given to start and
// update, and the status read back.
#pragma once

#include "proxy/policy.h"
#include "tor/tor_slot.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brisolt {

struct PolicyInput {
    EndpointList list;
    PathMemory memory;
    std::string network_id;
    bool allow_tor = false;
    bool allow_socks = false;
    Race race{250, 1};
    std::optional<std::uint64_t> response_timeout_ms;

    static PolicyInput make(EndpointList list); // race 250 ms / 3 in parallel
    Policy toPolicy() const;
};

// Throws ReadError.
PolicyInput readPolicyInput(std::string_view text);
Json toJson(const PolicyInput& input);

struct Status {
    std::uint16_t port = 0;
    std::optional<std::uint64_t> current;
    std::optional<std::string> current_kind;
    std::string network_id;
    PathMemory memory;
    std::int64_t issued_at_ms = 0;
    std::optional<TorState> tor;
};

Json toJson(const Status& status);
Status readStatus(std::string_view text); // throws ReadError

} // namespace brisolt
