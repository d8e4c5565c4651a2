// A tiny SOCKS5 server (no-authentication method, CONNECT only) on 127.0.0.1.
// Domain names are looked up in a fixed map (else refused with "host
// unreachable"); every CONNECT target is recorded.
#pragma once

#include "servers/io_thread.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorvell::testsrv {

class Socks5Server {
public:
    // names: domain name -> IP address literal the server dials for it.
    explicit Socks5Server(std::map<std::string, std::string> names = {});
    ~Socks5Server();

    std::uint16_t port() const { return _port; }
    std::string addr() const { return "127.0.0.1:" + std::to_string(_port); }
    // "host:port" as the client asked, in order.
    std::vector<std::string> requests() const;
    void stop();

private:
    struct Impl;
    std::shared_ptr<Impl> _impl;
    std::uint16_t _port = 0;
};

} // namespace quorvell::testsrv
