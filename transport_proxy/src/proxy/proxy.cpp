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

#include <algorithm>
#include <array>
#include <cctype>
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
constexpr std::size_t kDrainLimit = 1024 * 1024;
// Bodies are streamed, so there is no limit; Beast 1.74 mishandles an empty
// optional limit (it compares the content length against none), so use the maximum.
constexpr std::uint64_t kNoBodyLimit = std::numeric_limits<std::uint64_t>::max();

enum class Outcome { success, failure, none };

constexpr std::size_t kMaxInterimAnswers = 32;
// After refusing a request whose body was not read, the client gets this long
// to take the answer before the connection goes (closing with unread input
// would reset it and could destroy the answer in flight).
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerLimit = 1024 * 1024;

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

bool iequals(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// A request the HTTP parser refused: the client's fault (as opposed to a
// connection that ended or a read that was cancelled).
bool isMalformed(error_code ec)
{
    static const auto& category = http::make_error_code(http::error::bad_method).category();
    return ec && ec.category() == category && ec != http::error::end_of_stream && ec != http::error::partial_message
        && ec != http::error::need_more && ec != http::error::need_buffer;
}

// Transfer codings the proxy can frame safely: none, or a list whose last and
// only chunked coding is "chunked", without a Content-Length beside it.
// Anything else ("chunked, identity", "chunked, chunked") is read differently
// by different servers, so it is refused rather than forwarded.
bool framingAcceptable(const http::fields& fields)
{
    std::vector<std::string> codings;
    bool present = false;
    for (const auto& f : fields) {
        if (f.name() != http::field::transfer_encoding) {
            continue;
        }
        present = true;
        std::string_view v(f.value().data(), f.value().size());
        while (!v.empty()) {
            auto comma = v.find(',');
            auto item = v.substr(0, comma);
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) {
                item.remove_prefix(1);
            }
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) {
                item.remove_suffix(1);
            }
            if (!item.empty()) {
                codings.emplace_back(item);
            }
            v = comma == std::string_view::npos ? std::string_view{} : v.substr(comma + 1);
        }
    }
    if (!present) {
        return true;
    }
    if (codings.empty() || !iequals(codings.back(), "chunked")
        || fields.find(http::field::content_length) != fields.end()) {
        return false;
    }
    for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
        if (iequals(codings[i], "chunked") || iequals(codings[i], "identity")) {
            return false;
        }
    }
    return true;
}

// Reads what the client has sent of the body so far (at least one byte of
// progress), giving up with timed_out when it sends nothing for `idle`. While
// *holdCancel is true the time-out only marks the read: cancelling would also
// cancel an answer being written on the same socket.
asio::awaitable<void> readBodyPiece(tcp::socket& sock, beast::flat_buffer& buf, Parser& parser,
    std::chrono::milliseconds idle, error_code& ec, const bool* holdCancel = nullptr)
{
    auto ex = co_await asio::this_coro::executor;
    struct Watch {
        bool active = true;
        bool fired = false;
    };
    auto watch = std::make_shared<Watch>();
    asio::steady_timer timer(ex, idle);
    timer.async_wait([watch, s = &sock, holdCancel](error_code tec) {
        if (!tec && watch->active) {
            watch->fired = true;
            if (holdCancel == nullptr || !*holdCancel) {
                error_code cec;
                s->cancel(cec);
            }
        }
    });
    co_await http::async_read_some(sock, buf, parser, asio::redirect_error(use_awaitable, ec));
    watch->active = false;
    timer.cancel();
    if (ec == http::error::need_buffer) {
        ec = {};
    }
    if (watch->fired && ec) {
        ec = asio::error::timed_out;
    }
}

asio::awaitable<void> drainBody(
    tcp::socket& sock, beast::flat_buffer& buf, Parser& parser, std::chrono::milliseconds idle, error_code& ec)
{
    std::array<char, 16 * 1024> scratch{};
    std::size_t total = 0;
    while (!parser.is_done() && total <= kDrainLimit) {
        parser.get().body().data = scratch.data();
        parser.get().body().size = scratch.size();
        co_await readBodyPiece(sock, buf, parser, idle, ec);
        if (ec) {
            co_return;
        }
        total += scratch.size() - parser.get().body().size;
    }
}

asio::awaitable<void> writeReply(tcp::socket& sock, unsigned version, unsigned status, const char* text, bool keep)
{
    http::response<http::string_body> res{static_cast<http::status>(status), version};
    res.body() = text;
    res.prepare_payload();
    res.keep_alive(keep);
    error_code ec;
    co_await http::async_write(sock, res, asio::redirect_error(use_awaitable, ec));
}

// A reply made by the proxy itself; true when the connection may carry another
// request. With drain, the rest of the request body is read first (bounded)
// so the connection stays usable; without, a request with an unread body is
// answered and the connection closes.
asio::awaitable<bool> reply(tcp::socket& sock, beast::flat_buffer& buf, Parser& parser, unsigned status,
    const char* text, std::chrono::milliseconds idle, bool drain = true)
{
    error_code ec;
    if (!parser.is_done() && drain) {
        co_await drainBody(sock, buf, parser, idle, ec);
    }
    const bool keep = !ec && parser.is_done() && parser.get().keep_alive();
    co_await writeReply(sock, parser.get().version(), status, text, keep);
    co_return keep&& sock.is_open();
}

// Ends a connection whose client may still be sending: stop sending, take in
// (and discard) what arrives for a short while, then close.
asio::awaitable<void> lingerClose(tcp::socket& sock)
{
    auto ex = co_await asio::this_coro::executor;
    error_code ec;
    sock.shutdown(tcp::socket::shutdown_send, ec);
    auto active = std::make_shared<bool>(true);
    asio::steady_timer limit(ex, kLingerTime);
    limit.async_wait([active, s = &sock](error_code tec) {
        if (!tec && *active) {
            error_code cec;
            s->cancel(cec);
        }
    });
    std::array<char, 16 * 1024> sink{};
    std::size_t total = 0;
    while (!ec && total < kLingerLimit && sock.is_open()) {
        total += co_await sock.async_read_some(asio::buffer(sink), asio::redirect_error(use_awaitable, ec));
    }
    *active = false;
    limit.cancel();
    sock.close(ec);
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

asio::awaitable<void> pipeUpstreamToClient(std::shared_ptr<Tunnel> t)
{
    co_await pipe(t->upstream, t->client, t->scope);
}

// Copies bytes both ways until either side closes or the proxy stops. Bytes
// that either parser had already read past the heads go first.
asio::awaitable<void> runTunnel(std::shared_ptr<Tunnel> t, std::string clientExtra, std::string upstreamExtra)
{
    auto ex = co_await asio::this_coro::executor;
    // From here on the tunnel owns both sockets; a stop reaches them through it.
    t->scope->tunnel = t;
    t->scope->client = nullptr;
    t->scope->upstream = nullptr;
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
    static constexpr std::size_t kMinWrite = 64 * 1024;

    // headFields: how many fields the head had; the parser appends the
    // trailers of a chunked body after them.
    // uploading, when given, is true while the request body may still be
    // written to the upstream: records are then not read without waiting,
    // since TLS may have to write while it reads.
    BodyPump(tcp::socket& client, AnyStream& upstream, beast::flat_buffer& ubuf,
        http::response_parser<http::buffer_body>& parser, bool chunked, std::size_t headFields,
        const bool* uploading = nullptr, std::atomic<std::size_t>* heldPeak = nullptr)
        : _client(client)
        , _upstream(upstream)
        , _ubuf(ubuf)
        , _parser(parser)
        , _chunked(chunked)
        , _headFields(headFields)
        , _uploading(uploading)
        , _heldPeak(heldPeak)
    {
        for (auto& slot : _slots) {
            slot.data.reset(new char[kSlotSize]); // no zeroing: every byte is written before it is read
        }
        // Beast sizes each read by the buffer's spare capacity, which after a
        // head is often under a kilobyte: room for whole TLS records.
        _ubuf.reserve(kReadRoom);
        if (!chunked) {
            if (auto left = parser.content_length_remaining()) {
                _remaining = *left;
            }
        }
    }

    // True once the whole body has been read from the upstream.
    bool complete() const { return _readDone; }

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
        // A slot that a read is still filling waits for that read. While the
        // upstream has more bytes in memory the slot keeps filling, so the
        // client gets fewer, larger writes; nothing waits on the network.
        const bool moreAtHand = _upstream.buffered() != 0 && _slots[_fill].size < kMinWrite && !_readDone;
        if (!_writing && !failed && _slots[_fill].size != 0 && !(_reading && _readIndex == _fill) && !moreAtHand) {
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
            // The last chunk carries the upstream's trailers unchanged.
            _lastChunk = "0\r\n";
            std::size_t i = 0;
            for (const auto& f : _parser.get()) {
                if (i++ < _headFields) {
                    continue;
                }
                _lastChunk.append(f.name_string().data(), f.name_string().size());
                _lastChunk += ": ";
                _lastChunk.append(f.value().data(), f.value().size());
                _lastChunk += "\r\n";
            }
            _lastChunk += "\r\n";
            asio::async_write(_client, asio::buffer(_lastChunk),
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
        _reading = true;
        _readIndex = _fill;
        if (_remaining) {
            // A body of known length is read straight into the slot: no
            // parser, no copy through the read buffer.
            const std::size_t room = std::min<std::uint64_t>(kSlotSize - slot.size, *_remaining);
            if (_ubuf.size() != 0) {
                const std::size_t n = asio::buffer_copy(asio::buffer(slot.data.get() + slot.size, room), _ubuf.data());
                _ubuf.consume(n);
                asio::defer(_client.get_executor(), [self = shared_from_this(), n] { self->onRawRead({}, n); });
                return;
            }
            _upstream.async_read_some(asio::buffer(slot.data.get() + slot.size, room),
                [self = shared_from_this()](error_code ec, std::size_t n) { self->onRawRead(ec, n); });
            return;
        }
        auto& body = _parser.get().body();
        body.data = slot.data.get() + slot.size;
        body.size = kSlotSize - slot.size;
        http::async_read_some(
            _upstream, _ubuf, _parser, [self = shared_from_this()](error_code ec, std::size_t) { self->onRead(ec); });
    }

    // Records how much of the body the proxy holds now: both slots, the read
    // buffer and what the upstream stream has read ahead. A slot is refilled
    // only once its bytes were written to the client, so this stays bounded
    // however slowly the client reads.
    void noteHeld()
    {
        if (_heldPeak == nullptr) {
            return;
        }
        const std::size_t held = _slots[0].size + _slots[1].size + _ubuf.size() + _upstream.buffered();
        std::size_t peak = _heldPeak->load(std::memory_order_relaxed);
        while (held > peak && !_heldPeak->compare_exchange_weak(peak, held, std::memory_order_relaxed)) { }
    }

    void onRawRead(error_code ec, std::size_t n)
    {
        _reading = false;
        auto& slot = _slots[_readIndex];
        slot.size += n;
        *_remaining -= n;
        // Whatever else is at hand goes into the same slot now: a TLS stream
        // would otherwise take one asynchronous round trip per record.
        while (!ec && *_remaining != 0 && slot.size < kSlotSize && (_uploading == nullptr || !*_uploading)) {
            const std::size_t room = std::min<std::uint64_t>(kSlotSize - slot.size, *_remaining);
            error_code rec;
            const std::size_t more = _upstream.read_some(asio::buffer(slot.data.get() + slot.size, room), rec);
            slot.size += more;
            *_remaining -= more;
            if (rec == asio::error::would_block) {
                break;
            }
            ec = rec;
        }
        if (*_remaining == 0) {
            _readDone = true;
        } else if (ec) {
            logEvent(LogLevel::debug, "upstream conn:", ec.message());
            _readEc = ec;
        }
        noteHeld();
        step();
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
        noteHeld();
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

    tcp::socket& _client;
    AnyStream& _upstream;
    beast::flat_buffer& _ubuf;
    http::response_parser<http::buffer_body>& _parser;
    const bool _chunked;
    const std::size_t _headFields;
    const bool* _uploading;
    std::atomic<std::size_t>* _heldPeak;
    std::optional<std::uint64_t> _remaining; // a body of known length: bytes still to read
    std::string _lastChunk;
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
};

// The request body on its way upstream. It runs beside the reading of the
// answer, so an upstream that answers before the upload ends (413, 401 to a
// large POST) is heard at once.
struct Upload {
    explicit Upload(const asio::any_io_executor& ex)
        : finished(ex, asio::steady_timer::time_point::max())
    {
    }
    BodyState body;
    error_code clientEc; // reading the request body failed (done == 2)
    error_code upstreamEc; // sending upstream failed
    bool running = true;
    bool responding = false; // an answer is being written to the client
    asio::steady_timer finished; // cancelled when the upload has returned
    std::function<void()> onBodySent; // once, when the whole body went upstream
};

asio::awaitable<void> runUpload(tcp::socket& sock, beast::flat_buffer& cbuf, Parser& parser, AnyStream& upstream,
    std::chrono::milliseconds idle, Upload& up)
{
    try {
        auto& req = parser.get();
        std::vector<char> buf(kRelayBufferSize);
        http::request_serializer<http::buffer_body> sr{req};
        error_code ec;
        co_await http::async_write_header(upstream, sr, asio::redirect_error(use_awaitable, ec));
        while (!ec && !sr.is_done()) {
            if (!parser.is_done()) {
                req.body().data = buf.data();
                req.body().size = buf.size();
                error_code rec;
                co_await readBodyPiece(sock, cbuf, parser, idle, rec, &up.responding);
                if (rec) {
                    up.clientEc = rec;
                    up.body.finish(2);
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
                up.body.sent += chunk;
            }
        }
        if (ec) {
            up.upstreamEc = ec;
        } else if (!up.clientEc && sr.is_done()) {
            up.body.finish(1);
            if (up.onBodySent) {
                up.onBodySent();
            }
        }
        if (up.clientEc && !up.responding) {
            // Nothing more can be sent: do not wait for an answer to half a request.
            upstream.close();
        }
    } catch (const std::exception& e) {
        up.upstreamEc = asio::error::fault;
        logEvent(LogLevel::debug, "upstream request:", e.what());
    }
    up.running = false;
    up.finished.cancel();
}

// Ends the upload at once (closing the upstream and cancelling the client
// read) and waits until it has returned.
asio::awaitable<void> stopUpload(Upload& up, tcp::socket& sock, AnyStream& upstream)
{
    if (up.running) {
        upstream.close();
        error_code ec;
        sock.cancel(ec);
        co_await up.finished.async_wait(asio::redirect_error(use_awaitable, ec));
    }
}

// Sends the request over the winning stream and streams the answer back.
// onOutcome runs before anything of the response reaches the client.
asio::awaitable<ForwardResult> forward(tcp::socket& sock, beast::flat_buffer& cbuf, Parser& parser,
    const Candidate& candidate, AnyStream& upstream, std::optional<std::chrono::milliseconds> timeout,
    std::chrono::milliseconds idle, std::shared_ptr<ConnScope> scope, std::function<void(Outcome)> onOutcome,
    bool& tunnelled, std::shared_ptr<Tunnel>& tunnel)
{
    auto ex = co_await asio::this_coro::executor;
    auto& req = parser.get();
    const std::string kind = as_str(candidate.spec.kind());

    auto target = forwardTarget(std::string_view(req.target().data(), req.target().size()), candidate.target.base_path);
    if (!target) {
        co_return ForwardResult{co_await reply(sock, cbuf, parser, 400, "uri", idle)};
    }
    std::string host = hostHeaderValue(candidate.target);
    for (unsigned char c : host) {
        if (c < 0x20 || c == 0x7F) {
            co_return ForwardResult{co_await reply(sock, cbuf, parser, 400, "host", idle)};
        }
    }
    const bool upgrade = req.find(http::field::upgrade) != req.end();
    const bool expectsContinue = req.version() >= 11
        && iequals(std::string_view(req[http::field::expect].data(), req[http::field::expect].size()), "100-continue");
    const bool headRequest = req.method() == http::verb::head;
    req.target(*target);
    req.set(http::field::host, host);
    scope->upstream = &upstream;

    // The response time-out starts once a small body has gone upstream.
    struct Deadline {
        bool active = true;
        bool fired = false;
    };
    auto deadlineState = std::make_shared<Deadline>();
    asio::steady_timer deadline(ex);
    Upload up(ex);
    up.onBodySent = [&up, &deadline, deadlineState, timeout, stream = upstream.get()] {
        if (!timeout || up.body.sent > kTimeoutBodyLimit || !deadlineState->active) {
            return;
        }
        deadline.expires_after(*timeout);
        deadline.async_wait([deadlineState, stream](error_code tec) {
            if (!tec && deadlineState->active) {
                deadlineState->fired = true;
                stream->close();
            }
        });
    };
    asio::co_spawn(ex, runUpload(sock, cbuf, parser, upstream, idle, up), asio::detached);

    // The final response head; interim answers are read past. A client that
    // asked to be told to continue gets the "100 Continue"; no other interim
    // answer is passed on (never as the final one).
    beast::flat_buffer ubuf;
    ubuf.reserve(BodyPump::kReadRoom);
    std::optional<http::response_parser<http::buffer_body>> rp;
    error_code ec;
    bool continued = false;
    for (std::size_t interim = 0;; ++interim) {
        rp.emplace();
        rp->body_limit(kNoBodyLimit);
        rp->header_limit(64 * 1024);
        if (headRequest) {
            rp->skip(true);
        }
        co_await http::async_read_header(upstream, ubuf, *rp, asio::redirect_error(use_awaitable, ec));
        if (ec) {
            break;
        }
        const unsigned status = rp->get().result_int();
        if (status < 100 || status >= 200 || status == 101) {
            break;
        }
        if (interim == kMaxInterimAnswers) {
            ec = http::error::bad_status;
            break;
        }
        if (status == 100 && expectsContinue && !continued) {
            continued = true;
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            error_code wec;
            co_await asio::async_write(sock, asio::buffer(kContinue), asio::redirect_error(use_awaitable, wec));
        }
    }
    deadlineState->active = false;
    deadline.cancel();

    if (scope->stopped) {
        co_await stopUpload(up, sock, upstream);
        co_return ForwardResult{false};
    }
    if (deadlineState->fired) {
        co_await stopUpload(up, sock, upstream);
        logEvent(LogLevel::debug, "no response within", std::to_string(timeout->count()) + " ms");
        onOutcome(Outcome::failure);
        co_return ForwardResult{co_await reply(sock, cbuf, parser, 504, "no response", idle)};
    }
    if (ec) {
        // A request body that broke off (the upload closes the upstream when
        // it does) is the client's doing, not the path's.
        const error_code clientEc = up.clientEc; // before stopping cancels the client read
        co_await stopUpload(up, sock, upstream);
        if (scope->stopped) {
            co_return ForwardResult{false};
        }
        if (clientEc == asio::error::timed_out) {
            co_return ForwardResult{false}; // an idle client is disconnected, as with the head
        }
        if (isMalformed(clientEc)) {
            co_await writeReply(sock, req.version(), 400, "bad request", false);
            co_return ForwardResult{false};
        }
        logEvent(LogLevel::debug, "upstream request:", (clientEc ? clientEc : ec).message());
        onOutcome(clientEc ? Outcome::none : Outcome::failure);
        co_await writeReply(sock, req.version(), 502, "upstream request", false);
        co_return ForwardResult{false};
    }

    // The upstream answered with HTTP: the path works, whatever became of the upload.
    auto& res = rp->get();
    const unsigned status = res.result_int();
    onOutcome(status == 502 || status == 504 ? Outcome::failure : Outcome::success);
    res.set(beast::string_view(kPathHeader.data(), kPathHeader.size()), kind);
    res.set(beast::string_view(kPathAlias.data(), kPathAlias.size()), kind);
    res.insert(http::field::vary, kServiceHeader.data());
    res.insert(http::field::vary, kServiceAlias.data());

    if (status == 101) {
        if (up.running && parser.is_done()) {
            // The request is read whole; its last write upstream is finishing.
            error_code wec;
            co_await up.finished.async_wait(asio::redirect_error(use_awaitable, wec));
        } else if (up.running) {
            co_await stopUpload(up, sock, upstream); // an upgrade carries no body
        }
        http::response<http::empty_body> head{res.base()};
        http::response_serializer<http::empty_body> hs{head};
        co_await http::async_write_header(sock, hs, asio::redirect_error(use_awaitable, ec));
        if (!ec && upgrade && !up.clientEc && !up.upstreamEc) {
            std::string clientExtra(beast::buffers_to_string(cbuf.data()));
            std::string upstreamExtra(beast::buffers_to_string(ubuf.data()));
            scope->upstream = nullptr;
            tunnel = std::make_shared<Tunnel>(Tunnel{std::move(sock), std::move(upstream), scope});
            tunnelled = true;
            cbuf.consume(cbuf.size());
            ubuf.consume(ubuf.size());
            co_await runTunnel(tunnel, std::move(clientExtra), std::move(upstreamExtra));
        }
        co_return ForwardResult{false};
    }

    // An answer that came before the whole request was read ends the
    // connection: the rest of the request body will not be read.
    const bool early = !parser.is_done();
    if (early) {
        res.keep_alive(false);
    }
    up.responding = true;
    const auto headFields = static_cast<std::size_t>(std::distance(res.begin(), res.end()));
    {
        http::response_serializer<http::buffer_body> sr{res};
        co_await http::async_write_header(sock, sr, asio::redirect_error(use_awaitable, ec));
    }
    bool bodyComplete = rp->is_done();
    if (!ec && !bodyComplete) {
        auto pump = std::make_shared<BodyPump>(
            sock, upstream, ubuf, *rp, res.chunked(), headFields, &up.running, scope->heldBodyPeak);
        co_await pump->run(asio::redirect_error(use_awaitable, ec));
        bodyComplete = pump->complete();
    }
    up.responding = false;
    // Whatever of the upload is left goes with the upstream connection, which
    // serves this one request only.
    co_await stopUpload(up, sock, upstream);
    const bool keep = !ec && bodyComplete && req.keep_alive() && !res.need_eof() && !scope->stopped && !early
        && parser.is_done() && !up.clientEc;
    co_return ForwardResult{keep};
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
