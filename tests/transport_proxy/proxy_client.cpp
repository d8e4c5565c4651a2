#include "transport_proxy/proxy_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>

namespace brisolt::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Runs one asynchronous operation to completion or until the time-out; on
// time-out the socket is closed and the operation ends with an error.
template <class Start>
boost::system::error_code runBounded(asio::io_context& io, tcp::socket& s, int timeoutMs, Start start)
{
    boost::system::error_code result = asio::error::timed_out;
    bool done = false;
    start([&](boost::system::error_code ec, std::size_t) {
        result = ec;
        done = true;
    });
    io.restart();
    io.run_for(std::chrono::milliseconds(timeoutMs));
    if (!done) {
        boost::system::error_code ignored;
        s.close(ignored);
        io.restart();
        io.run_for(std::chrono::milliseconds(1000));
        return asio::error::timed_out;
    }
    return result;
}

} // namespace

std::string ClientResponse::header(const std::string& name) const
{
    for (const auto& [n, v] : headers) {
        if (lower(n) == lower(name)) {
            return v;
        }
    }
    return {};
}

std::vector<std::string> ClientResponse::all(const std::string& name) const
{
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) {
        if (lower(n) == lower(name)) {
            out.push_back(v);
        }
    }
    return out;
}

ClientResponse httpRequest(std::uint16_t port, const std::string& method, const std::string& target,
    const ClientHeaders& headers, const std::string& body, int timeoutMs)
{
    asio::io_context io;
    tcp::socket sock(io);
    boost::system::error_code ec;
    sock.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    ClientResponse out;
    if (ec) {
        return out;
    }
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    for (const auto& [n, v] : headers) {
        req.insert(n, v);
    }
    req.body() = body;
    if (!body.empty() || method == "POST" || method == "PUT") {
        req.prepare_payload();
    }
    ec = runBounded(io, sock, timeoutMs, [&](auto handler) { http::async_write(sock, req, handler); });
    if (ec) {
        return out;
    }
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    parser.body_limit(512u * 1024 * 1024);
    if (method == "HEAD") {
        parser.skip(true);
    }
    ec = runBounded(io, sock, timeoutMs, [&](auto handler) { http::async_read(sock, buf, parser, handler); });
    if (ec) {
        return out;
    }
    auto& res = parser.get();
    out.status = res.result_int();
    for (const auto& f : res) {
        out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    out.body = res.body();
    return out;
}

RawClient::RawClient(std::uint16_t port, int timeoutMs)
    : _sock(_io)
    , _timeoutMs(timeoutMs)
{
    boost::system::error_code ec;
    _sock.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    _connected = !ec;
}

void RawClient::send(const std::string& bytes)
{
    runBounded(_io, _sock, _timeoutMs, [&](auto handler) { asio::async_write(_sock, asio::buffer(bytes), handler); });
}

void RawClient::shutdownSend()
{
    boost::system::error_code ec;
    _sock.shutdown(tcp::socket::shutdown_send, ec);
}

std::string RawClient::readUntil(const std::string& marker, std::size_t extraAfterMarker)
{
    std::string data = std::move(_pending);
    _pending.clear();
    char buf[4096];
    for (;;) {
        auto pos = data.find(marker);
        if (pos != std::string::npos && data.size() >= pos + marker.size() + extraAfterMarker) {
            std::size_t end = pos + marker.size() + extraAfterMarker;
            _pending = data.substr(end);
            data.resize(end);
            return data;
        }
        std::size_t n = 0;
        auto ec = runBounded(_io, _sock, _timeoutMs, [&](auto handler) {
            _sock.async_read_some(asio::buffer(buf), [&n, handler](boost::system::error_code e, std::size_t got) {
                n = got;
                handler(e, got);
            });
        });
        if (ec) {
            return data;
        }
        data.append(buf, n);
    }
}

bool RawClient::waitClosed()
{
    char buf[4096];
    for (;;) {
        auto ec = runBounded(
            _io, _sock, _timeoutMs, [&](auto handler) { _sock.async_read_some(asio::buffer(buf), handler); });
        if (ec) {
            return ec == asio::error::eof || ec == asio::error::connection_reset;
        }
    }
}

bool canConnect(std::uint16_t port)
{
    asio::io_context io;
    tcp::socket sock(io);
    boost::system::error_code ec;
    sock.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    return !ec;
}

} // namespace brisolt::test
