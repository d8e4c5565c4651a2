// The first end-to-end message with three controllers, each with its own
// runtime, real store and in-memory keychain, against the fake key server and
// relay. Nothing is seeded but what a link would bring: Alice's A1 is a fresh
// install that makes its account through the real registration; Bob's B1 and
// B2 hold only his profile id and secret, and key set-up registers them and
// publishes their keys at start-up. Alice on A1 writes "hello", Bob's B1 and B2 each store it once under
// the relay's message id, acknowledge it and count it unread, and their
// delivered receipts make it "delivered" on A1; B1 marks the chat read, A1
// sees "read" (also when the relay turns the receipt's first send away) and
// B1's read watermark reaches B2 as an own-device command, which marks it
// read there.

#include "messaging_test_support.h"

#include "storage/app_db_events.h"
#include "storage/app_db_inbox.h"
#include "storage/app_db_receipts.h"

#include <gtest/gtest.h>

#include <atomic>

namespace quorvell::test {
namespace {

const QString kE2eBob = QStringLiteral("prof-bob");

class EndToEndTest : public ::testing::Test {
protected:
    ~EndToEndTest() override
    {
        for (auto* d : {&a1, &b1, &b2}) {
            d->stopController();
        }
    }
    std::optional<DbRow> waitRow(TestDevice& d, const QString& convo, const QString& payloadId)
    {
        return waitForEventRow(d, convo, payloadId);
    }
    bool acked(const QString& device, const QString& msgId) const { return relayAcked(relay, device, msgId); }
    // Whether Alice's "hello" reaches the state in time.
    bool waitLocalState(const QString& state, int timeoutMs = 15000)
    {
        return spinUntil(
            [&] {
                TestRuntime::drainEvents();
                const auto row = runTask(a1.controller->db()->events().eventGet(QStringLiteral("local:p-hello")));
                return row && row->text(u"local_state") == state;
            },
            timeoutMs);
    }

    // The relay learns the registered devices from the key server.
    void SetUp() override
    {
        keys.onDeviceRegistered = [this](const std::string& deviceId, const QByteArray& identityPub) {
            relay.addDevice(deviceId, identityPub);
        };
    }

    FakeKeyServer keys;
    FakeRelay relay;
    TestDevice a1{QString(), QString()};
    TestDevice b1{QStringLiteral("dev-b1"), kE2eBob};
    TestDevice b2{QStringLiteral("dev-b2"), kE2eBob};
};

TEST_F(EndToEndTest, HelloReachesBothOfBobsComputersOnceAndTheReadWatermarkReachesTheOther)
{
    a1.createAccountAndStart(keys, relay, QStringLiteral("Alice"));
    const QString alice = a1.profile;
    ASSERT_FALSE(alice.isEmpty());
    for (auto* d : {&b1, &b2}) {
        d->startLinked(keys, relay);
    }
    // Alice is Bob's contact and Bob's computers know each other: each
    // knows Alice's devices and its own profile's (what the device and
    // contact families keep up to date).
    for (TestDevice* bob : {&b1, &b2}) {
        runTask(bob->controller->refreshContactDevices(alice));
        runTask(bob->controller->refreshContactDevices(kE2eBob));
    }

    AppController::SendMessageOptions options;
    options.payloadEventId = QStringLiteral("p-hello");
    runTask(a1.controller->sendMessage(kE2eBob, QStringLiteral("hello"), options));

    for (TestDevice* bob : {&b1, &b2}) {
        const auto row = waitRow(*bob, alice, QStringLiteral("p-hello"));
        ASSERT_TRUE(row.has_value()) << bob->device.toStdString();
        const QString msgId = row->text(u"event_id");
        EXPECT_FALSE(msgId.startsWith(QLatin1String("local:")));
        EXPECT_EQ(row->text(u"local_state"), QStringLiteral("received"));
        EXPECT_TRUE(spinUntil(
            [&] {
                TestRuntime::drainEvents();
                return acked(bob->device, msgId);
            },
            15000));
        EXPECT_FALSE(runTask(bob->controller->db()->inbox().inboundJournalGet(msgId)).has_value());
        EXPECT_EQ(runTask(bob->controller->unreadCountForConvo(alice)), 1);
        EXPECT_EQ(runTask(bob->controller->decryptPlainAsync(ChatEvent::fromRow(*row))), QStringLiteral("hello"));
    }
    // Bob's delivered receipts reach Alice: her message shows "delivered".
    EXPECT_TRUE(waitLocalState(QStringLiteral("delivered")));

    // B1 reads the chat. The relay turns its first send of the read receipt
    // away: the receipt stays in B1's outbox and goes with the retry, and
    // Alice sees "read" (B2's late delivered receipt does not move it back).
    // The watermark goes to B2 as an own-device command.
    auto refused = std::make_shared<std::atomic<int>>(0);
    const std::string aliceDevice = a1.device.toStdString();
    relay.setSendOutcome([refused, aliceDevice](const FakeRelay::SentRecord& r) {
        FakeRelay::SendOutcome outcome;
        if (r.fromDeviceId == "dev-b1" && r.toDeviceId == aliceDevice && refused->fetch_add(1) == 0) {
            outcome.status = 503;
            outcome.code = "store_error";
            outcome.store = false;
        }
        return outcome;
    });
    runTask(b1.controller->markChatRead(alice));
    EXPECT_EQ(runTask(b1.controller->unreadCountForConvo(alice)), 0);
    ASSERT_TRUE(spinUntil(
        [&] {
            TestRuntime::drainEvents();
            return refused->load() >= 1;
        },
        15000));
    EXPECT_EQ(runTask(a1.controller->db()->events().eventGet(QStringLiteral("local:p-hello")))->text(u"local_state"),
        QStringLiteral("delivered"));
    // B1's clock moves on past the relay client's retry delay, a second at a
    // time, until the retry has gone.
    bool read = false;
    for (int i = 0; i < 10 && !read; ++i) {
        b1.rt.advanceMs(1'000);
        AppControllerTestPeer::connectivity(*b1.controller)._kickRelayOutbox();
        read = waitLocalState(QStringLiteral("read"), 1500);
    }
    EXPECT_TRUE(read);
    for (TestDevice* bob : {&b1, &b2}) {
        EXPECT_TRUE(runTask(bob->controller->db()->receipts().pendingReceiptList(10)).empty());
    }
    // B2 applies the watermark: the message is read there too.
    const bool mirrored = spinUntil(
        [&] {
            TestRuntime::drainEvents();
            return runTask(b2.controller->unreadCountForConvo(alice)) == 0;
        },
        15000);
    ASSERT_TRUE(mirrored);
    EXPECT_EQ(b2.rt.countLog(QStringLiteral("selfsync.read_mirror_applied")), 1);

    // Everything stored once: a second look finds one row per device.
    for (TestDevice* bob : {&b1, &b2}) {
        EXPECT_EQ(runTask(bob->controller->loadEvents(alice)).size(), 1);
    }
}

} // namespace
} // namespace quorvell::test
