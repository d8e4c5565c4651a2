#include "transport/resilient_web_socket.h"

#include "servers/loopback_server.h"
#include "servers/tls_relay.h"
#include "support/test_runtime.h"

#include <gtest/gtest.h>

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

    // A peer that stops answering pings is dropped at the second tick.
    server.webSocket("/ws");
    ResilientWebSocket live(*scheduler);
    int done = 0;
    live.onDone = [&] { ++done; };
    runTask(live.open(wsUrl(server.port()), {6000, 8000, {}}));
    advanceMs(8000); // first ping: answered by the server
    spinUntil([] { return false; }, 200);
    advanceMs(8000);
    spinUntil([] { return false; }, 100);
    EXPECT_EQ(done, 0);
    EXPECT_TRUE(live.isOpen());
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
