// The proxy's listener and client sessions: accepting loopback peers,
// reading request heads, checking the token and the service, racing the
// paths, and the proxy's public helpers.

#include "proxy/proxy.h"

#include "common/diag.h"
#include "endpoints/verify.h"
#include "proxy/proxy_conn_p.h"
#include "proxy/race.h"
#include "tor/tor_slot.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <future>

namespace brisolt {
namespace proxy_conn {

void ConnScope::closeAll()
{
    stopped = true;
    if (race) {
        race->cancel();
    }
    if (auto t = tunnel.lock()) {
        error_code ec;
        t->client.close(ec);
        t->upstream.close();
    }
    if (upstream != nullptr) {
        upstream->close();
    }
    if (client != nullptr) {
        error_code ec;
        client->close(ec);
    }
}

namespace {

std::optional<std::string> takeHeader(http::fields& fields, std::string_view name)
{
    auto it = fields.find(beast::string_view(name.data(), name.size()));
    if (it == fields.end()) {
        return std::nullopt;
    }
    std::string value(it->value());
    fields.erase(beast::string_view(name.data(), name.size()));
    return value;
}

// One request; true when the connection may carry another.
asio::awaitable<bool> handle(std::shared_ptr<Shared> shared, std::shared_ptr<ConnScope> scope, tcp::socket& sock,
    beast::flat_buffer& buf, Parser& parser, std::shared_ptr<Tunnel>& tunnel)
{
    auto ex = co_await asio::this_coro::executor;
    const auto idle = shared->options.bodyIdleTimeout;
    auto& req = parser.get();
    auto token = takeHeader(req, kTokenHeader);
    auto tokenAlias = takeHeader(req, kTokenAlias);
    auto service = takeHeader(req, kServiceHeader);
    auto serviceAlias = takeHeader(req, kServiceAlias);
    if (!token) {
        token = std::move(tokenAlias);
    }
    if (!service) {
        service = std::move(serviceAlias);
    }
    // Decided from the head alone: a caller without the token (or naming no
    // service) gets nothing read of its body, only the refusal and a close.
    if (!token || !token_eq(*token, shared->token)) {
        co_return co_await reply(sock, buf, parser, 403, "proxy token", idle, false);
    }
    auto name = service ? normalizeService(*service) : std::nullopt;
    if (!name) {
        co_return co_await reply(sock, buf, parser, 400, "service", idle, false);
    }

    Policy snapshot;
    std::uint64_t generation = 0;
    {
        std::lock_guard g(shared->policy->lock);
        snapshot = shared->policy->policy;
        generation = shared->policy->generation.load();
    }
    if (!snapshot.list.service_base(*name)) {
        co_return co_await reply(sock, buf, parser, 400, "unknown service", idle);
    }
    const std::int64_t nowMs = shared->clock();
    auto order = snapshot.order(nowMs);
    if (order.empty()) {
        co_return co_await reply(sock, buf, parser, 503, "no paths", idle);
    }
    auto candidates = buildCandidates(snapshot.list, order, *name);

    scope->race = std::make_shared<RaceState>(ex);
    auto raced = co_await race_connect(shared, std::move(candidates), snapshot.race, generation, nowMs, scope->race);
    scope->race.reset();
    if (scope->stopped) {
        co_return false;
    }
    if (auto* err = std::get_if<std::string>(&raced)) {
        logEvent(LogLevel::info, "all paths failed:", *err);
        co_return co_await reply(sock, buf, parser, 502, "all paths failed", idle);
    }
    auto& [candidate, stream] = std::get<std::pair<Candidate, AnyStream>>(raced);
    const std::size_t index = candidate.index;
    auto onOutcome = [shared, generation, index, nowMs](Outcome o) {
        if (o != Outcome::none) {
            shared->note(generation, index, o == Outcome::success, nowMs);
        }
    };
    bool tunnelled = false;
    auto result = co_await forward(
        sock, buf, parser, candidate, stream, snapshot.response_timeout(), idle, scope, onOutcome, tunnelled, tunnel);
    scope->upstream = nullptr;
    if (!tunnelled) {
        stream.close();
    }
    co_return result.keepAlive && !tunnelled;
}

asio::awaitable<void> session(std::shared_ptr<Shared> shared, tcp::socket sock)
{
    auto ex = co_await asio::this_coro::executor;
    auto scope = std::make_shared<ConnScope>();
    scope->client = &sock;
    scope->heldBodyPeak = &shared->heldBodyPeak;
    auto registration
        = StopSignal::onStop(shared->stop, [scope, ex] { asio::post(ex, [scope] { scope->closeAll(); }); });
    error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    beast::flat_buffer buf;
    std::shared_ptr<Tunnel> tunnel;
    bool linger = false;
    while (!scope->stopped) {
        Parser parser;
        parser.body_limit(kNoBodyLimit);
        parser.header_limit(64 * 1024);
        auto headActive = std::make_shared<bool>(true);
        asio::steady_timer headTimer(ex);
        headTimer.expires_after(shared->options.headTimeout);
        headTimer.async_wait([headActive, s = &sock](error_code tec) {
            if (!tec && *headActive) {
                error_code cec;
                s->close(cec);
            }
        });
        co_await http::async_read_header(sock, buf, parser, asio::redirect_error(use_awaitable, ec));
        *headActive = false;
        headTimer.cancel();
        if (!ec && !framingAcceptable(parser.get())) {
            ec = http::error::bad_transfer_encoding;
        }
        if (isMalformed(ec) && sock.is_open() && !scope->stopped) {
            // Refused by the parser: say so rather than reset the connection.
            const bool tooLarge = ec == http::error::header_limit;
            co_await writeReply(
                sock, 11, tooLarge ? 431 : 400, tooLarge ? "request head too large" : "bad request", false);
            linger = true;
            break;
        }
        if (ec) {
            if (ec != http::error::end_of_stream && ec != asio::error::eof && !scope->stopped) {
                logEvent(LogLevel::debug, "client conn:", ec.message());
            }
            break;
        }
        bool keep = false;
        try {
            keep = co_await handle(shared, scope, sock, buf, parser, tunnel);
        } catch (const std::exception& e) {
            logEvent(LogLevel::debug, "client conn:", e.what());
            keep = false;
        }
        if (!keep || tunnel) {
            linger = !tunnel && !parser.is_done();
            break;
        }
    }
    if (!tunnel) {
        if (linger && !scope->stopped && sock.is_open()) {
            co_await lingerClose(sock);
        }
        sock.close(ec);
    }
    scope->client = nullptr;
}

asio::awaitable<void> acceptLoop(
    std::shared_ptr<Shared> shared, std::shared_ptr<tcp::acceptor> acceptor, asio::io_context& io)
{
    auto ex = co_await asio::this_coro::executor;
    auto backoff = std::chrono::milliseconds(50);
    for (;;) {
        tcp::socket sock(asio::make_strand(io));
        error_code ec;
        co_await acceptor->async_accept(sock, asio::redirect_error(use_awaitable, ec));
        if (shared->stop->stopped()) {
            break;
        }
        if (ec) {
            logEvent(LogLevel::warning, "accept:", ec.message());
            asio::steady_timer pause(ex, backoff);
            co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
            backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
            if (shared->stop->stopped()) {
                break;
            }
            continue;
        }
        backoff = std::chrono::milliseconds(50);
        auto peer = sock.remote_endpoint(ec);
        if (ec || !isLoopbackPeer(peer.address())) {
            sock.close(ec);
            continue;
        }
        auto connEx = sock.get_executor();
        asio::co_spawn(connEx, session(shared, std::move(sock)), asio::detached);
    }
    error_code ec;
    acceptor->close(ec);
}

} // namespace

} // namespace proxy_conn

bool token_eq(std::string_view presented, std::string_view expected)
{
    if (presented.size() != expected.size()) {
        return false;
    }
    unsigned char diff = 0;
    for (std::size_t i = 0; i < presented.size(); ++i) {
        diff |= static_cast<unsigned char>(presented[i] ^ expected[i]);
    }
    return diff == 0;
}

std::string makeToken()
{
    std::array<std::uint8_t, 24> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw std::runtime_error("random generator unavailable");
    }
    return encodeBase64UrlNoPad(bytes.data(), bytes.size());
}

bool isLoopbackPeer(const asio::ip::address& address)
{
    if (address.is_v4()) {
        return address.to_v4().to_bytes()[0] == 127;
    }
    return address.is_v6() && address.to_v6() == asio::ip::address_v6::loopback();
}

std::optional<std::string> normalizeService(std::string_view raw)
{
    std::string out;
    out.reserve(raw.size());
    for (char c : raw) {
        auto u = static_cast<unsigned char>(c);
        if (!((u >= 32 && u <= 126) || u == '\t')) {
            return std::nullopt;
        }
        out += (u >= 'A' && u <= 'Z') ? static_cast<char>(u + 32) : c;
    }
    if (out.empty()) {
        return std::nullopt;
    }
    return out;
}

std::optional<std::string> forwardTarget(std::string_view requestTarget, std::string_view basePath)
{
    std::string_view pathAndQuery;
    if (!requestTarget.empty() && requestTarget.front() == '/') {
        pathAndQuery = requestTarget;
    } else if (auto scheme = requestTarget.find("://"); scheme != std::string_view::npos) {
        auto rest = requestTarget.substr(scheme + 3);
        auto start = rest.find_first_of("/?");
        pathAndQuery = start == std::string_view::npos ? std::string_view{} : rest.substr(start);
    } else if (requestTarget == "*") {
        pathAndQuery = requestTarget;
    }
    std::string path(pathAndQuery);
    if (path.empty() || path.front() == '?') {
        path.insert(0, "/");
    }
    std::string out = std::string(basePath) + path;
    if (out.empty() || out.front() != '/') {
        return std::nullopt;
    }
    for (unsigned char c : out) {
        if (c <= 0x20 || c >= 0x7F || c == '#') {
            return std::nullopt;
        }
    }
    return out;
}

std::string hostHeaderValue(const Target& target)
{
    std::string host = bracket_v6(target.host);
    const std::uint16_t defaultPort = target.tls ? 443 : 80;
    if (target.port != defaultPort) {
        host += ":" + std::to_string(target.port);
    }
    return host;
}

namespace proxy {

std::unique_ptr<ProxyHandle> start(asio::io_context& io, Policy policy, ProxyOptions options)
{
    auto acceptorStrand = asio::make_strand(io);
    auto acceptor = std::make_shared<tcp::acceptor>(acceptorStrand);
    tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
    acceptor->open(ep.protocol());
    acceptor->bind(ep);
    acceptor->listen();
    const std::uint16_t port = acceptor->local_endpoint().port();

    auto shared = std::make_shared<Shared>();
    shared->token = makeToken();
    tor::set_list_bridges(policy.list.tor_bridges);
    shared->policy = std::make_shared<PolicyCell>();
    shared->policy->policy = std::move(policy);
    shared->tls = tls_connector(options);
    shared->clock = options.clock ? options.clock : ClockFn(now_ms_system);
    shared->stop = std::make_shared<StopSignal>();
    shared->options = std::move(options);

    auto closeListener = [acceptor, acceptorStrand, &io] {
        auto done = std::make_shared<std::promise<void>>();
        auto fut = done->get_future();
        asio::post(acceptorStrand, [acceptor, done] {
            error_code ec;
            acceptor->cancel(ec);
            acceptor->close(ec);
            done->set_value();
        });
        // Wait so the port is closed when stop returns, unless called from a worker thread.
        if (!io.get_executor().running_in_this_thread()) {
            fut.wait_for(std::chrono::seconds(2));
        }
    };
    asio::co_spawn(acceptorStrand, proxy_conn::acceptLoop(shared, acceptor, io), asio::detached);
    return std::make_unique<ProxyHandle>(shared, port, closeListener);
}

} // namespace proxy
} // namespace brisolt
