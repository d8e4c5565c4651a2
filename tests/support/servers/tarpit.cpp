#include "servers/tls_relay.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>

namespace quorvell::testsrv {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct Tarpit::Impl {
    IoThread thread;
    std::optional<tcp::acceptor> acceptor;
    std::list<tcp::socket> held; // I/O thread only
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    std::size_t connections = 0;

    asio::awaitable<void> acceptLoop()
    {
        for (;;) {
            tcp::socket sock(thread.io());
            error_code ec;
            co_await acceptor->async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                if (!acceptor->is_open()) {
                    co_return;
                }
                continue;
            }
            held.push_back(std::move(sock));
            {
                std::lock_guard g(lock);
                ++connections;
            }
            changed.notify_all();
        }
    }
};

Tarpit::Tarpit()
    : _impl(std::make_shared<Impl>())
{
    _impl->thread.runSync([this] {
        _impl->acceptor.emplace(_impl->thread.io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        _port = _impl->acceptor->local_endpoint().port();
        asio::co_spawn(_impl->thread.io(), _impl->acceptLoop(), asio::detached);
    });
}

Tarpit::~Tarpit()
{
    stop();
}

std::size_t Tarpit::connectionCount() const
{
    std::lock_guard g(_impl->lock);
    return _impl->connections;
}

bool Tarpit::waitForConnections(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock g(_impl->lock);
    return _impl->changed.wait_for(g, timeout, [&] { return _impl->connections >= count; });
}

void Tarpit::stop()
{
    _impl->thread.stop();
    _impl->held.clear();
    _impl->acceptor.reset();
    _impl->thread.shutdown();
}

} // namespace quorvell::testsrv
