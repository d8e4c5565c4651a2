// SOCKS5 (RFC 1928) CONNECT with the no-authentication method only.
#pragma once

#include "proxy/stream.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace brisolt {

// Returns an error text, or none once the tunnel to host:port is open. A host
// that is an address literal is sent as an address, anything else as a name.
asio::awaitable<std::optional<std::string>> socks5Connect(AnyStream& stream, std::string host, std::uint16_t port);

} // namespace brisolt
