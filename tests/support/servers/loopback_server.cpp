#include "servers/loopback_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <deque>
#include <set>

namespace quorvell::testsrv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
using boost::system::error_code;

namespace {

bool iequals(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

} // namespace

std::string RecordedRequest::header(const std::string& name) const
{
    for (const auto& [n, v] : headers) {
        if (iequals(n, name)) {
            return v;
        }
    }
    return {};
}

bool RecordedRequest::hasHeader(const std::string& name) const
{
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

std::string RecordedRequest::path() const
{
    return target.substr(0, target.find('?'));
}

Response Response::text(int status, std::string body)
{
    Response r;
    r.status = status;
    r.body = std::move(body);
    r.headers.emplace_back("content-type", "text/plain");
    return r;
}

Response Response::withStatus(int status, std::string retryAfter)
{
    Response r = text(status, "status " + std::to_string(status));
    if (!retryAfter.empty()) {
        r.headers.emplace_back("retry-after", std::move(retryAfter));
    }
    return r;
}

Response Response::stall()
{
    Response r;
    r.fault = Fault::stallBeforeHead;
    return r;
}

Response Response::chunked(int status, std::vector<std::string> chunks)
{
    Response r;
    r.status = status;
    r.chunks = std::move(chunks);
    return r;
}

Response Response::stallMidBody(std::string body)
{
    Response r = closeMidBody(std::move(body));
    r.fault = Fault::stallMidBody;
    return r;
}

Response Response::closeMidBody(std::string body)
{
    Response r;
    r.body = std::move(body);
    r.fault = Fault::closeMidBody;
    return r;
}

// The sending side of one WebSocket session, touched only on the server thread.
struct WsOutbox {
    struct Item {
        std::string data;
        bool binary = false;
        std::optional<websocket::close_reason> close;
    };
    explicit WsOutbox(asio::io_context& io)
        : wake(io, asio::steady_timer::time_point::max())
        , writerDone(io, asio::steady_timer::time_point::max())
    {
    }
    std::deque<Item> queue;
    asio::steady_timer wake; // cancelled when the queue gets work or the session ends
    asio::steady_timer writerDone; // cancelled when the writer has returned
    bool ended = false;
    bool writerRunning = false;
};

// A connection the test can reach from its thread (through a post).
struct LiveConnection {
    tcp::socket* lowest = nullptr; // lives as long as the entry
    std::shared_ptr<WsOutbox> ws; // set while a WebSocket session runs
};

struct LoopbackServer::Impl {
    Options options;
    IoThread thread;
    std::optional<tcp::acceptor> acceptor;
    std::optional<asio::ssl::context> tls;

    mutable std::mutex lock;
    mutable std::condition_variable changed;
    std::map<std::pair<std::string, std::string>, Handler> routes;
    std::map<std::pair<std::string, std::string>, Handler> headRoutes;
    std::map<std::string, WsScript> wsRoutes;
    std::vector<RecordedRequest> recorded;
    std::atomic<bool> keepBodies{true};
    std::atomic<std::size_t> stalledMidBody{0};
    std::size_t connections = 0;
    std::map<ConnectionId, WsSessionRecord> wsSessions;
    std::map<ConnectionId, LiveConnection> live; // server thread only
    std::set<ConnectionId> liveIds; // its keys, for the other threads

    bool hasWsRoute(const std::string& path)
    {
        std::lock_guard g(lock);
        return wsRoutes.count(path) != 0;
    }

    std::optional<Handler> findRoute(const std::string& method, const std::string& path, bool head = false)
    {
        std::lock_guard g(lock);
        auto& table = head ? headRoutes : routes;
        auto it = table.find({method, path});
        if (it == table.end()) {
            return std::nullopt;
        }
        return it->second;
    }

    std::optional<WsScript> findWs(const std::string& path)
    {
        std::lock_guard g(lock);
        auto it = wsRoutes.find(path);
        if (it == wsRoutes.end()) {
            return std::nullopt;
        }
        return it->second;
    }

    template <class F> void updateSession(ConnectionId id, F&& f)
    {
        {
            std::lock_guard g(lock);
            f(wsSessions[id]);
        }
        changed.notify_all();
    }

    // Runs fn on the server thread with the live connection, if it still is.
    bool withLive(ConnectionId id, bool needWs, std::function<void(LiveConnection&)> fn)
    {
        {
            std::lock_guard g(lock);
            if (liveIds.count(id) == 0) {
                return false;
            }
            if (needWs) {
                auto it = wsSessions.find(id);
                if (it == wsSessions.end() || !it->second.open) {
                    return false;
                }
            }
        }
        auto self = this;
        asio::post(thread.io(), [self, id, fn = std::move(fn)] {
            auto it = self->live.find(id);
            if (it != self->live.end()) {
                fn(it->second);
            }
        });
        return true;
    }

    void record(RecordedRequest r)
    {
        if (!keepBodies) {
            r.body.clear();
            r.body.shrink_to_fit();
        }
        {
            std::lock_guard g(lock);
            recorded.push_back(std::move(r));
        }
        changed.notify_all();
    }

    template <class Ws> asio::awaitable<void> wsWriter(Ws& ws, std::shared_ptr<WsOutbox> out)
    {
        error_code ec;
        for (;;) {
            while (out->queue.empty() && !out->ended) {
                out->wake.expires_at(asio::steady_timer::time_point::max());
                co_await out->wake.async_wait(asio::redirect_error(use_awaitable, ec));
            }
            if (out->ended) {
                break;
            }
            WsOutbox::Item item = std::move(out->queue.front());
            out->queue.pop_front();
            if (item.close) {
                co_await ws.async_close(*item.close, asio::redirect_error(use_awaitable, ec));
                break; // nothing may follow a close frame
            }
            ws.binary(item.binary);
            co_await ws.async_write(asio::buffer(item.data), asio::redirect_error(use_awaitable, ec));
            if (ec) {
                break;
            }
        }
        out->writerRunning = false;
        out->writerDone.cancel();
    }

    template <class Stream>
    asio::awaitable<void> webSocketSession(
        Stream& stream, http::request<http::string_body> req, ConnectionId id, const std::string& path)
    {
        websocket::stream<Stream&> ws(stream);
        error_code ec;
        co_await ws.async_accept(req, asio::redirect_error(use_awaitable, ec));
        if (ec) {
            co_return;
        }
        auto out = std::make_shared<WsOutbox>(thread.io());
        live[id].ws = out;
        updateSession(id, [&](WsSessionRecord& r) {
            r.id = id;
            r.path = path;
        });
        out->writerRunning = true;
        asio::co_spawn(thread.io(), wsWriter(ws, out), asio::detached);
        for (;;) {
            beast::flat_buffer buf;
            co_await ws.async_read(buf, asio::redirect_error(use_awaitable, ec));
            if (ec) {
                break;
            }
            std::string msg = beast::buffers_to_string(buf.data());
            updateSession(id, [&](WsSessionRecord& r) { r.received.push_back(msg); });
            std::optional<WsScript> script = findWs(path);
            std::vector<std::string> replies = script && *script ? (*script)(id, msg) : std::vector<std::string>{msg};
            for (auto& r : replies) {
                out->queue.push_back({std::move(r), !ws.got_text(), std::nullopt});
            }
            out->wake.cancel();
        }
        const bool clientClosed = ec == websocket::error::closed;
        out->ended = true;
        out->wake.cancel();
        if (out->writerRunning) {
            co_await out->writerDone.async_wait(asio::redirect_error(use_awaitable, ec));
        }
        live[id].ws.reset();
        updateSession(id, [&](WsSessionRecord& r) {
            r.open = false;
            if (clientClosed) {
                r.clientCloseCode = ws.reason().code;
            }
        });
    }

    static std::string interimWire(const std::vector<Response::Interim>& interim)
    {
        std::string wire;
        for (const auto& i : interim) {
            wire += "HTTP/1.1 " + std::to_string(i.status) + " "
                + std::string(http::obsolete_reason(static_cast<http::status>(i.status))) + "\r\n";
            for (const auto& [n, v] : i.headers) {
                wire += n + ": " + v + "\r\n";
            }
            wire += "\r\n";
        }
        return wire;
    }

    static void resetConnection(tcp::socket& lowest)
    {
        error_code ec;
        lowest.set_option(asio::socket_base::linger(true, 0), ec);
        lowest.close(ec);
    }

    // A head route: the answer goes out before any of the body is read.
    template <class Stream>
    asio::awaitable<void> answerFromHead(
        Stream& stream, tcp::socket& lowest, ConnectionId id, http::request<http::string_body> req, Handler handler)
    {
        RecordedRequest rec;
        rec.connection = id;
        rec.method = std::string(req.method_string());
        rec.target = std::string(req.target());
        for (const auto& f : req) {
            rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        }
        record(rec);
        Response res = handler(rec);
        http::response<http::string_body> out{static_cast<http::status>(res.status), req.version()};
        for (const auto& [n, v] : res.headers) {
            out.insert(n, v);
        }
        out.body() = res.body;
        out.prepare_payload();
        out.keep_alive(false);
        error_code ec;
        if (!res.interim.empty()) {
            co_await asio::async_write(
                stream, asio::buffer(interimWire(res.interim)), asio::redirect_error(use_awaitable, ec));
        }
        co_await http::async_write(stream, out, asio::redirect_error(use_awaitable, ec));
        if (ec || res.fault == Response::Fault::resetAfterAnswer) {
            resetConnection(lowest);
            co_return;
        }
        // Read nothing more: the client's upload stalls once the windows fill.
        // Wait for the client to go (or the test to drop the connection).
        char probe = 0;
        co_await lowest.async_wait(tcp::socket::wait_error, asio::redirect_error(use_awaitable, ec));
        (void)probe;
    }

    template <class Stream> asio::awaitable<void> serve(Stream& stream, tcp::socket& lowest, ConnectionId id)
    {
        beast::flat_buffer buf;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(256u * 1024 * 1024);
            error_code ec;
            co_await http::async_read_header(stream, buf, parser, asio::redirect_error(use_awaitable, ec));
            if (ec) {
                co_return;
            }
            if (auto early = findRoute(std::string(parser.get().method_string()),
                    std::string(parser.get().target().substr(0, parser.get().target().find('?'))), true)) {
                co_await answerFromHead(stream, lowest, id, parser.release(), *early);
                co_return;
            }
            co_await http::async_read(stream, buf, parser, asio::redirect_error(use_awaitable, ec));
            if (ec) {
                co_return;
            }
            auto req = parser.release();
            RecordedRequest rec;
            rec.connection = id;
            rec.method = std::string(req.method_string());
            rec.target = std::string(req.target());
            for (const auto& f : req) {
                rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
            }
            rec.body = req.body();
            const std::string path = rec.path();
            record(rec);

            if (websocket::is_upgrade(req)) {
                if (hasWsRoute(path)) {
                    co_await webSocketSession(stream, std::move(req), id, path);
                    co_return;
                }
            }
            Response res = Response::text(404, "not found");
            if (auto h = findRoute(rec.method, path)) {
                res = (*h)(rec);
            }
            if (res.fault == Response::Fault::stallBeforeHead) {
                // Hold the connection without answering until either side closes it.
                std::array<char, 1024> sink{};
                for (;;) {
                    co_await lowest.async_read_some(asio::buffer(sink), asio::redirect_error(use_awaitable, ec));
                    if (ec) {
                        co_return;
                    }
                }
            }
            const std::string& body = res.sharedBody ? *res.sharedBody : res.body;
            const bool headOnly = req.method() == http::verb::head;
            http::response<http::empty_body> head{static_cast<http::status>(res.status), req.version()};
            for (const auto& [n, v] : res.headers) {
                head.insert(n, v);
            }
            if (res.chunks.empty()) {
                head.content_length(body.size());
            } else {
                head.chunked(true);
            }
            head.keep_alive(req.keep_alive() && res.fault == Response::Fault::none);
            if (!res.interim.empty()) {
                co_await asio::async_write(
                    stream, asio::buffer(interimWire(res.interim)), asio::redirect_error(use_awaitable, ec));
            }
            http::response_serializer<http::empty_body> sr{head};
            co_await http::async_write_header(stream, sr, asio::redirect_error(use_awaitable, ec));
            if (ec) {
                co_return;
            }
            if (!res.chunks.empty() && !headOnly) {
                std::string wire;
                for (const auto& c : res.chunks) {
                    char size[32];
                    const int n = std::snprintf(size, sizeof(size), "%zx\r\n", c.size());
                    wire.append(size, static_cast<std::size_t>(n));
                    wire += c + "\r\n";
                }
                wire += "0\r\n";
                for (const auto& [n, v] : res.trailers) {
                    wire += n + ": " + v + "\r\n";
                }
                wire += "\r\n";
                co_await asio::async_write(stream, asio::buffer(wire), asio::redirect_error(use_awaitable, ec));
                if (ec || !head.keep_alive()) {
                    lowest.close(ec);
                    co_return;
                }
                continue;
            }
            const std::size_t toSend = headOnly ? 0
                : res.fault == Response::Fault::closeMidBody || res.fault == Response::Fault::stallMidBody
                ? body.size() / 2
                : body.size();
            co_await asio::async_write(
                stream, asio::buffer(body.data(), toSend), asio::redirect_error(use_awaitable, ec));
            if (res.fault == Response::Fault::resetAfterAnswer) {
                resetConnection(lowest);
                co_return;
            }
            if (!ec && res.fault == Response::Fault::stallMidBody) {
                stalledMidBody.fetch_add(1);
                // Hold the connection, silent, until either side closes it.
                std::array<char, 1024> sink{};
                while (!ec) {
                    co_await lowest.async_read_some(asio::buffer(sink), asio::redirect_error(use_awaitable, ec));
                }
                co_return;
            }
            if (ec || res.fault == Response::Fault::closeMidBody || !head.keep_alive()) {
                lowest.close(ec);
                co_return;
            }
        }
    }

    asio::awaitable<void> connection(tcp::socket sock, ConnectionId id)
    {
        live[id].lowest = &sock;
        {
            std::lock_guard g(lock);
            liveIds.insert(id);
        }
        co_await connectionBody(sock, id);
        live.erase(id);
        {
            std::lock_guard g(lock);
            liveIds.erase(id);
        }
        changed.notify_all();
    }

    asio::awaitable<void> connectionBody(tcp::socket& sock, ConnectionId id)
    {
        if (!tls) {
            co_await serve(sock, sock, id);
            co_return;
        }
        asio::ssl::stream<tcp::socket&> ssl(sock, *tls);
        error_code ec;
        co_await ssl.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(use_awaitable, ec));
        if (ec) {
            co_return;
        }
        co_await serve(ssl, sock, id);
    }

    asio::awaitable<void> acceptLoop()
    {
        for (;;) {
            tcp::socket sock(thread.io());
            error_code ec;
            co_await acceptor->async_accept(sock, asio::redirect_error(use_awaitable, ec));
            if (ec) {
                if (!acceptor->is_open()) {
                    co_return;
                }
                continue;
            }
            ConnectionId id = 0;
            {
                std::lock_guard g(lock);
                id = ++connections;
            }
            sock.set_option(tcp::no_delay(true), ec);
            asio::co_spawn(thread.io(), connection(std::move(sock), id), asio::detached);
        }
    }
};

LoopbackServer::LoopbackServer()
    : LoopbackServer(Options{})
{
}

LoopbackServer::LoopbackServer(Options options)
    : _impl(std::make_shared<Impl>())
{
    _impl->options = std::move(options);
    if (_impl->options.tls) {
        if (_impl->options.ca == nullptr) {
            throw std::invalid_argument("LoopbackServer: tls needs a TestCa");
        }
        Leaf leaf = _impl->options.ca->issue(_impl->options.names);
        _impl->tls.emplace(asio::ssl::context::tls_server);
        _impl->tls->use_certificate_chain(asio::buffer(leaf.certPem));
        _impl->tls->use_private_key(asio::buffer(leaf.keyPem), asio::ssl::context::pem);
    }
    _impl->thread.runSync([this] {
        _impl->acceptor.emplace(
            _impl->thread.io(), tcp::endpoint(asio::ip::address_v4::loopback(), _impl->options.port));
        _port = _impl->acceptor->local_endpoint().port();
        asio::co_spawn(_impl->thread.io(), _impl->acceptLoop(), asio::detached);
    });
}

LoopbackServer::~LoopbackServer()
{
    stop();
}

std::string LoopbackServer::baseUrl(const std::string& host) const
{
    return std::string(_impl->options.tls ? "https://" : "http://") + host + ":" + std::to_string(_port);
}

void LoopbackServer::route(const std::string& method, const std::string& path, Handler handler)
{
    std::lock_guard g(_impl->lock);
    _impl->routes[{method, path}] = std::move(handler);
}

void LoopbackServer::routeHead(const std::string& method, const std::string& path, Handler handler)
{
    std::lock_guard g(_impl->lock);
    _impl->headRoutes[{method, path}] = std::move(handler);
}

void LoopbackServer::webSocket(const std::string& path, WsHandler handler)
{
    WsScript script;
    if (handler) {
        script = [handler = std::move(handler)](ConnectionId, const std::string& msg) {
            std::optional<std::string> out = handler(msg);
            return out ? std::vector<std::string>{std::move(*out)} : std::vector<std::string>{};
        };
    }
    webSocketScript(path, std::move(script));
}

void LoopbackServer::webSocketScript(const std::string& path, WsScript script)
{
    std::lock_guard g(_impl->lock);
    _impl->wsRoutes[path] = std::move(script);
}

std::vector<ConnectionId> LoopbackServer::webSockets() const
{
    std::lock_guard g(_impl->lock);
    std::vector<ConnectionId> open;
    for (const auto& [id, r] : _impl->wsSessions) {
        if (r.open) {
            open.push_back(id);
        }
    }
    return open;
}

bool LoopbackServer::waitForWebSockets(std::size_t open, std::chrono::milliseconds timeout) const
{
    std::unique_lock g(_impl->lock);
    return _impl->changed.wait_for(g, timeout, [&] {
        return static_cast<std::size_t>(std::count_if(
                   _impl->wsSessions.begin(), _impl->wsSessions.end(), [](const auto& e) { return e.second.open; }))
            >= open;
    });
}

bool LoopbackServer::waitForMessages(ConnectionId id, std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock g(_impl->lock);
    return _impl->changed.wait_for(g, timeout, [&] {
        auto it = _impl->wsSessions.find(id);
        return it != _impl->wsSessions.end() && it->second.received.size() >= count;
    });
}

bool LoopbackServer::waitForDisconnect(ConnectionId id, std::chrono::milliseconds timeout) const
{
    std::unique_lock g(_impl->lock);
    return _impl->changed.wait_for(g, timeout, [&] {
        auto ws = _impl->wsSessions.find(id);
        return _impl->liveIds.count(id) == 0 && (ws == _impl->wsSessions.end() || !ws->second.open);
    });
}

std::optional<WsSessionRecord> LoopbackServer::webSocketRecord(ConnectionId id) const
{
    std::lock_guard g(_impl->lock);
    auto it = _impl->wsSessions.find(id);
    if (it == _impl->wsSessions.end()) {
        return std::nullopt;
    }
    return it->second;
}

bool LoopbackServer::push(ConnectionId id, std::string message, bool binary)
{
    return _impl->withLive(id, true, [message = std::move(message), binary](LiveConnection& c) mutable {
        if (c.ws && !c.ws->ended) {
            c.ws->queue.push_back({std::move(message), binary, std::nullopt});
            c.ws->wake.cancel();
        }
    });
}

bool LoopbackServer::closeWebSocket(ConnectionId id, std::uint16_t code, std::string reason)
{
    return _impl->withLive(id, true, [code, reason = std::move(reason)](LiveConnection& c) {
        if (c.ws && !c.ws->ended) {
            c.ws->queue.push_back(
                {{}, false, websocket::close_reason(static_cast<websocket::close_code>(code), reason)});
            c.ws->wake.cancel();
        }
    });
}

bool LoopbackServer::drop(ConnectionId id)
{
    return _impl->withLive(id, false, [](LiveConnection& c) {
        error_code ec;
        c.lowest->close(ec);
    });
}

void LoopbackServer::keepBodies(bool keep)
{
    _impl->keepBodies = keep;
}

void LoopbackServer::refuse()
{
    _impl->thread.runSync([this] {
        error_code ec;
        if (_impl->acceptor) {
            _impl->acceptor->close(ec);
        }
    });
}

std::vector<RecordedRequest> LoopbackServer::requests() const
{
    std::lock_guard g(_impl->lock);
    return _impl->recorded;
}

std::size_t LoopbackServer::requestCount() const
{
    std::lock_guard g(_impl->lock);
    return _impl->recorded.size();
}

bool LoopbackServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock g(_impl->lock);
    return _impl->changed.wait_for(g, timeout, [&] { return _impl->recorded.size() >= count; });
}

std::size_t LoopbackServer::connectionCount() const
{
    std::lock_guard g(_impl->lock);
    return _impl->connections;
}

std::size_t LoopbackServer::stalledMidBodyCount() const
{
    return _impl->stalledMidBody.load();
}

void LoopbackServer::stop()
{
    _impl->thread.stop();
    _impl->acceptor.reset();
    // Their timers must go while the context that made them still exists.
    _impl->live.clear();
    _impl->thread.shutdown();
}

} // namespace quorvell::testsrv
