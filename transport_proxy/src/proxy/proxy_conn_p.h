// What the proxy's client-connection sources share: the HTTP types, the
// scope of one connection, reading request bodies, the proxy's own replies
// and forwarding a request over the path that won the race.
#pragma once

#include "proxy/proxy.h"
#include "proxy/race.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

namespace brisolt::proxy_conn {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::use_awaitable;
using Parser = http::request_parser<http::buffer_body>;

// Bodies are streamed, so there is no limit; Beast 1.74 mishandles an empty
// optional limit (it compares the content length against none), so use the maximum.
inline constexpr std::uint64_t kNoBodyLimit = std::numeric_limits<std::uint64_t>::max();

enum class Outcome { success, failure, none };

struct Tunnel;

// Everything one client connection has open, so a stop can close it all. The
// raw pointers are cleared before what they point to goes; a tunnel, which
// outlives its request, is reached through a weak reference to its owner.
struct ConnScope {
    tcp::socket* client = nullptr;
    AnyStream* upstream = nullptr;
    std::weak_ptr<Tunnel> tunnel;
    std::shared_ptr<RaceState> race;
    std::atomic<std::size_t>* heldBodyPeak = nullptr;
    bool stopped = false;

    void closeAll();
};

struct Tunnel {
    tcp::socket client;
    AnyStream upstream;
    std::shared_ptr<ConnScope> scope;
};

// Equal but for ASCII case.
bool iequals(std::string_view a, std::string_view b);

// A request the HTTP parser refused: the client's fault (as opposed to a
// connection that ended or a read that was cancelled).
bool isMalformed(error_code ec);

// Transfer codings the proxy can frame safely: none, or a list whose last and
// only chunked coding is "chunked", without a Content-Length beside it.
// Anything else ("chunked, identity", "chunked, chunked") is read differently
// by different servers, so it is refused rather than forwarded.
bool framingAcceptable(const http::fields& fields);

// Reads what the client has sent of the body so far (at least one byte of
// progress), giving up with timed_out when it sends nothing for `idle`. While
// *holdCancel is true the time-out only marks the read: cancelling would also
// cancel an answer being written on the same socket.
asio::awaitable<void> readBodyPiece(tcp::socket& sock, beast::flat_buffer& buf, Parser& parser,
    std::chrono::milliseconds idle, error_code& ec, const bool* holdCancel = nullptr);

asio::awaitable<void> writeReply(tcp::socket& sock, unsigned version, unsigned status, const char* text, bool keep);

// A reply made by the proxy itself; true when the connection may carry another
// request. With drain, the rest of the request body is read first (bounded)
// so the connection stays usable; without, a request with an unread body is
// answered and the connection closes.
asio::awaitable<bool> reply(tcp::socket& sock, beast::flat_buffer& buf, Parser& parser, unsigned status,
    const char* text, std::chrono::milliseconds idle, bool drain = true);

// Ends a connection whose client may still be sending: stop sending, take in
// (and discard) what arrives for a short while, then close.
asio::awaitable<void> lingerClose(tcp::socket& sock);

struct ForwardResult {
    bool keepAlive = false;
};

// Sends the request over the winning stream and streams the answer back.
// onOutcome runs before anything of the response reaches the client.
asio::awaitable<ForwardResult> forward(tcp::socket& sock, beast::flat_buffer& cbuf, Parser& parser,
    const Candidate& candidate, AnyStream& upstream, std::optional<std::chrono::milliseconds> timeout,
    std::chrono::milliseconds idle, std::shared_ptr<ConnScope> scope, std::function<void(Outcome)> onOutcome,
    bool& tunnelled, std::shared_ptr<Tunnel>& tunnel);

} // namespace brisolt::proxy_conn
