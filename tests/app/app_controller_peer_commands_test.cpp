// Peer commands between real controllers over the fake key server and relay:
// Alice on two computers (A1, A2) and Bob on one (B1). A reaction, an edit,
// typing, chat pins and clearing the history everywhere each go from one
// side to the other, and Alice's second computer follows her first through
// the own devices' mirrors.

#include "messaging_test_support.h"

#include "storage/app_db_events.h"

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

const QString kCmdAlice = QStringLiteral("prof-alice");
const QString kCmdBob = QStringLiteral("prof-bob");

class PeerCommandsEndToEndTest : public ::testing::Test {
protected:
    ~PeerCommandsEndToEndTest() override
    {
        for (auto* d : {&a1, &a2, &b1}) {
            d->stopController();
        }
    }
    void SetUp() override
    {
        keys.onDeviceRegistered = [this](const std::string& deviceId, const QByteArray& identityPub) {
            relay.addDevice(deviceId, identityPub);
        };
        for (auto* d : {&a1, &a2, &b1}) {
            d->startLinked(keys, relay);
        }
        for (auto* d : {&a1, &a2, &b1}) {
            runTask(d->controller->refreshContactDevices(kCmdAlice));
            runTask(d->controller->refreshContactDevices(kCmdBob));
        }
    }

    // Waits until the condition holds on the controllers' loops.
    static bool eventually(const std::function<bool()>& condition)
    {
        return spinUntil(
            [&] {
                TestRuntime::drainEvents();
                return condition();
            },
            15000);
    }
    QString textOf(TestDevice& d, const QString& convo, const QString& payloadId)
    {
        for (const DbRow& r : runTask(d.controller->db()->events().listEvents(convo, 50))) {
            if (r.text(u"payload_event_id") == payloadId) {
                return runTask(d.controller->decryptPlainAsync(ChatEvent::fromRow(r)));
            }
        }
        return QStringLiteral("<none>");
    }
    std::optional<QString> reactionOn(TestDevice& d, const QString& payloadId, const QString& profile)
    {
        const std::optional<DbRow> row
            = runTask(d.controller->db()->events().messageReactionGetForProfile(payloadId, profile));
        return row ? std::optional<QString>(row->text(u"emoji") + u'@' + row->text(u"convo_id")) : std::nullopt;
    }

    FakeKeyServer keys;
    FakeRelay relay;
    TestDevice a1{QStringLiteral("dev-a1"), kCmdAlice};
    TestDevice a2{QStringLiteral("dev-a2"), kCmdAlice};
    TestDevice b1{QStringLiteral("dev-b1"), kCmdBob};
};

TEST_F(PeerCommandsEndToEndTest, ReactionEditTypingPinsAndClearReachTheOtherSideAndAlicesSecondComputer)
{
    AppController::SendMessageOptions options;
    options.payloadEventId = QStringLiteral("p-hello");
    runTask(a1.controller->sendMessage(kCmdBob, QStringLiteral("helo"), options));
    ASSERT_TRUE(waitForEventRow(b1, kCmdAlice, QStringLiteral("p-hello")).has_value());
    // A2 holds the copy A1 mirrored to it.
    ASSERT_TRUE(waitForEventRow(a2, kCmdBob, QStringLiteral("p-hello")).has_value());

    // Bob reacts: both of Alice's computers show it in the chat with Bob.
    runTask(b1.controller->toggleMessageReaction(kCmdAlice, QStringLiteral("👍"), QStringLiteral("p-hello")));
    runTask(b1.controller->broadcastReactionUpdate(kCmdAlice, QStringLiteral("👍"), QStringLiteral("p-hello"), false));
    for (TestDevice* alice : {&a1, &a2}) {
        EXPECT_TRUE(eventually([&] {
            return reactionOn(*alice, QStringLiteral("p-hello"), kCmdBob) == QStringLiteral("👍@") + kCmdBob;
        })) << alice->device.toStdString();
    }

    // Alice fixes her typo on A1: Bob and A2 see the new text.
    EXPECT_TRUE(
        runTask(a1.controller->editTextMessage(kCmdBob, {}, QStringLiteral("p-hello"), QStringLiteral("hello"))));
    EXPECT_TRUE(
        eventually([&] { return textOf(b1, kCmdAlice, QStringLiteral("p-hello")) == QStringLiteral("hello"); }));
    EXPECT_TRUE(eventually([&] { return textOf(a2, kCmdBob, QStringLiteral("p-hello")) == QStringLiteral("hello"); }));
    EXPECT_TRUE(runTask(b1.controller->editedPayloadIds(kCmdAlice)).contains(QStringLiteral("p-hello")));

    // Bob types: Alice sees it in her chat with him.
    runTask(b1.controller->sendTypingState(kCmdAlice, kCmdAlice, true));
    EXPECT_TRUE(eventually([&] { return a1.controller->isConversationTyping(kCmdBob); }));
    EXPECT_EQ(a1.controller->conversationTypingProfileIds(kCmdBob), QStringList{kCmdBob});

    // Alice pins the message: Bob and A2 hold the same list.
    const std::vector<PinnedRef> pins{{QStringLiteral("p-hello"), QStringLiteral("hello"), 1}};
    const int64_t rev = runTask(a1.controller->broadcastChatPins(kCmdBob, pins));
    EXPECT_GT(rev, 0);
    EXPECT_TRUE(eventually([&] { return runTask(b1.controller->loadChatPins(kCmdAlice)) == pins; }));
    EXPECT_TRUE(eventually([&] { return runTask(a2.controller->loadChatPins(kCmdBob)) == pins; }));

    // Bob clears the chat everywhere: Alice's computers lose the message and its pin.
    // (Each computer has its own clock; Bob's is a minute ahead of Alice's.)
    b1.rt.advanceMs(60'000);
    runTask(b1.controller->clearChatHistoryEverywhere(kCmdAlice));
    EXPECT_TRUE(runTask(b1.controller->loadEvents(kCmdAlice)).empty());
    for (TestDevice* alice : {&a1, &a2}) {
        EXPECT_TRUE(eventually([&] { return runTask(alice->controller->loadEvents(kCmdBob)).empty(); }))
            << alice->device.toStdString();
        EXPECT_TRUE(eventually([&] { return runTask(alice->controller->loadChatPins(kCmdBob)).empty(); }))
            << alice->device.toStdString();
    }
}

} // namespace
} // namespace quorvell::test
