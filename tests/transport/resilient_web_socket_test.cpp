#include "transport/resilient_web_socket.h"

#include "servers/loopback_server.h"
#include "servers/tls_relay.h"
#include "support/test_runtime.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

using namespace quorvell;
using namespace quorvell::test;
using namespace std::chrono_literals;
using testsrv::LoopbackServer;

namespace {

class WebSocketTest : public RuntimeTest {
protected:
    QUrl wsUrl(std::uint16_t port) const { return QUrl(QStringLiteral("ws://127.0.0.1:%1/ws").arg(port)); }

    LoopbackServer server;
};

} // namespace

TEST_F(WebSocketTest, CarriesFramesBothWaysAndReportsTheCloseCode)
{
    server.webSocketScript(
        "/ws", [](testsrv::ConnectionId, const std::string& msg) { return std::vector<std::string>{"re:" + msg}; });
    ResilientWebSocket ws(*scheduler);
    QStringList got;
    int done = 0;
    ws.onText = [&](const QString& t) { got.append(t); };
    ws.onDone = [&] { ++done; };
    runTask(ws.open(wsUrl(server.port()), {6000, 0, {{"x-test", "1"}}}));
    ASSERT_TRUE(server.waitForWebSockets(1, 5s));
    const auto id = server.webSockets().front();
    EXPECT_TRUE(ws.sendText(QStringLiteral("hello")));
    ASSERT_TRUE(spinUntil([&] { return got.size() == 1; }));
    EXPECT_EQ(got.front(), u"re:hello");
    server.push(id, "pushed");
    server.push(id, "binary is not a frame", /*binary*/ true);
    server.push(id, "after");
    ASSERT_TRUE(spinUntil([&] { return got.size() == 3; }));
    EXPECT_EQ(got, (QStringList{"re:hello", "pushed", "after"}));

    server.closeWebSocket(id, 4001, "replaced");
    ASSERT_TRUE(spinUntil([&] { return done == 1; }));
    EXPECT_EQ(ws.closeCode(), 4001);
    EXPECT_EQ(ws.closeReason(), u"replaced");
    EXPECT_FALSE(ws.sendText(QStringLiteral("late")));
    EXPECT_EQ(done, 1);
}

// A message above the cap is not delivered: the socket closes with "too much
// data" (1009) and the owner hears of the end once.
TEST_F(WebSocketTest, AMessageAboveTheCapClosesTheSocket)
{
    server.webSocket("/ws");
    ResilientWebSocket ws(*scheduler);
    QStringList got;
    int done = 0;
    ws.onText = [&](const QString& t) { got.append(t); };
    ws.onDone = [&] { ++done; };
    runTask(ws.open(wsUrl(server.port()), {6000, 0, {}, 1024}));
    ASSERT_TRUE(server.waitForWebSockets(1, 5s));
    const auto id = server.webSockets().front();
    server.push(id, std::string(1024, 'a'));
    ASSERT_TRUE(spinUntil([&] { return got.size() == 1; }));
    server.push(id, std::string(1025, 'b'));
    ASSERT_TRUE(spinUntil([&] { return done == 1; }));
    EXPECT_EQ(ws.closeCode(), 1009);
    EXPECT_EQ(got.size(), 1);
}

TEST_F(WebSocketTest, AFailedSendClosesTheSocket)
{
    server.webSocket("/ws");
    ResilientWebSocket ws(*scheduler);
    int done = 0;
    ws.onDone = [&] { ++done; };
    runTask(ws.open(wsUrl(server.port()), {}));
    ASSERT_TRUE(server.waitForWebSockets(1, 5s));
    const auto id = server.webSockets().front();
    server.drop(id);
    // Until the loss is noticed a send may still be taken; once it is, the
    // failed send leaves no half-open socket behind.
    ASSERT_TRUE(spinUntil([&] { return !ws.sendText(QStringLiteral("x")); }));
    EXPECT_FALSE(ws.isOpen());
    ASSERT_TRUE(spinUntil([&] { return done == 1; }));
}

TEST_F(WebSocketTest, ConnectTimeOutAndDeadPeerFollowVirtualTime)
{
    testsrv::Tarpit tarpit;
    ResilientWebSocket ws(*scheduler);
    auto opening = startTask(ws.open(wsUrl(tarpit.port()), {6000, 0, {}}));
    ASSERT_TRUE(tarpit.waitForConnections(1, 5s));
    advanceMs(5999);
    drainEvents();
    EXPECT_FALSE(opening.done());
    advanceMs(1);
    ASSERT_TRUE(spinUntil([&] { return opening.done(); }));
    EXPECT_THROW(opening.take(), WebSocketError);

    // A peer that answers each ping keeps the socket past the tick that
    // checks for the answer.
    server.webSocket("/ws");
    ResilientWebSocket live(*scheduler);
    int done = 0;
    QStringList got;
    live.onDone = [&] { ++done; };
    live.onText = [&](const QString& t) { got.append(t); };
    runTask(live.open(wsUrl(server.port()), {6000, 8000, {}}));
    advanceMs(8000); // first ping
    // The server answers in order: the echo of a later frame comes after the pong.
    ASSERT_TRUE(live.sendText(QStringLiteral("after the ping")));
    ASSERT_TRUE(spinUntil([&] { return got.size() == 1; }));
    advanceMs(8000); // a missing pong would drop the socket right here
    EXPECT_EQ(done, 0);
    EXPECT_TRUE(live.isOpen());
}

// What the close code says once the socket ended, whichever way it ended.
TEST_F(WebSocketTest, TheCloseCodeIsTheOneThatCameOr1006WithoutACloseFrame)
{
    server.webSocket("/ws");
    struct Case {
        const char* what;
        std::function<void(ResilientWebSocket&, testsrv::ConnectionId)> end;
        std::optional<int> code;
        QString reason;
    };
    const Case cases[] = {
        {"the peer's code", [&](auto&, auto id) { server.closeWebSocket(id, 4003, "bye"); }, 4003, "bye"},
        {"the peer's normal close", [&](auto&, auto id) { server.closeWebSocket(id, 1000); }, 1000, ""},
        {"lost without a close frame", [&](auto&, auto id) { server.drop(id); }, 1006, ""},
        {"aborted here", [](ResilientWebSocket& ws, auto) { ws.abort(); }, 1006, ""},
        {"closed here", [](ResilientWebSocket& ws, auto) { runTask(ws.close()); }, 1000, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(spinUntil([&] { return server.webSockets().empty(); }));
        ResilientWebSocket ws(*scheduler);
        int done = 0;
        ws.onDone = [&] { ++done; };
        runTask(ws.open(wsUrl(server.port()), {}));
        ASSERT_TRUE(spinUntil([&] { return server.webSockets().size() == 1; }));
        EXPECT_EQ(ws.closeCode(), std::nullopt); // still open
        c.end(ws, server.webSockets().back());
        ASSERT_TRUE(spinUntil([&] { return done == 1; }));
        EXPECT_EQ(ws.closeCode(), c.code);
        EXPECT_EQ(ws.closeReason(), c.reason);
    }

    // Qt 6.4 turns a code it does not know (the relay's 1012, "service
    // restart") into a protocol error of its own and keeps nothing of the
    // code that came: never recorded as 1002.
    ASSERT_TRUE(spinUntil([&] { return server.webSockets().empty(); }));
    ResilientWebSocket ws(*scheduler);
    int done = 0;
    ws.onDone = [&] { ++done; };
    runTask(ws.open(wsUrl(server.port()), {}));
    ASSERT_TRUE(spinUntil([&] { return server.webSockets().size() == 1; }));
    server.closeWebSocket(server.webSockets().back(), 1012, "service restart");
    ASSERT_TRUE(spinUntil([&] { return done == 1; }));
    EXPECT_NE(ws.closeCode(), 1002);
    if (ws.closeCode()) {
        EXPECT_EQ(ws.closeCode(), 1012); // a Qt that knows the code keeps it
    }
}

// An attempt aborted so late that the runtime (and its scheduler) went
// first: when it settles it touches neither, fails, and frees its socket.
// Before, it cancelled its time-out on the dead scheduler and crashed a
// later test.
TEST_F(WebSocketTest, AnAttemptThatSettlesAfterItsSchedulerIsGoneTouchesNothing)
{
    testsrv::Tarpit tarpit;
    auto own = std::make_unique<ManualScheduler>();
    auto ws = std::make_shared<ResilientWebSocket>(*own);
    auto opening = startTask(ws->open(wsUrl(tarpit.port()), {6000, 8000, {}}));
    ASSERT_TRUE(tarpit.waitForConnections(1, 5s));
    EXPECT_EQ(own->pendingCount(), 1u); // the connect time-out
    own.reset();
    tarpit.stop(); // the attempt settles now, on a later turn
    ws->abort();
    ASSERT_TRUE(spinUntil([&] { return opening.done(); }));
    try {
        opening.take();
        ADD_FAILURE() << "the attempt did not fail";
    } catch (const WebSocketError& e) {
        EXPECT_NE(std::string(e.what()).find("outlived its runtime"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(ws->isOpen());
    ws.reset();
}
