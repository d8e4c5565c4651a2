// A scripted HTTP/1.1 + WebSocket server on 127.0.0.1 (port 0), plain or TLS,
// on its own I/O thread. Routes map method + path to a handler; every request
// is recorded as the client really sent it; responses can carry faults.
//
// WebSocket sessions behave like a relay: the test pushes messages to one
// session at any time, a script answers each client message with any number
// of messages, and a session can be closed with a code or dropped outright.
// Every method is safe to call from any thread while the server runs;
// handlers and scripts run on the server thread and are looked up afresh for
// each request or message, so replacing one takes effect at once.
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
// Numbers the server's accepted connections from 1.
using ConnectionId = std::uint64_t;

struct RecordedRequest {
    ConnectionId connection = 0;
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
        stallMidBody, // announce the whole body, send half of it, then send nothing more
        resetAfterAnswer, // answer, then reset the connection (with a head route: body unread)
    };
    struct Interim {
        int status = 100;
        Headers headers;
    };
    int status = 200;
    Headers headers;
    std::string body;
    std::shared_ptr<const std::string> sharedBody; // large bodies without copies
    std::vector<std::string> chunks; // when not empty: sent with chunked framing, one chunk each
    Headers trailers; // after the last chunk
    std::vector<Interim> interim; // 1xx answers sent before this one
    Fault fault = Fault::none;

    static Response text(int status, std::string body);
    static Response withStatus(int status, std::string retryAfter = {}); // 429 / 5xx
    static Response stall();
    static Response closeMidBody(std::string body);
    static Response stallMidBody(std::string body);
    static Response chunked(int status, std::vector<std::string> chunks);
};

using Handler = std::function<Response(const RecordedRequest&)>;
// One reply per received message (none: no reply). Default: echo.
using WsHandler = std::function<std::optional<std::string>(const std::string&)>;
// Relay script: the messages to send back (none, one or several), in order.
// It may call push/closeWebSocket/drop itself.
using WsScript = std::function<std::vector<std::string>(ConnectionId, const std::string&)>;

// What the server saw of one WebSocket session.
struct WsSessionRecord {
    ConnectionId id = 0;
    std::string path;
    std::vector<std::string> received; // client messages, in order
    bool open = true;
    std::optional<std::uint16_t> clientCloseCode; // set when the client sent a close frame
};

class LoopbackServer {
public:
    struct Options {
        bool tls = false;
        const TestCa* ca = nullptr; // required with tls
        std::vector<std::string> names{"localhost", "127.0.0.1"}; // certificate names
        // 0: any free port. A fixed port lets a test restart a server where
        // its clients expect it.
        std::uint16_t port = 0;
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
    // Answers from the head alone, before reading any of the body, then stops
    // reading (holding the connection until the client closes it) or resets
    // it (Fault::resetAfterAnswer). The recorded request has no body.
    void routeHead(const std::string& method, const std::string& path, Handler handler);
    void webSocket(const std::string& path, WsHandler handler = {});
    void webSocketScript(const std::string& path, WsScript script);

    // Open WebSocket sessions, oldest first.
    std::vector<ConnectionId> webSockets() const;
    bool waitForWebSockets(std::size_t open, std::chrono::milliseconds timeout) const;
    // Waits until session id has received at least count client messages.
    bool waitForMessages(ConnectionId id, std::size_t count, std::chrono::milliseconds timeout) const;
    std::optional<WsSessionRecord> webSocketRecord(ConnectionId id) const;
    // Waits until connection id has ended, whichever side ended it.
    bool waitForDisconnect(ConnectionId id, std::chrono::milliseconds timeout) const;
    // Server push: queued behind what the session is already sending. False
    // when the session is not open.
    bool push(ConnectionId id, std::string message, bool binary = false);
    // Sends a close frame with this code after what is queued.
    bool closeWebSocket(ConnectionId id, std::uint16_t code, std::string reason = {});
    // Drops a live connection (WebSocket or HTTP) without a close frame, as a
    // lost network does. False when it is already gone.
    bool drop(ConnectionId id);
    // Closes the listener: from now on connections are refused.
    void refuse();

    // Off: requests are recorded without their bodies (the handlers still
    // get them), so large uploads are not kept.
    void keepBodies(bool keep);
    std::vector<RecordedRequest> requests() const;
    std::size_t requestCount() const;
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
    std::size_t connectionCount() const;
    // Responses that have sent half their body and now hold the connection
    // silent (Fault::stallMidBody): every byte they will send is on its way.
    std::size_t stalledMidBodyCount() const;

    void stop();

private:
    struct Impl;
    std::shared_ptr<Impl> _impl;
    std::uint16_t _port = 0;
};

} // namespace quorvell::testsrv
