// Blocking HTTP and raw-socket helpers for talking to the proxy in tests;
// every operation is bounded by a time-out.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace brisolt::test {

struct ClientResponse {
    int status = 0; // 0: no response (connection closed or timed out)
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::string header(const std::string& name) const;
    std::vector<std::string> all(const std::string& name) const;
};

using ClientHeaders = std::vector<std::pair<std::string, std::string>>;

ClientResponse httpRequest(std::uint16_t port, const std::string& method, const std::string& target,
    const ClientHeaders& headers, const std::string& body = {}, int timeoutMs = 10000);

// A connected socket to 127.0.0.1:port with send/receive time-outs.
class RawClient {
public:
    RawClient(std::uint16_t port, int timeoutMs = 10000);
    bool connected() const { return _connected; }
    void send(const std::string& bytes);
    void shutdownSend();
    // Reads until `marker` has been seen (or the socket ends); returns all bytes read.
    std::string readUntil(const std::string& marker, std::size_t extraAfterMarker = 0);
    // True when the peer closed (or reset) the connection within the time-out.
    bool waitClosed();

private:
    boost::asio::io_context _io;
    boost::asio::ip::tcp::socket _sock;
    bool _connected = false;
    int _timeoutMs;
    std::string _pending;
};

bool canConnect(std::uint16_t port);

} // namespace brisolt::test
