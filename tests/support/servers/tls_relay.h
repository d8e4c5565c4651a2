// A TLS relay (like a user's own HTTPS relay): it terminates TLS with a
// certificate from the test CA and pipes the bytes inside to one fixed
// upstream address, sending no request of its own.
#pragma once

#include "servers/io_thread.h"
#include "servers/test_ca.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorvell::testsrv {

class TlsRelay {
public:
    TlsRelay(const TestCa& ca, std::vector<std::string> names, std::string upstreamHost, std::uint16_t upstreamPort);
    ~TlsRelay();

    std::uint16_t port() const { return _port; }
    std::size_t connectionCount() const;
    void stop();

private:
    struct Impl;
    std::shared_ptr<Impl> _impl;
    std::uint16_t _port = 0;
};

// Accepts connections and never answers (nor reads): a path that hangs.
class Tarpit {
public:
    Tarpit();
    ~Tarpit();
    std::uint16_t port() const { return _port; }
    std::size_t connectionCount() const;
    bool waitForConnections(std::size_t count, std::chrono::milliseconds timeout) const;
    void stop();

private:
    struct Impl;
    std::shared_ptr<Impl> _impl;
    std::uint16_t _port = 0;
};

} // namespace quorvell::testsrv
