// Copies bytes both ways between two streams until either side ends.
#pragma once

#include <utility> // boost/asio/awaitable.hpp of 1.74 needs it first

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <memory>
#include <vector>

namespace quorvell::testsrv::detail {

template <class A, class B, class Close> boost::asio::awaitable<void> copyOneWay(A& from, B& to, Close close)
{
    using boost::asio::use_awaitable;
    std::vector<char> buf(64 * 1024);
    for (;;) {
        boost::system::error_code ec;
        std::size_t n
            = co_await from.async_read_some(boost::asio::buffer(buf), boost::asio::redirect_error(use_awaitable, ec));
        if (ec) {
            break;
        }
        co_await boost::asio::async_write(
            to, boost::asio::buffer(buf.data(), n), boost::asio::redirect_error(use_awaitable, ec));
        if (ec) {
            break;
        }
    }
    close();
}

// Both streams live in *owner (a shared pointer kept alive by both directions).
template <class Owner, class A, class B, class Close>
boost::asio::awaitable<void> pipeBoth(std::shared_ptr<Owner> owner, A& a, B& b, Close close)
{
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(
        ex, [owner, &a, &b, close]() -> boost::asio::awaitable<void> { co_await copyOneWay(b, a, close); },
        boost::asio::detached);
    co_await copyOneWay(a, b, close);
}

} // namespace quorvell::testsrv::detail
