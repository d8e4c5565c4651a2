// Forwarding one request over the winning path: the upload beside the
// answer, the answer's body pumped back to the client, and the WebSocket
// tunnel after an upgrade.

#include "proxy/proxy_conn_p.h"

#include "common/diag.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace brisolt::proxy_conn {
namespace {

constexpr std::size_t kRelayBufferSize = 64 * 1024;
constexpr std::size_t kMaxInterimAnswers = 32;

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

} // namespace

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

} // namespace brisolt::proxy_conn
