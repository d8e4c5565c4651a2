// The controller's relay session through the running transport proxy (the
// real library in this process), against the plain-HTTP loopback fake relay
// and key server: the session comes online over the proxy's WebSocket
// tunnel, a message sent from it reaches the other side and one sent to it
// is stored and acknowledged.

#include "messaging_test_support.h"

#include "transport/transport_paths.h"

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

using Peer = AppControllerTestPeer;

const QString kAlice = QStringLiteral("prof-alice");
const QString kBob = QStringLiteral("prof-bob");

class ProxyRelayTest : public ::testing::Test {
protected:
    ~ProxyRelayTest() override
    {
        for (auto* d : {&alice, &bob}) {
            d->stopController();
        }
    }
    std::optional<DbRow> waitRow(TestDevice& d, const QString& convo, const QString& payloadId)
    {
        return waitForEventRow(d, convo, payloadId);
    }
    bool acked(const QString& device, const QString& msgId) const { return relayAcked(relay, device, msgId); }

    FakeKeyServer keys;
    FakeRelay relay;
    // The proxy is one per process: Alice's controller runs it, Bob's goes direct.
    TestDevice alice{QStringLiteral("dev-alice"), kAlice};
    TestDevice bob{QStringLiteral("dev-bob"), kBob};
};

TEST_F(ProxyRelayTest, TheSessionComesOnlineThroughTheProxyAndMessagesCrossBothWays)
{
    for (auto* d : {&alice, &bob}) {
        d->publish(keys, relay);
    }
    bob.rt.installPrefs().setBool(QStringLiteral("transport_proxy_disabled_v1"), true);
    alice.startController(keys, relay);
    const auto paths = alice.controller->activeTransportPaths();
    ASSERT_NE(paths, nullptr) << "the proxy runs";
    // Both the socket and the signed requests of Alice's session are routed to it.
    EXPECT_TRUE(paths->handles(QUrl(QString::fromStdString(relay.wsUrl()))));
    EXPECT_TRUE(paths->handles(QUrl(QString::fromStdString(relay.baseUrl()))));
    bob.startController(keys, relay);
    ASSERT_EQ(bob.controller->activeTransportPaths(), nullptr);
    EXPECT_EQ(relay.framesOfType("hello_auth").size(), 2u);

    runTask(alice.controller->refreshContactDevices(kBob));
    runTask(bob.controller->refreshContactDevices(kAlice));

    AppController::SendMessageOptions options;
    options.payloadEventId = QStringLiteral("p-out");
    runTask(alice.controller->sendMessage(kBob, QStringLiteral("hello through the proxy"), options));
    const auto atBob = waitRow(bob, kAlice, QStringLiteral("p-out"));
    ASSERT_TRUE(atBob.has_value());
    EXPECT_EQ(runTask(bob.controller->decryptPlainAsync(ChatEvent::fromRow(*atBob))),
        QStringLiteral("hello through the proxy"));

    options.payloadEventId = QStringLiteral("p-in");
    runTask(bob.controller->sendMessage(kAlice, QStringLiteral("and back"), options));
    const auto atAlice = waitRow(alice, kBob, QStringLiteral("p-in"));
    ASSERT_TRUE(atAlice.has_value());
    const QString msgId = atAlice->text(u"event_id");
    EXPECT_EQ(atAlice->text(u"local_state"), QStringLiteral("received"));
    EXPECT_EQ(runTask(alice.controller->decryptPlainAsync(ChatEvent::fromRow(*atAlice))), QStringLiteral("and back"));
    EXPECT_TRUE(spinUntil(
        [&] {
            TestRuntime::drainEvents();
            return acked(alice.device, msgId);
        },
        15000));
    EXPECT_TRUE(relay.refusals().empty());
    const auto status = alice.controller->transportStatus();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->currentKind, QStringLiteral("direct")) << "the proxy carried the session";
}

// The proxy switched on after the clients were made carries them: the
// key-server client (made at start-up, before the proxy ran) reaches the key
// server through it; switched off, the same clients go directly and a
// message still crosses.
TEST_F(ProxyRelayTest, AProxyStartedLaterCarriesTheClientsMadeBeforeItAndOneStoppedIsLeftBehind)
{
    for (auto* d : {&alice, &bob}) {
        d->publish(keys, relay);
        d->rt.installPrefs().setBool(QStringLiteral("transport_proxy_disabled_v1"), true);
    }
    alice.startController(keys, relay);
    bob.startController(keys, relay);
    ASSERT_EQ(alice.controller->activeTransportPaths(), nullptr);

    alice.rt.drive(alice.controller->setTransportPathsEnabled(true));
    const auto paths = alice.controller->activeTransportPaths();
    ASSERT_NE(paths, nullptr) << "the proxy runs";
    // The proxy's memory of the paths that worked is empty until it carries a request.
    const QString untouched = paths->snapshotMemoryJson().value_or(QString());
    ASSERT_EQ(untouched, QStringLiteral(R"({"networks":{}})"));
    const size_t keyRequests = keys.http().requests().size();
    runTask(alice.controller->refreshContactDevices(kBob));
    EXPECT_GT(keys.http().requests().size(), keyRequests);
    EXPECT_NE(paths->snapshotMemoryJson().value_or(untouched), untouched)
        << "the key server was reached through the proxy";

    alice.rt.drive(alice.controller->setTransportPathsEnabled(false));
    ASSERT_EQ(alice.controller->activeTransportPaths(), nullptr);
    runTask(bob.controller->refreshContactDevices(kAlice));
    AppController::SendMessageOptions options;
    options.payloadEventId = QStringLiteral("p-direct");
    runTask(alice.controller->sendMessage(kBob, QStringLiteral("directly again"), options));
    const auto atBob = waitRow(bob, kAlice, QStringLiteral("p-direct"));
    ASSERT_TRUE(atBob.has_value());
    EXPECT_EQ(runTask(bob.controller->decryptPlainAsync(ChatEvent::fromRow(*atBob))), QStringLiteral("directly again"));
}

} // namespace
} // namespace quorvell::test
