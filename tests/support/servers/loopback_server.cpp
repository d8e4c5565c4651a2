#include "servers/loopback_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>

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

Response Response::closeMidBody(std::string body)
{
    Response r;
    r.body = std::move(body);
    r.fault = Fault::closeMidBody;
    return r;
}

struct LoopbackServer::Impl {
    Options options;
    IoThread thread;
    std::optional<tcp::acceptor> acceptor;
    std::optional<asio::ssl::context> tls;

    mutable std::mutex lock;
    mutable std::condition_variable changed;
    std::map<std::pair<std::string, std::string>, Handler> routes;
    std::map<std::string, WsHandler> wsRoutes;
    std::vector<RecordedRequest> recorded;
    std::size_t connections = 0;

    std::optional<Handler> findRoute(const std::string& method, const std::string& path)
    {
        std::lock_guard g(lock);
        auto it = routes.find({method, path});
        if (it == routes.end()) {
            return std::nullopt;
        }
        return it->second;
    }

    std::optional<WsHandler> findWs(const std::string& path)
    {
        std::lock_guard g(lock);
        auto it = wsRoutes.find(path);
        if (it == wsRoutes.end()) {
            return std::nullopt;
        }
        return it->second;
    }

    void record(RecordedRequest r)
    {
        {
            std::lock_guard g(lock);
            recorded.push_back(std::move(r));
        }
        changed.notify_all();
    }

    template <class Stream>
    asio::awaitable<void> webSocketSession(Stream& stream, http::request<http::string_body> req, WsHandler handler)
    {
        websocket::stream<Stream&> ws(stream);
        error_code ec;
        co_await ws.async_accept(req, asio::redirect_error(use_awaitable, ec));
        if (ec) {
            co_return;
        }
        for (;;) {
            beast::flat_buffer buf;
            co_await ws.async_read(buf, asio::redirect_error(use_awaitable, ec));
            if (ec) {
                co_return;
            }
            std::string msg = beast::buffers_to_string(buf.data());
            std::optional<std::string> out = handler ? handler(msg) : std::optional<std::string>(msg);
            if (out) {
                ws.text(ws.got_text());
                co_await ws.async_write(asio::buffer(*out), asio::redirect_error(use_awaitable, ec));
                if (ec) {
                    co_return;
                }
            }
        }
    }

    template <class Stream> asio::awaitable<void> serve(Stream& stream, tcp::socket& lowest)
    {
        beast::flat_buffer buf;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(256u * 1024 * 1024);
            error_code ec;
            co_await http::async_read(stream, buf, parser, asio::redirect_error(use_awaitable, ec));
            if (ec) {
                co_return;
            }
            auto req = parser.release();
            RecordedRequest rec;
            rec.method = std::string(req.method_string());
            rec.target = std::string(req.target());
            for (const auto& f : req) {
                rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
            }
            rec.body = req.body();
            const std::string path = rec.path();
            record(rec);

            if (websocket::is_upgrade(req)) {
                if (auto ws = findWs(path)) {
                    co_await webSocketSession(stream, std::move(req), *ws);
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
                wire += "0\r\n\r\n";
                co_await asio::async_write(stream, asio::buffer(wire), asio::redirect_error(use_awaitable, ec));
                if (ec || !head.keep_alive()) {
                    lowest.close(ec);
                    co_return;
                }
                continue;
            }
            const std::size_t toSend = headOnly              ? 0
                : res.fault == Response::Fault::closeMidBody ? body.size() / 2
                                                             : body.size();
            co_await asio::async_write(
                stream, asio::buffer(body.data(), toSend), asio::redirect_error(use_awaitable, ec));
            if (ec || res.fault == Response::Fault::closeMidBody || !head.keep_alive()) {
                lowest.close(ec);
                co_return;
            }
        }
    }

    asio::awaitable<void> connection(tcp::socket sock)
    {
        if (!tls) {
            co_await serve(sock, sock);
            co_return;
        }
        asio::ssl::stream<tcp::socket&> ssl(sock, *tls);
        error_code ec;
        co_await ssl.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(use_awaitable, ec));
        if (ec) {
            co_return;
        }
        co_await serve(ssl, sock);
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
            {
                std::lock_guard g(lock);
                ++connections;
            }
            sock.set_option(tcp::no_delay(true), ec);
            asio::co_spawn(thread.io(), connection(std::move(sock)), asio::detached);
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
        _impl->acceptor.emplace(_impl->thread.io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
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

void LoopbackServer::webSocket(const std::string& path, WsHandler handler)
{
    std::lock_guard g(_impl->lock);
    _impl->wsRoutes[path] = std::move(handler);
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

void LoopbackServer::stop()
{
    _impl->thread.stop();
    _impl->acceptor.reset();
    _impl->thread.shutdown();
}

} // namespace quorvell::testsrv
