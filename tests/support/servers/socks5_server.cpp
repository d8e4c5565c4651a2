#include <utility>

#include "servers/socks5_server.h"

#include "servers/pipe.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

#include <algorithm>
#include <array>
#include <optional>

namespace quorvell::testsrv {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
using boost::system::error_code;

struct Socks5Server::Impl {
    IoThread thread;
    std::optional<tcp::acceptor> acceptor;
    std::map<std::string, std::string> names;
    mutable std::mutex lock;
    std::vector<std::string> recorded;

    struct Pair {
        explicit Pair(asio::io_context& io)
            : client(io)
            , upstream(io)
        {
        }
        tcp::socket client;
        tcp::socket upstream;
    };
    std::vector<std::weak_ptr<Pair>> live; // I/O thread only

    asio::awaitable<void> session(std::shared_ptr<Pair> p)
    {
        error_code ec;
        std::array<std::uint8_t, 2> hello{};
        co_await asio::async_read(p->client, asio::buffer(hello), asio::redirect_error(use_awaitable, ec));
        if (ec || hello[0] != 5) {
            co_return;
        }
        std::vector<std::uint8_t> methods(hello[1]);
        co_await asio::async_read(p->client, asio::buffer(methods), asio::redirect_error(use_awaitable, ec));
        const bool noAuth = std::find(methods.begin(), methods.end(), 0) != methods.end();
        std::array<std::uint8_t, 2> choice{5, static_cast<std::uint8_t>(noAuth ? 0 : 0xFF)};
        co_await asio::async_write(p->client, asio::buffer(choice), asio::redirect_error(use_awaitable, ec));
        if (ec || !noAuth) {
            co_return;
        }
        std::array<std::uint8_t, 4> head{};
        co_await asio::async_read(p->client, asio::buffer(head), asio::redirect_error(use_awaitable, ec));
        if (ec || head[0] != 5) {
            co_return;
        }
        std::string host;
        if (head[3] == 1) {
            std::array<std::uint8_t, 4> a{};
            co_await asio::async_read(p->client, asio::buffer(a), asio::redirect_error(use_awaitable, ec));
            host = asio::ip::address_v4(a).to_string();
        } else if (head[3] == 4) {
            std::array<std::uint8_t, 16> a{};
            co_await asio::async_read(p->client, asio::buffer(a), asio::redirect_error(use_awaitable, ec));
            host = asio::ip::address_v6(a).to_string();
        } else if (head[3] == 3) {
            std::array<std::uint8_t, 1> len{};
            co_await asio::async_read(p->client, asio::buffer(len), asio::redirect_error(use_awaitable, ec));
            host.resize(len[0]);
            co_await asio::async_read(p->client, asio::buffer(host), asio::redirect_error(use_awaitable, ec));
        }
        std::array<std::uint8_t, 2> portBytes{};
        co_await asio::async_read(p->client, asio::buffer(portBytes), asio::redirect_error(use_awaitable, ec));
        if (ec) {
            co_return;
        }
        const std::uint16_t port = static_cast<std::uint16_t>((portBytes[0] << 8) | portBytes[1]);
        {
            std::lock_guard g(lock);
            recorded.push_back(host + ":" + std::to_string(port));
        }
        std::uint8_t rep = 0;
        error_code aec;
        auto addr = asio::ip::make_address(host, aec);
        if (aec) {
            auto it = names.find(host);
            if (it == names.end()) {
                rep = 4;
            } else {
                addr = asio::ip::make_address(it->second);
            }
        }
        if (head[1] != 1) {
            rep = 7;
        }
        if (rep == 0) {
            co_await p->upstream.async_connect(tcp::endpoint(addr, port), asio::redirect_error(use_awaitable, ec));
            if (ec) {
                rep = 5;
            }
        }
        std::array<std::uint8_t, 10> reply{5, rep, 0, 1, 0, 0, 0, 0, 0, 0};
        co_await asio::async_write(p->client, asio::buffer(reply), asio::redirect_error(use_awaitable, ec));
        if (ec || rep != 0) {
            co_return;
        }
        // Named before the co_await (GCC 12 destroys a lambda written inside it twice).
        auto close = [p] {
            error_code cec;
            p->client.close(cec);
            p->upstream.close(cec);
        };
        co_await detail::pipeBoth(p, p->client, p->upstream, std::move(close));
    }

    asio::awaitable<void> acceptLoop()
    {
        for (;;) {
            auto p = std::make_shared<Pair>(thread.io());
            error_code ec;
            co_await acceptor->async_accept(p->client, asio::redirect_error(use_awaitable, ec));
            if (ec) {
                if (!acceptor->is_open()) {
                    co_return;
                }
                continue;
            }
            std::erase_if(live, [](const auto& w) { return w.expired(); });
            live.push_back(p);
            asio::co_spawn(thread.io(), session(p), asio::detached);
        }
    }
};

Socks5Server::Socks5Server(std::map<std::string, std::string> names)
    : _impl(std::make_shared<Impl>())
{
    _impl->names = std::move(names);
    _impl->thread.runSync([this] {
        _impl->acceptor.emplace(_impl->thread.io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        _port = _impl->acceptor->local_endpoint().port();
        asio::co_spawn(_impl->thread.io(), _impl->acceptLoop(), asio::detached);
    });
}

Socks5Server::~Socks5Server()
{
    stop();
}

std::vector<std::string> Socks5Server::requests() const
{
    std::lock_guard g(_impl->lock);
    return _impl->recorded;
}

void Socks5Server::stop()
{
    auto impl = _impl;
    detail::endPipes(impl->thread, impl->live, [impl] {
        error_code ec;
        if (impl->acceptor) {
            impl->acceptor->close(ec);
        }
        for (auto& w : impl->live) {
            if (auto p = w.lock()) {
                p->client.close(ec);
                p->upstream.close(ec);
            }
        }
    });
    _impl->thread.stop();
    _impl->acceptor.reset();
    _impl->thread.shutdown();
}

} // namespace quorvell::testsrv
