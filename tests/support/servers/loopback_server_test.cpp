// The relay side of the loopback server: server push, scripted replies, close
// codes, dropped connections, driven by a real WebSocket client.
#include "servers/loopback_server.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace quorvell::testsrv {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using namespace std::chrono_literals;

// A WebSocket client whose every wait is bounded.
class WsClient {
public:
    WsClient(std::uint16_t port, const std::string& path)
    {
        asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
        _ws.next_layer().connect(ep);
        _ws.handshake("127.0.0.1", path);
    }

    void send(const std::string& text) { _ws.write(asio::buffer(text)); }

    // The next message, or the error that ended the wait (timed_out when none came).
    std::pair<error_code, std::string> read()
    {
        beast::flat_buffer buf;
        std::optional<error_code> result;
        _ws.async_read(buf, [&](error_code ec, std::size_t) { result = ec; });
        run(result);
        return {*result, beast::buffers_to_string(buf.data())};
    }

    std::uint16_t closeCode() const { return _ws.reason().code; }

    void close(std::uint16_t code)
    {
        std::optional<error_code> result;
        _ws.async_close(
            websocket::close_reason(static_cast<websocket::close_code>(code)), [&](error_code ec) { result = ec; });
        run(result);
    }

private:
    void run(std::optional<error_code>& result)
    {
        _io.restart();
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!result && std::chrono::steady_clock::now() < deadline) {
            _io.run_one_for(100ms);
        }
        if (!result) {
            _ws.next_layer().cancel();
            _io.restart();
            _io.run_for(1s);
            result = beast::error::timeout;
        }
    }

    asio::io_context _io;
    websocket::stream<asio::ip::tcp::socket> _ws{_io};
};

TEST(LoopbackRelay, PushesAtAnyTimeAndScriptsSeveralRepliesPerConnection)
{
    LoopbackServer server;
    server.webSocketScript("/relay", [](ConnectionId id, const std::string& msg) {
        return std::vector<std::string>{msg + "#1@" + std::to_string(id), msg + "#2", msg + "#3"};
    });
    WsClient a(server.port(), "/relay");
    WsClient b(server.port(), "/relay");
    ASSERT_TRUE(server.waitForWebSockets(2, 5s));
    const auto ids = server.webSockets();
    ASSERT_EQ(ids.size(), 2u);
    ASSERT_NE(ids[0], ids[1]);

    // Unprompted push reaches only its session, in order.
    ASSERT_TRUE(server.push(ids[1], "to-b-1"));
    ASSERT_TRUE(server.push(ids[1], "to-b-2"));
    EXPECT_EQ(b.read().second, "to-b-1");
    EXPECT_EQ(b.read().second, "to-b-2");

    a.send("hi");
    ASSERT_TRUE(server.waitForMessages(ids[0], 1, 5s));
    EXPECT_EQ(a.read().second, "hi#1@" + std::to_string(ids[0]));
    EXPECT_EQ(a.read().second, "hi#2");
    EXPECT_EQ(a.read().second, "hi#3");

    // The script can be replaced from the test thread while sessions are live.
    server.webSocketScript("/relay", [](ConnectionId, const std::string&) { return std::vector<std::string>{}; });
    b.send("quiet");
    ASSERT_TRUE(server.waitForMessages(ids[1], 1, 5s));
    ASSERT_TRUE(server.push(ids[1], "after"));
    EXPECT_EQ(b.read().second, "after"); // no reply slipped in before the push
    EXPECT_EQ(server.webSocketRecord(ids[1])->received, std::vector<std::string>{"quiet"});
}

TEST(LoopbackRelay, PushesFromSeveralThreadsAllArrive)
{
    LoopbackServer server;
    server.webSocket("/relay");
    WsClient c(server.port(), "/relay");
    ASSERT_TRUE(server.waitForWebSockets(1, 5s));
    const ConnectionId id = server.webSockets().front();
    constexpr int kEach = 200;
    auto pusher = [&](const std::string& tag) {
        for (int i = 0; i < kEach; ++i) {
            server.push(id, tag + std::to_string(i));
        }
    };
    std::thread t1(pusher, "x"), t2(pusher, "y");
    t1.join();
    t2.join();
    int nextX = 0, nextY = 0;
    for (int i = 0; i < 2 * kEach; ++i) {
        auto [ec, msg] = c.read();
        ASSERT_FALSE(ec) << ec.message();
        int& next = msg[0] == 'x' ? nextX : nextY;
        EXPECT_EQ(msg.substr(1), std::to_string(next)); // each thread's order kept
        ++next;
    }
    EXPECT_EQ(nextX, kEach);
    EXPECT_EQ(nextY, kEach);
}

TEST(LoopbackRelay, ClosesWithACodeAfterQueuedMessages)
{
    LoopbackServer server;
    // A script can end its own session: a "bye" gets one answer, then the close.
    LoopbackServer* self = &server;
    server.webSocketScript("/relay", [self](ConnectionId id, const std::string& msg) {
        if (msg == "bye") {
            self->closeWebSocket(id, 4001, "done");
            return std::vector<std::string>{};
        }
        return std::vector<std::string>{msg};
    });
    WsClient c(server.port(), "/relay");
    ASSERT_TRUE(server.waitForWebSockets(1, 5s));
    const ConnectionId id = server.webSockets().front();
    ASSERT_TRUE(server.push(id, "last words"));
    ASSERT_TRUE(server.closeWebSocket(id, 4000, "server going"));
    EXPECT_EQ(c.read().second, "last words");
    auto [ec, msg] = c.read();
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(c.closeCode(), 4000);
    ASSERT_TRUE(server.waitForDisconnect(id, 5s));
    EXPECT_FALSE(server.push(id, "too late"));

    WsClient d(server.port(), "/relay");
    ASSERT_TRUE(server.waitForWebSockets(1, 5s));
    const ConnectionId did = server.webSockets().front();
    d.send("bye");
    EXPECT_EQ(d.read().first, websocket::error::closed);
    EXPECT_EQ(d.closeCode(), 4001);
    ASSERT_TRUE(server.waitForDisconnect(did, 5s));

    // The client's own close code is recorded.
    WsClient e(server.port(), "/relay");
    ASSERT_TRUE(server.waitForWebSockets(1, 5s));
    const ConnectionId eid = server.webSockets().front();
    e.close(1001);
    ASSERT_TRUE(server.waitForDisconnect(eid, 5s));
    EXPECT_EQ(server.webSocketRecord(eid)->clientCloseCode, std::optional<std::uint16_t>(1001));
}

TEST(LoopbackRelay, DropsALiveConnectionWithoutACloseFrame)
{
    LoopbackServer server;
    server.webSocket("/relay");
    WsClient kept(server.port(), "/relay");
    WsClient dropped(server.port(), "/relay");
    ASSERT_TRUE(server.waitForWebSockets(2, 5s));
    const auto ids = server.webSockets();
    ASSERT_TRUE(server.drop(ids[1]));
    auto [ec, msg] = dropped.read();
    EXPECT_TRUE(ec);
    EXPECT_NE(ec, websocket::error::closed); // no close frame came
    EXPECT_NE(ec, beast::error::timeout);
    ASSERT_TRUE(server.waitForDisconnect(ids[1], 5s));
    EXPECT_EQ(server.webSockets(), std::vector<ConnectionId>{ids[0]});
    EXPECT_FALSE(server.webSocketRecord(ids[1])->clientCloseCode);
    EXPECT_FALSE(server.drop(ids[1]));

    // The other session carries on.
    kept.send("still here");
    EXPECT_EQ(kept.read().second, "still here");
}

TEST(LoopbackRelay, DropsAStalledHttpConnectionByItsId)
{
    LoopbackServer server;
    server.route("GET", "/hang", [](const RecordedRequest&) { return Response::stall(); });
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::address_v4::loopback(), server.port()});
    asio::write(s, asio::buffer(std::string("GET /hang HTTP/1.1\r\nHost: x\r\n\r\n")));
    ASSERT_TRUE(server.waitForRequests(1, 5s));
    const ConnectionId id = server.requests().front().connection;
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(server.drop(id));
    char c;
    std::optional<error_code> result;
    s.async_read_some(asio::buffer(&c, 1), [&](error_code e, std::size_t) { result = e; });
    io.run_for(5s);
    ASSERT_TRUE(result); // the server closed it
    const error_code ec = *result;
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    EXPECT_TRUE(server.waitForDisconnect(id, 5s));
}

} // namespace
} // namespace quorvell::testsrv
