// The process-wide proxy state behind the C interface: one optional running
// proxy and the library's own I/O threads.
#pragma once

#include "proxy/policy.h"
#include "tor/tor_slot.h"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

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

namespace runtime {

enum class Error { alreadyRunning = 0, notRunning = 1, startFailed = 2 };

struct Started {
    std::string token;
    std::uint16_t port = 0;
};

// The library's run time: two worker threads named "brisolt", created on
// first use and kept until the process ends.
asio::io_context& runtime();
asio::io_context& handle();

std::variant<Started, Error> start(PolicyInput input, ProxyOptions options = {});
std::optional<Error> update(PolicyInput input);
std::optional<Error> set_network(const std::string& network_id);
std::optional<Status> status();
bool stop();

} // namespace runtime
} // namespace brisolt
