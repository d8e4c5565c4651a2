#include "servers/io_thread.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <future>

namespace quorvell::testsrv {

IoThread::IoThread()
    : _io(std::make_unique<boost::asio::io_context>())
    , _guard(_io->get_executor())
{
    _thread = std::thread([this] { _io->run(); });
}

IoThread::~IoThread()
{
    shutdown();
}

void IoThread::shutdown()
{
    stop();
    _io.reset();
}

void IoThread::runSync(const std::function<void()>& fn)
{
    if (!_thread.joinable()) {
        return;
    }
    std::promise<void> done;
    boost::asio::post(*_io, [&] {
        fn();
        done.set_value();
    });
    done.get_future().wait();
}

void IoThread::stop()
{
    if (!_thread.joinable()) {
        return;
    }
    _guard.reset();
    _io->stop();
    _thread.join();
}

std::uint16_t unusedPort()
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
    auto port = a.local_endpoint().port();
    a.close();
    return port;
}

} // namespace quorvell::testsrv
