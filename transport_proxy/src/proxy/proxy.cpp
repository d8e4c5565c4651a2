#include "proxy/proxy.h"

#include "common/diag.h"
#include "endpoints/verify.h"
#include "proxy/race.h"
#include "tor/tor_slot.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <future>
#include <limits>

namespace brisolt {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::use_awaitable;
using Parser = http::request_parser<http::buffer_body>;

constexpr std::size_t kRelayBufferSize = 64 * 1024;
constexpr auto kHeadReadTimeout = std::chrono::seconds(30);
constexpr std::size_t kDrainLimit = 1024 * 1024;
// Bodies are streamed, so there is no limit; Beast 1.74 mishandles an empty
// optional limit (it compares the content length against none), so use the maximum.
constexpr std::uint64_t kNoBodyLimit = std::numeric_limits<std::uint64_t>::max();

enum class Outcome { success, failure, none };

// Everything one client connection has open, so a stop can close it all.
struct ConnScope {
    tcp::socket* client = nullptr;
    AnyStream* upstream = nullptr;
    std::shared_ptr<RaceState> race;
    bool stopped = false;

    void closeAll()
    {
        stopped = true;
        if (race) {
            race->cancel();
        }
        if (upstream != nullptr) {
            upstream->close();
        }
        if (client != nullptr) {
            error_code ec;
            client->close(ec);
        }
    }
};

struct BodyState {
    std::uint64_t sent = 0;
    int done = 0; // 0 running, 1 ended, 2 failed

    void finish(int outcome)
    {
        if (done == 0) {
            done = outcome;
        }
    }
};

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

asio::awaitable<void> drainBody(tcp::socket& sock, beast::flat_buffer& buf, Parser& parser, error_code& ec)
{
    std::array<char, 16 * 1024> scratch{};
    std::size_t total = 0;
    while (!parser.is_done() && total <= kDrainLimit) {
        parser.get().body().data = scratch.data();
        parser.get().body().size = scratch.size();
        co_await http::async_read(sock, buf, parser, asio::redirect_error(use_awaitable, ec));
        if (ec == http::error::need_buffer) {
            ec = {};
        }
        if (ec) {
            co_return;
        }
        total += scratch.size() - parser.get().body().size;
    }
}

// A reply made by the proxy itself; true when the connection may carry another request.
asio::awaitable<bool> reply(
    tcp::socket& sock, beast::flat_buffer& buf, Parser& parser, unsigned status, const char* text)
{
    error_code ec;
    if (!parser.is_done()) {
        co_await drainBody(sock, buf, parser, ec);
    }
    const bool keep = !ec && parser.is_done() && parser.get().keep_alive();
    http::response<http::string_body> res{static_cast<http::status>(status), parser.get().version()};
    res.body() = text;
    res.prepare_payload();
    res.keep_alive(keep);
    co_await http::async_write(sock, res, asio::redirect_error(use_awaitable, ec));
    co_return keep && !ec;
}

template <class From, class To> asio::awaitable<void> pipe(From& from, To& to, std::shared_ptr<ConnScope> scope)
{
    std::vector<char> buf(kRelayBufferSize);
    for (;;) {
        error_code ec;
        std::size_t n = co_await from.async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
        if (ec || scope->stopped) {
            break;
        }
        co_await asio::async_write(to, asio::buffer(buf.data(), n), asio::redirect_error(use_awaitable, ec));
        if (ec || scope->stopped) {
            break;
        }
    }
    scope->closeAll();
}

struct Tunnel {
    tcp::socket client;
    AnyStream upstream;
    std::shared_ptr<ConnScope> scope;
};

asio::awaitable<void> pipeUpstreamToClient(std::shared_ptr<Tunnel> t)
{
    co_await pipe(t->upstream, t->client, t->scope);
}

// Copies bytes both ways until either side closes or the proxy stops. Bytes
// that either parser had already read past the heads go first.
asio::awaitable<void> runTunnel(std::shared_ptr<Tunnel> t, std::string clientExtra, std::string upstreamExtra)
{
    auto ex = co_await asio::this_coro::executor;
    t->scope->client = &t->client;
    t->scope->upstream = &t->upstream;
    error_code ec;
    if (!upstreamExtra.empty()) {
        co_await asio::async_write(t->client, asio::buffer(upstreamExtra), asio::redirect_error(use_awaitable, ec));
    }
    if (!ec && !clientExtra.empty()) {
        co_await asio::async_write(t->upstream, asio::buffer(clientExtra), asio::redirect_error(use_awaitable, ec));
    }
    if (ec || t->scope->stopped) {
        t->scope->closeAll();
        co_return;
    }
    asio::co_spawn(ex, pipeUpstreamToClient(t), asio::detached);
    co_await pipe(t->client, t->upstream, t->scope);
}

// Streams a response body to the client while the next piece is read from the
// upstream: one slot fills while the other is written, so neither side waits
// for the other unless a slot is full. Everything runs on the connection's
// strand; completion callbacks never hop to another executor.
class BodyPump : public std::enable_shared_from_this<BodyPump> {
public:
    static constexpr std::size_t kSlotSize = 256 * 1024;
    static constexpr std::size_t kReadRoom = 64 * 1024;

    BodyPump(tcp::socket& client, AnyStream& upstream, beast::flat_buffer& ubuf,
        http::response_parser<http::buffer_body>& parser, bool chunked)
        : _client(client)
        , _upstream(upstream)
        , _ubuf(ubuf)
        , _parser(parser)
        , _chunked(chunked)
    {
        for (auto& slot : _slots) {
            slot.data = std::make_unique<char[]>(kSlotSize);
        }
        // Beast sizes each read by the buffer's spare capacity, which after a
        // head is often under a kilobyte: room for whole TLS records.
        _ubuf.reserve(kReadRoom);
    }

    // Completes with no error once the whole body, framed as the head said,
    // has reached the client.
    template <class Token> auto run(Token&& token)
    {
        return asio::async_initiate<Token, void(error_code)>(
            [self = shared_from_this()](auto handler) {
                auto h = std::make_shared<decltype(handler)>(std::move(handler));
                self->_done = [h](error_code ec) { (*h)(ec); };
                self->step();
            },
            token);
    }

private:
    struct Slot {
        std::unique_ptr<char[]> data;
        std::size_t size = 0;
    };

    void step()
    {
        if (_finished) {
            return;
        }
        const bool failed = _readEc || _writeEc;
        // A slot that a read is still filling waits for that read.
        if (!_writing && !failed && _slots[_fill].size != 0 && !(_reading && _readIndex == _fill)) {
            startWrite(_fill);
            _fill ^= 1;
        }
        if (!_reading && !_readDone && !failed && _slots[_fill].size < kSlotSize) {
            startRead();
        }
        if (_writing || _reading) {
            return;
        }
        if (!failed && _readDone && _chunked && !_lastChunkSent) {
            _lastChunkSent = true;
            _writing = true;
            asio::async_write(_client, asio::buffer(kLastChunk),
                [self = shared_from_this()](error_code ec, std::size_t) { self->onWrite(-1, ec); });
            return;
        }
        if (failed || _readDone) {
            _finished = true;
            auto done = std::move(_done);
            done(_writeEc ? _writeEc : _readEc);
        }
    }

    void startRead()
    {
        auto& slot = _slots[_fill];
        auto& body = _parser.get().body();
        body.data = slot.data.get() + slot.size;
        body.size = kSlotSize - slot.size;
        _reading = true;
        _readIndex = _fill;
        http::async_read_some(
            _upstream, _ubuf, _parser, [self = shared_from_this()](error_code ec, std::size_t) { self->onRead(ec); });
    }

    void onRead(error_code ec)
    {
        _reading = false;
        if (ec == http::error::need_buffer) {
            ec = {};
        }
        auto& slot = _slots[_readIndex];
        slot.size = kSlotSize - _parser.get().body().size;
        if (ec) {
            logEvent(LogLevel::debug, "upstream conn:", ec.message());
            _readEc = ec;
        } else if (_parser.is_done()) {
            _readDone = true;
        }
        step();
    }

    void startWrite(int index)
    {
        auto& slot = _slots[index];
        _writing = true;
        std::vector<asio::const_buffer> buffers;
        if (_chunked) {
            char hex[2 * sizeof(std::size_t) + 3];
            const int n = std::snprintf(hex, sizeof(hex), "%zx\r\n", slot.size);
            _chunkHead.assign(hex, static_cast<std::size_t>(n));
            buffers.push_back(asio::buffer(_chunkHead));
        }
        buffers.push_back(asio::buffer(slot.data.get(), slot.size));
        if (_chunked) {
            buffers.push_back(asio::buffer(kCrlf));
        }
        asio::async_write(_client, buffers,
            [self = shared_from_this(), index](error_code ec, std::size_t) { self->onWrite(index, ec); });
    }

    void onWrite(int index, error_code ec)
    {
        _writing = false;
        if (index >= 0) {
            _slots[index].size = 0;
        }
        if (ec) {
            _writeEc = ec;
        }
        step();
    }

    static constexpr std::string_view kCrlf = "\r\n";
    static constexpr std::string_view kLastChunk = "0\r\n\r\n";

    tcp::socket& _client;
    AnyStream& _upstream;
    beast::flat_buffer& _ubuf;
    http::response_parser<http::buffer_body>& _parser;
    const bool _chunked;
    std::array<Slot, 2> _slots;
    int _fill = 0;
    int _readIndex = 0;
    bool _reading = false;
    bool _writing = false;
    bool _readDone = false;
    bool _lastChunkSent = false;
    bool _finished = false;
    error_code _readEc;
    error_code _writeEc;
    std::string _chunkHead;
    std::function<void(error_code)> _done;
};

struct ForwardResult {
    bool keepAlive = false;
    bool replied = true;
};

// Sends the request over the winning stream and streams the answer back.
// onOutcome runs before anything of the response reaches the client.
asio::awaitable<ForwardResult> forward(tcp::socket& sock, beast::flat_buffer& cbuf, Parser& parser,
    const Candidate& candidate, AnyStream& upstream, std::optional<std::chrono::milliseconds> timeout,
    std::shared_ptr<ConnScope> scope, std::function<void(Outcome)> onOutcome, bool& tunnelled,
    std::shared_ptr<Tunnel>& tunnel)
{
    auto ex = co_await asio::this_coro::executor;
    auto& req = parser.get();
    const std::string kind = as_str(candidate.spec.kind());

    auto target = forwardTarget(std::string_view(req.target().data(), req.target().size()), candidate.target.base_path);
    if (!target) {
        co_return ForwardResult{co_await reply(sock, cbuf, parser, 400, "uri")};
    }
    std::string host = hostHeaderValue(candidate.target);
    for (unsigned char c : host) {
        if (c < 0x20 || c == 0x7F) {
            co_return ForwardResult{co_await reply(sock, cbuf, parser, 400, "host")};
        }
    }
    const bool upgrade = req.find(http::field::upgrade) != req.end();
    req.target(*target);
    req.set(http::field::host, host);

    scope->upstream = &upstream;
    BodyState body;
    if (parser.is_done()) {
        body.finish(1);
    }

    // Request head and body, relayed frame by frame.
    error_code ec;
    std::vector<char> buf(kRelayBufferSize);
    {
        http::request_serializer<http::buffer_body> sr{req};
        co_await http::async_write_header(upstream, sr, asio::redirect_error(use_awaitable, ec));
        while (!ec && !sr.is_done()) {
            if (!parser.is_done()) {
                req.body().data = buf.data();
                req.body().size = buf.size();
                error_code rec;
                co_await http::async_read(sock, cbuf, parser, asio::redirect_error(use_awaitable, rec));
                if (rec == http::error::need_buffer) {
                    rec = {};
                }
                if (rec) {
                    body.finish(2);
                    ec = rec;
                    break;
                }
                req.body().size = buf.size() - req.body().size;
                req.body().data = buf.data();
                req.body().more = !parser.is_done();
            } else {
                req.body().data = nullptr;
                req.body().size = 0;
                req.body().more = false;
            }
            const std::size_t chunk = req.body().size;
            co_await http::async_write(upstream, sr, asio::redirect_error(use_awaitable, ec));
            if (ec == http::error::need_buffer) {
                ec = {};
            }
            if (!ec) {
                body.sent += chunk;
                if (parser.is_done() && !req.body().more) {
                    body.finish(1);
                }
            }
        }
        if (!ec && sr.is_done()) {
            body.finish(1);
        }
    }
    if (scope->stopped) {
        co_return ForwardResult{false, false};
    }
    if (ec) {
        logEvent(LogLevel::debug, "upstream request:", ec.message());
        if (body.done != 2) {
            onOutcome(Outcome::failure);
        }
        // The client's body may be half read: the connection cannot carry another request.
        http::response<http::string_body> res{http::status::bad_gateway, req.version()};
        res.body() = "upstream request";
        res.prepare_payload();
        res.keep_alive(false);
        error_code wec;
        co_await http::async_write(sock, res, asio::redirect_error(use_awaitable, wec));
        co_return ForwardResult{false};
    }

    // Response head, under the response time-out when the body was small.
    beast::flat_buffer ubuf;
    http::response_parser<http::buffer_body> rp;
    rp.body_limit(kNoBodyLimit);
    rp.header_limit(64 * 1024);
    if (req.method() == http::verb::head) {
        rp.skip(true);
    }
    auto timedOut = std::make_shared<bool>(false);
    asio::steady_timer deadline(ex);
    if (timeout && body.done == 1 && body.sent <= kTimeoutBodyLimit) {
        deadline.expires_after(*timeout);
        deadline.async_wait([timedOut, scope, up = upstream.get()](error_code tec) {
            if (!tec && !scope->stopped) {
                *timedOut = true;
                up->close();
            }
        });
    }
    co_await http::async_read_header(upstream, ubuf, rp, asio::redirect_error(use_awaitable, ec));
    deadline.cancel();
    if (scope->stopped) {
        co_return ForwardResult{false, false};
    }
    if (*timedOut) {
        logEvent(LogLevel::debug, "no response within", std::to_string(timeout->count()) + " ms");
        onOutcome(Outcome::failure);
        co_return ForwardResult{co_await reply(sock, cbuf, parser, 504, "no response")};
    }
    if (ec) {
        logEvent(LogLevel::debug, "upstream request:", ec.message());
        onOutcome(Outcome::failure);
        co_return ForwardResult{co_await reply(sock, cbuf, parser, 502, "upstream request")};
    }

    auto& res = rp.get();
    const unsigned status = res.result_int();
    onOutcome(status == 502 || status == 504 ? Outcome::failure : Outcome::success);
    res.set(beast::string_view(kPathHeader.data(), kPathHeader.size()), kind);
    res.set(beast::string_view(kPathAlias.data(), kPathAlias.size()), kind);
    res.insert(http::field::vary, kServiceHeader.data());
    res.insert(http::field::vary, kServiceAlias.data());

    if (status == 101) {
        http::response<http::empty_body> head{res.base()};
        http::response_serializer<http::empty_body> hs{head};
        co_await http::async_write_header(sock, hs, asio::redirect_error(use_awaitable, ec));
        if (!ec && upgrade) {
            std::string clientExtra(beast::buffers_to_string(cbuf.data()));
            std::string upstreamExtra(beast::buffers_to_string(ubuf.data()));
            tunnel = std::make_shared<Tunnel>(Tunnel{std::move(sock), std::move(upstream), scope});
            tunnelled = true;
            cbuf.consume(cbuf.size());
            ubuf.consume(ubuf.size());
            co_await runTunnel(tunnel, std::move(clientExtra), std::move(upstreamExtra));
        }
        co_return ForwardResult{false};
    }

    // Ordinary response: head, then the body streamed through unchanged
    // (chunked bodies keep chunked framing, with the proxy's chunk sizes).
    {
        http::response_serializer<http::buffer_body> sr{res};
        co_await http::async_write_header(sock, sr, asio::redirect_error(use_awaitable, ec));
    }
    if (!ec && !rp.is_done()) {
        auto pump = std::make_shared<BodyPump>(sock, upstream, ubuf, rp, res.chunked());
        co_await pump->run(asio::redirect_error(use_awaitable, ec));
    }
    const bool keep = !ec && rp.is_done() && req.keep_alive() && !res.need_eof() && !scope->stopped;
    co_return ForwardResult{keep};
}

// One request; true when the connection may carry another.
asio::awaitable<bool> handle(std::shared_ptr<Shared> shared, std::shared_ptr<ConnScope> scope, tcp::socket& sock,
    beast::flat_buffer& buf, Parser& parser, std::shared_ptr<Tunnel>& tunnel)
{
    auto ex = co_await asio::this_coro::executor;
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
    if (!token || !token_eq(*token, shared->token)) {
        co_return co_await reply(sock, buf, parser, 403, "proxy token");
    }
    auto name = service ? normalizeService(*service) : std::nullopt;
    if (!name) {
        co_return co_await reply(sock, buf, parser, 400, "service");
    }

    Policy snapshot;
    std::uint64_t generation = 0;
    {
        std::lock_guard g(shared->policy->lock);
        snapshot = shared->policy->policy;
        generation = shared->policy->generation.load();
    }
    if (!snapshot.list.service_base(*name)) {
        co_return co_await reply(sock, buf, parser, 400, "unknown service");
    }
    const std::int64_t nowMs = shared->clock();
    auto order = snapshot.order(nowMs);
    if (order.empty()) {
        co_return co_await reply(sock, buf, parser, 503, "no paths");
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
        co_return co_await reply(sock, buf, parser, 502, "all paths failed");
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
        sock, buf, parser, candidate, stream, snapshot.response_timeout(), scope, onOutcome, tunnelled, tunnel);
    if (!tunnelled) {
        scope->upstream = nullptr;
        stream.close();
    }
    co_return result.keepAlive && !tunnelled;
}

asio::awaitable<void> session(std::shared_ptr<Shared> shared, tcp::socket sock)
{
    auto ex = co_await asio::this_coro::executor;
    auto scope = std::make_shared<ConnScope>();
    scope->client = &sock;
    auto registration
        = StopSignal::onStop(shared->stop, [scope, ex] { asio::post(ex, [scope] { scope->closeAll(); }); });
    error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    beast::flat_buffer buf;
    std::shared_ptr<Tunnel> tunnel;
    while (!scope->stopped) {
        Parser parser;
        parser.body_limit(kNoBodyLimit);
        parser.header_limit(64 * 1024);
        asio::steady_timer headTimer(ex);
        headTimer.expires_after(kHeadReadTimeout);
        headTimer.async_wait([scope](error_code tec) {
            if (!tec && scope->client != nullptr) {
                error_code cec;
                scope->client->close(cec);
            }
        });
        co_await http::async_read_header(sock, buf, parser, asio::redirect_error(use_awaitable, ec));
        headTimer.cancel();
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
            break;
        }
    }
    if (!tunnel) {
        scope->client = nullptr;
        sock.close(ec);
    }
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
    asio::co_spawn(acceptorStrand, acceptLoop(shared, acceptor, io), asio::detached);
    return std::make_unique<ProxyHandle>(shared, port, closeListener);
}

} // namespace proxy
} // namespace brisolt
