// The loopback HTTP/1.1 proxy: access token, service header, path race,
// forwarding and WebSocket tunnels.
#pragma once

#include "proxy/connect.h"
#include "proxy/policy.h"

#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brisolt {

inline constexpr std::string_view kTokenHeader = "x-transport-token";
inline constexpr std::string_view kTokenAlias = "x-quorvell-proxy-token";
inline constexpr std::string_view kServiceHeader = "x-transport-service";
inline constexpr std::string_view kServiceAlias = "x-quorvell-upstream";
inline constexpr std::string_view kPathHeader = "x-transport-path";
inline constexpr std::string_view kPathAlias = "x-quorvell-path";
inline constexpr std::size_t kTimeoutBodyLimit = 65'536;

bool token_eq(std::string_view presented, std::string_view expected);
// 24 random bytes, base64url without padding (32 characters).
std::string makeToken();
bool isLoopbackPeer(const asio::ip::address& address);
// Visible ASCII (space and tab allowed), lower-cased; none when invalid or empty.
std::optional<std::string> normalizeService(std::string_view raw);
// The upstream request target: base path + path and query of the request's
// target; none when the result is not in origin form.
std::optional<std::string> forwardTarget(std::string_view requestTarget, std::string_view basePath);
std::string hostHeaderValue(const Target& target);

namespace proxy {
// Binds 127.0.0.1 on a port the system picks and starts serving on the given
// I/O context. Throws boost::system::system_error when the listener fails.
std::unique_ptr<ProxyHandle> start(asio::io_context& io, Policy policy, ProxyOptions options = {});
} // namespace proxy

} // namespace brisolt
