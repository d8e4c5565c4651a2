// A scripted HTTP/1.1 + WebSocket server on 127.0.0.1 (port 0), plain or TLS,
// on its own I/O thread. Routes map method + path to a handler; every request
// is recorded as the client really sent it; responses can carry faults.
#pragma once

#include "servers/io_thread.h"
#include "servers/test_ca.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvell::testsrv {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
    std::string method;
    std::string target;
    Headers headers; // in the order received, names as sent
    std::string body;

    // First value of a header (case-insensitive name), empty when absent.
    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
    std::string path() const; // target without the query
};

struct Response {
    enum class Fault {
        none,
        stallBeforeHead, // read the request, never answer (until the client or the server goes)
        closeMidBody, // announce the whole body, send half of it, close
    };
    int status = 200;
    Headers headers;
    std::string body;
    std::shared_ptr<const std::string> sharedBody; // large bodies without copies
    std::vector<std::string> chunks; // when not empty: sent with chunked framing, one chunk each
    Fault fault = Fault::none;

    static Response text(int status, std::string body);
    static Response withStatus(int status, std::string retryAfter = {}); // 429 / 5xx
    static Response stall();
    static Response closeMidBody(std::string body);
    static Response chunked(int status, std::vector<std::string> chunks);
};

using Handler = std::function<Response(const RecordedRequest&)>;
// One reply per received message (none: no reply). Default: echo.
using WsHandler = std::function<std::optional<std::string>(const std::string&)>;

class LoopbackServer {
public:
    struct Options {
        bool tls = false;
        const TestCa* ca = nullptr; // required with tls
        std::vector<std::string> names{"localhost", "127.0.0.1"}; // certificate names
    };

    LoopbackServer();
    explicit LoopbackServer(Options options);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const { return _port; }
    // "http(s)://host:port"
    std::string baseUrl(const std::string& host = "127.0.0.1") const;

    void route(const std::string& method, const std::string& path, Handler handler);
    void webSocket(const std::string& path, WsHandler handler = {});
    // Closes the listener: from now on connections are refused.
    void refuse();

    std::vector<RecordedRequest> requests() const;
    std::size_t requestCount() const;
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
    std::size_t connectionCount() const;

    void stop();

private:
    struct Impl;
    std::shared_ptr<Impl> _impl;
    std::uint16_t _port = 0;
};

} // namespace quorvell::testsrv
