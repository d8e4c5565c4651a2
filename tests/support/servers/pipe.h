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

#include "servers/io_thread.h"

#include <algorithm>
#include <chrono>
#include <functional>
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

template <class Owner, class A, class B, class Close>
boost::asio::awaitable<void> copyKeeping(std::shared_ptr<Owner> owner, A& from, B& to, Close close)
{
    co_await copyOneWay(from, to, close);
}

// Both streams live in *owner (a shared pointer kept alive by both directions).
// The second direction is spawned as a plain coroutine, not a lambda: Asio
// 1.74 frees a spawned lambda's frame twice when a stopped context is
// destroyed with the copy still pending.
template <class Owner, class A, class B, class Close>
boost::asio::awaitable<void> pipeBoth(std::shared_ptr<Owner> owner, A& a, B& b, Close close)
{
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(ex, copyKeeping(owner, b, a, close), boost::asio::detached);
    co_await copyOneWay(a, b, close);
}

// Closes everything through closeAll (on the I/O thread), then waits, bounded,
// until no piped pair is left. Servers call it before stopping their thread:
// destroying suspended copy coroutines with the context frees their frames'
// arguments twice with this compiler.
template <class Pair>
void endPipes(IoThread& thread, std::vector<std::weak_ptr<Pair>>& live, const std::function<void()>& closeAll)
{
    thread.runSync(closeAll);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    bool idle = false;
    while (!idle && std::chrono::steady_clock::now() < deadline) {
        thread.runSync(
            [&] { idle = std::all_of(live.begin(), live.end(), [](const auto& w) { return w.expired(); }); });
    }
}

} // namespace quorvell::testsrv::detail
