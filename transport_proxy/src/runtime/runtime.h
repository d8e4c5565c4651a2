// The process-wide proxy state behind the C interface: one optional running
// proxy and the library's own I/O threads.
#pragma once

#include "runtime/policy_input.h"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace brisolt {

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
