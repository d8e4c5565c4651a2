// A poisoned envelope between two controllers: Alice's A1 seals, with her
// real session manager, a payload whose event nests thousands of lists (it
// used to overflow the stack while being read, before the relay's
// acknowledgement, so the crash came back on every reconnect). Bob's B1 takes
// it as an undecodable payload and takes the failure verdict's road: held
// while its journal row keeps the plaintext, offered again, then quarantined
// and acknowledged by the relay client; it is never stored as an event, and
// Alice's next message still arrives. A command nothing can apply yet takes a
// shorter road: quarantined at its first offer with its plaintext kept, so
// the inbox goes on at once, and applied once its handler registers.

#include "messaging_test_support.h"

#include "messaging/command_text.h"
#include "models/payload_events_v1.h"
#include "storage/app_db_inbox.h"

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

const QString kPoisonAlice = QStringLiteral("prof-alice-poison");
const QString kPoisonBob = QStringLiteral("prof-bob-poison");

class PoisonedPayloadTest : public ::testing::Test {
protected:
    ~PoisonedPayloadTest() override
    {
        for (auto* d : {&a1, &b1}) {
            d->stopController();
        }
    }

    // Both devices published and running, each knowing the other's device.
    void startBoth()
    {
        for (auto* d : {&a1, &b1}) {
            d->publish(keys, relay);
        }
        for (auto* d : {&a1, &b1}) {
            d->startController(keys, relay);
        }
        runTask(b1.controller->refreshContactDevices(kPoisonAlice));
        runTask(a1.controller->refreshContactDevices(kPoisonBob));
    }

    FakeKeyServer keys;
    FakeRelay relay;
    TestDevice a1{QStringLiteral("dev-a1-poison"), kPoisonAlice};
    TestDevice b1{QStringLiteral("dev-b1-poison"), kPoisonBob};
};

TEST_F(PoisonedPayloadTest, APayloadNestedPastTheLimitIsQuarantinedAndTheNextMessageStillArrives)
{
    startBoth();

    // A first message and Bob's delivered receipt settle the session both
    // ways, so what Alice seals next is a plain session wire.
    AppController::SendMessageOptions first;
    first.payloadEventId = QStringLiteral("p-before");
    runTask(a1.controller->sendMessage(kPoisonBob, QStringLiteral("before"), first));
    ASSERT_TRUE(waitForEventRow(b1, kPoisonAlice, QStringLiteral("p-before")).has_value());
    ASSERT_TRUE(spinUntil(
        [&] {
            TestRuntime::drainEvents();
            const auto row = runTask(a1.controller->db()->events().eventGet(QStringLiteral("local:p-before")));
            return row && row->text(u"local_state") == u"delivered";
        },
        15000));

    const std::string deep = std::string(3000, '[') + std::string(3000, ']');
    const QByteArray poisoned = QByteArray::fromStdString(R"({"v":1,"sender_device_id":")" + a1.device.toStdString()
        + R"(","created_at_ms":1,"events":[{"type":"msg","event_id":"p-poison","text":"x","z":)" + deep + "}]}");
    RatchetSessionManagerV3* aliceRatchet = AppControllerTestPeer::ratchet(*a1.controller);
    ASSERT_NE(aliceRatchet, nullptr);
    const QByteArray wire
        = runTask(aliceRatchet->encryptToPeer(false, b1.device, kPoisonBob, poisoned, a1.device, kPoisonAlice));
    ASSERT_EQ(RatchetWireV3::tryDecode(wire)->kind, RatchetWireKindV3::session);
    relay.enqueue(b1.device.toStdString(), "relay-poison", b64Encode(wire).toStdString(), a1.device.toStdString());

    AppController::SendMessageOptions options;
    options.payloadEventId = QStringLiteral("p-after");
    runTask(a1.controller->sendMessage(kPoisonBob, QStringLiteral("after the poison"), options));

    // The relay client offers the poisoned envelope again after each failure
    // (1.2 s of B1's clock) until the sixth failure quarantines it; the next
    // message waits behind it in sequence order.
    const QString poisonId = QStringLiteral("relay-poison");
    std::optional<DbRow> after;
    for (int i = 0; i < 40 && !after; ++i) {
        b1.rt.advanceMs(1'200);
        spinUntil(
            [&] {
                TestRuntime::drainEvents();
                for (const DbRow& r : runTask(b1.controller->db()->events().listEvents(kPoisonAlice, 50))) {
                    if (r.text(u"payload_event_id") == u"p-after") {
                        after = r;
                        return true;
                    }
                }
                return false;
            },
            500);
    }
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(
        runTask(b1.controller->decryptPlainAsync(ChatEvent::fromRow(*after))), QStringLiteral("after the poison"));

    EXPECT_TRUE(relayAcked(relay, b1.device, poisonId));
    EXPECT_EQ(runTask(b1.controller->db()->inbox().inboxQuarantineCiphertext(poisonId)),
        QString::fromLatin1(b64Encode(wire)));
    EXPECT_FALSE(runTask(b1.controller->db()->events().eventGet(poisonId)).has_value());
    EXPECT_EQ(runTask(b1.controller->loadEvents(kPoisonAlice)).size(), 2);
    EXPECT_TRUE(b1.controller->relayOnline());
}

TEST_F(PoisonedPayloadTest, ACommandWithoutAHandlerIsQuarantinedAtOnceAndAppliedWhenItsHandlerRegisters)
{
    startBoth();
    InboundRouter& router = b1.controller->inboundRouter();
    // Pins have their service: take its handler away to have a kind without one.
    router.unregisterHandler(InboundCommandKind::pinSync);

    AppController::SendMessageOptions first;
    first.payloadEventId = QStringLiteral("p-before");
    runTask(a1.controller->sendMessage(kPoisonBob, QStringLiteral("before"), first));
    ASSERT_TRUE(waitForEventRow(b1, kPoisonAlice, QStringLiteral("p-before")).has_value());

    auto pinMessage = std::make_shared<MsgEventV1>();
    pinMessage->eventId = QStringLiteral("p-pin");
    pinMessage->text = encodeCommandPayload(commandprefix::kPinSync, Json{{"v", 1}});
    const QByteArray plaintext = E2ePayloadV1(a1.device, a1.rt.nowMs(), {pinMessage}, E2ePayloadV1::ownCaps()).encode();
    RatchetSessionManagerV3* aliceRatchet = AppControllerTestPeer::ratchet(*a1.controller);
    ASSERT_NE(aliceRatchet, nullptr);
    const QByteArray wire
        = runTask(aliceRatchet->encryptToPeer(false, b1.device, kPoisonBob, plaintext, a1.device, kPoisonAlice));
    const QString pinId = QStringLiteral("relay-pin");
    relay.enqueue(b1.device.toStdString(), pinId.toStdString(), b64Encode(wire).toStdString(), a1.device.toStdString());

    AppController::SendMessageOptions options;
    options.payloadEventId = QStringLiteral("p-after");
    runTask(a1.controller->sendMessage(kPoisonBob, QStringLiteral("after the command"), options));

    // No time passes on Bob's clock: the message behind the command arrives
    // without waiting out any retry.
    ASSERT_TRUE(waitForEventRow(b1, kPoisonAlice, QStringLiteral("p-after")).has_value());
    EXPECT_TRUE(relayAcked(relay, b1.device, pinId));
    EXPECT_EQ(
        runTask(b1.controller->db()->inbox().inboxQuarantineCiphertext(pinId)), QString::fromLatin1(b64Encode(wire)));
    EXPECT_TRUE(runTask(b1.controller->db()->inbox().inboundJournalGet(pinId)).has_value());

    auto applied = std::make_shared<QList<InboundCommand>>();
    router.registerHandler(InboundCommandKind::pinSync, [applied](InboundCommand command) -> QCoro::Task<void> {
        *applied << command;
        co_return;
    });
    ASSERT_TRUE(spinUntil([&] {
        TestRuntime::drainEvents();
        return applied->size() == 1
            && !runTask(b1.controller->db()->inbox().inboxQuarantineCiphertext(pinId)).has_value();
    }));
    EXPECT_EQ(applied->front().text, pinMessage->text);
    EXPECT_EQ(applied->front().kind, InboundCommandKind::pinSync);
}

} // namespace
} // namespace quorvell::test
