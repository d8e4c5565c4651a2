#include "proxy/socks5.h"

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <vector>

namespace brisolt {
namespace {

const char* replyText(std::uint8_t code)
{
    switch (code) {
    case 1:
        return "socks: general server failure";
    case 2:
        return "socks: connection not allowed by ruleset";
    case 3:
        return "socks: network unreachable";
    case 4:
        return "socks: host unreachable";
    case 5:
        return "socks: connection refused";
    case 6:
        return "socks: TTL expired";
    case 7:
        return "socks: command not supported";
    case 8:
        return "socks: address type not supported";
    default:
        return "socks: unknown reply";
    }
}

} // namespace

asio::awaitable<std::optional<std::string>> socks5Connect(AnyStream& stream, std::string host, std::uint16_t port)
{
    using asio::use_awaitable;
    error_code ec;
    const std::array<std::uint8_t, 3> greeting{5, 1, 0};
    co_await asio::async_write(stream, asio::buffer(greeting), asio::redirect_error(use_awaitable, ec));
    if (ec) {
        co_return "socks: " + ec.message();
    }
    std::array<std::uint8_t, 2> choice{};
    co_await asio::async_read(stream, asio::buffer(choice), asio::redirect_error(use_awaitable, ec));
    if (ec) {
        co_return "socks: " + ec.message();
    }
    if (choice[0] != 5) {
        co_return std::string("socks: not a SOCKS5 server");
    }
    if (choice[1] != 0) {
        co_return std::string("socks: no acceptable authentication method");
    }

    std::vector<std::uint8_t> request{5, 1, 0};
    error_code addrEc;
    auto addr = asio::ip::make_address(host, addrEc);
    if (!addrEc && addr.is_v4()) {
        request.push_back(1);
        auto b = addr.to_v4().to_bytes();
        request.insert(request.end(), b.begin(), b.end());
    } else if (!addrEc && addr.is_v6()) {
        request.push_back(4);
        auto b = addr.to_v6().to_bytes();
        request.insert(request.end(), b.begin(), b.end());
    } else {
        if (host.empty() || host.size() > 255) {
            co_return std::string("socks: host name too long");
        }
        request.push_back(3);
        request.push_back(static_cast<std::uint8_t>(host.size()));
        request.insert(request.end(), host.begin(), host.end());
    }
    request.push_back(static_cast<std::uint8_t>(port >> 8));
    request.push_back(static_cast<std::uint8_t>(port & 0xFF));
    co_await asio::async_write(stream, asio::buffer(request), asio::redirect_error(use_awaitable, ec));
    if (ec) {
        co_return "socks: " + ec.message();
    }
    std::array<std::uint8_t, 4> head{};
    co_await asio::async_read(stream, asio::buffer(head), asio::redirect_error(use_awaitable, ec));
    if (ec) {
        co_return "socks: " + ec.message();
    }
    if (head[0] != 5) {
        co_return std::string("socks: malformed reply");
    }
    if (head[1] != 0) {
        co_return std::string(replyText(head[1]));
    }
    std::size_t rest = 0;
    if (head[3] == 1) {
        rest = 4 + 2;
    } else if (head[3] == 4) {
        rest = 16 + 2;
    } else if (head[3] == 3) {
        std::array<std::uint8_t, 1> len{};
        co_await asio::async_read(stream, asio::buffer(len), asio::redirect_error(use_awaitable, ec));
        if (ec) {
            co_return "socks: " + ec.message();
        }
        rest = len[0] + 2;
    } else {
        co_return std::string("socks: malformed reply");
    }
    std::vector<std::uint8_t> bound(rest);
    co_await asio::async_read(stream, asio::buffer(bound), asio::redirect_error(use_awaitable, ec));
    if (ec) {
        co_return "socks: " + ec.message();
    }
    co_return std::nullopt;
}

} // namespace brisolt
