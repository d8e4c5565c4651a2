#include "servers/tls_relay.h"

#include "servers/pipe.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

namespace quorvell::testsrv {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
using boost::system::error_code;

struct TlsRelay::Impl {
    IoThread thread;
    std::optional<tcp::acceptor> acceptor;
    asio::ssl::context tls{asio::ssl::context::tls_server};
    tcp::endpoint upstream;
    mutable std::mutex lock;
    std::size_t connections = 0;

    struct Pair {
        Pair(asio::io_context& io, asio::ssl::context& ctx)
            : client(tcp::socket(io), ctx)
            , upstream(io)
        {
        }
        asio::ssl::stream<tcp::socket> client;
        tcp::socket upstream;
    };
    std::vector<std::weak_ptr<Pair>> live; // I/O thread only

    asio::awaitable<void> session(std::shared_ptr<Pair> p)
    {
        error_code ec;
        co_await p->client.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(use_awaitable, ec));
        if (ec) {
            co_return;
        }
        co_await p->upstream.async_connect(upstream, asio::redirect_error(use_awaitable, ec));
        if (ec) {
            co_return;
        }
        // Named before the co_await (GCC 12 destroys a lambda written inside it twice).
        auto close = [p] {
            error_code cec;
            p->client.next_layer().close(cec);
            p->upstream.close(cec);
        };
        co_await detail::pipeBoth(p, p->client, p->upstream, std::move(close));
    }

    asio::awaitable<void> acceptLoop()
    {
        for (;;) {
            auto p = std::make_shared<Pair>(thread.io(), tls);
            error_code ec;
            co_await acceptor->async_accept(p->client.next_layer(), asio::redirect_error(use_awaitable, ec));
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
            std::erase_if(live, [](const auto& w) { return w.expired(); });
            live.push_back(p);
            asio::co_spawn(thread.io(), session(p), asio::detached);
        }
    }
};

TlsRelay::TlsRelay(
    const TestCa& ca, std::vector<std::string> names, std::string upstreamHost, std::uint16_t upstreamPort)
    : _impl(std::make_shared<Impl>())
{
    Leaf leaf = ca.issue(names);
    _impl->tls.use_certificate_chain(asio::buffer(leaf.certPem));
    _impl->tls.use_private_key(asio::buffer(leaf.keyPem), asio::ssl::context::pem);
    _impl->upstream = tcp::endpoint(asio::ip::make_address(upstreamHost), upstreamPort);
    _impl->thread.runSync([this] {
        _impl->acceptor.emplace(_impl->thread.io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        _port = _impl->acceptor->local_endpoint().port();
        asio::co_spawn(_impl->thread.io(), _impl->acceptLoop(), asio::detached);
    });
}

TlsRelay::~TlsRelay()
{
    stop();
}

std::size_t TlsRelay::connectionCount() const
{
    std::lock_guard g(_impl->lock);
    return _impl->connections;
}

void TlsRelay::stop()
{
    auto impl = _impl;
    detail::endPipes(impl->thread, impl->live, [impl] {
        error_code ec;
        if (impl->acceptor) {
            impl->acceptor->close(ec);
        }
        for (auto& w : impl->live) {
            if (auto p = w.lock()) {
                p->client.next_layer().close(ec);
                p->upstream.close(ec);
            }
        }
    });
    _impl->thread.stop();
    _impl->acceptor.reset();
    _impl->thread.shutdown();
}

} // namespace quorvell::testsrv
