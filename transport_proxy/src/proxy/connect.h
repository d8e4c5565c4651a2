// Path connectors: where a service lives over one path, and how each path
// kind opens a byte stream to it (TCP, TLS relay, SOCKS5, Tor, then TLS).
#pragma once

#include "endpoints/endpoint_list.h"
#include "proxy/policy.h"
#include "proxy/stream.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brisolt {

struct Target {
    std::string host;
    std::string base_path;
    std::optional<std::string> dial_host;
    std::uint16_t port = 443;
    bool tls = true;

    static std::optional<Target> from_base(std::string_view base, std::optional<std::string> dial_host);
    static std::optional<Target> resolve(const EndpointList& list, const PathSpec& spec, std::string_view service);
    std::string addr() const;
    bool operator==(const Target&) const = default;
};

std::string bracket_v6(std::string_view host);

struct Candidate {
    Target target;
    PathSpec spec;
    std::size_t index = 0;
};

// Lets a timer or the race abandon an attempt: closes whatever it has opened.
struct ConnectCtl {
    bool finished = false;
    AsyncReadWrite* lowest = nullptr;
    tcp::resolver* resolver = nullptr;
    void abort();
};

using ConnectResult = std::variant<AnyStream, std::string>;

// The shared TLS client configuration: compiled-in web PKI roots (plus the
// test roots of the options), TLS 1.2 and 1.3, no client certificate, no ALPN.
std::shared_ptr<asio::ssl::context> tls_connector(const ProxyOptions& options);

std::chrono::milliseconds connectTimeout(const Shared& shared, PathKind kind);

// One attempt without its time-out (the race applies it). Never throws for
// network failures; they come back as error texts.
asio::awaitable<ConnectResult> connect_inner(
    std::shared_ptr<Shared> shared, PathSpec spec, Target target, std::shared_ptr<ConnectCtl> ctl);

asio::awaitable<ConnectResult> maybe_tls(AnyStream stream, const Target& target, asio::ssl::context& tls);

// Parses "1.2.3.4:1080" or "[::1]:1080"; host names are refused.
std::optional<tcp::endpoint> parseSocketAddress(std::string_view text);
bool isValidDnsName(std::string_view name);

} // namespace brisolt
