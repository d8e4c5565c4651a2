// One I/O context on its own thread; stopping it closes everything it runs.
#pragma once

#include <utility> // must precede boost/asio/awaitable.hpp (1.74)

#include <boost/asio/executor_work_guard.hpp>

// These servers link beside the proxy; built under another Asio configuration
// they would share inline Asio symbols whose bodies differ.
#ifndef BOOST_ASIO_NO_DEPRECATED
#error "test servers must be built with the proxy's Asio configuration (link brisolt_asio_config)"
#endif
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace quorvell::testsrv {

class IoThread {
public:
    IoThread();
    ~IoThread();
    IoThread(const IoThread&) = delete;
    IoThread& operator=(const IoThread&) = delete;

    boost::asio::io_context& io() { return *_io; }
    // Runs fn on the I/O thread and waits for it.
    void runSync(const std::function<void()>& fn);
    // Stops the thread; pending operations stay until shutdown().
    void stop();
    // Stops, then destroys the context with every pending operation (closing
    // their sockets). Destroy the objects made on io() first.
    void shutdown();

private:
    std::unique_ptr<boost::asio::io_context> _io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> _guard;
    std::thread _thread;
};

// A loopback port with nothing listening on it (connections are refused).
std::uint16_t unusedPort();

} // namespace quorvell::testsrv
