// Sending from end to end against the fake key server and relay: Alice's
// computer writes to Bob's two devices and her own second device, the
// recipient-device cache and its rate-limit cooldown, the no-device queue
// across a restart with one delivery per peer, and the unverified-device
// gate on edits.

#include "messaging_test_support.h"

#include "messaging/command_text.h"
#include "messaging/content_commands.h"
#include "messaging/control_message.h"
#include "messaging/self_mirror_commands.h"
#include "storage/app_db_contacts.h"
#include "storage/app_db_outbox.h"
#include "storage/app_db_queues.h"
#include "storage/app_db_requests.h"
#include "storage/message_local_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace quorvell::test {
namespace {

using Peer = AppControllerTestPeer;

// The delivery service's steps as the controller's wiring drives them.
QCoro::Task<QStringList> listRecipients(AppController& c, const QString& peer, bool force = false)
{
    return Peer::delivery(c)._listRecipientDevicesForSend(peer, c.deviceId().value_or(QString()), force);
}
size_t parkedCount(AppController& c, const QString& peer)
{
    const auto& queue = Peer::delivery(c).noDeviceQueue();
    const auto it = queue.find(peer);
    return it == queue.end() ? 0 : it->second.size();
}
QCoro::Task<void> flushParked(
    AppController& c, const QString& peer, const QStringList& devices, std::optional<int64_t> nowMs = {})
{
    return Peer::delivery(c)._flushPendingNoDeviceEntries(nowMs.value_or(c.context().clock().nowMs()), peer, devices);
}
QCoro::Task<void> mirrorArchived(AppController& c, const QString& convoId, bool archived)
{
    return Peer::delivery(c)._mirrorConvoStateToOwnDevices(
        convoId, archived, std::nullopt, false, std::nullopt, std::nullopt, std::nullopt);
}
QCoro::Task<void> mirrorFolderDeleted(AppController& c, const QString& folderId)
{
    return Peer::delivery(c)._mirrorFolderToOwnDevices(folderId, {}, true, std::nullopt, QString(), 0);
}

const QString kSendAlice = QStringLiteral("prof-alice");
const QString kSendBob = QStringLiteral("prof-bob");
const QString kCarol = QStringLiteral("prof-carol");

class SendTest : public ::testing::Test {
protected:
    ~SendTest() override
    {
        for (auto* d : {&a1, &a2, &b1, &b2}) {
            d->stopController();
        }
    }

    // What the relay got from a device for another, in order.
    std::vector<FakeRelay::SentRecord> sentFrom(const QString& from, const QString& to) const
    {
        std::vector<FakeRelay::SentRecord> out;
        for (const auto& r : relay.sent()) {
            if (r.fromDeviceId == from.toStdString() && r.toDeviceId == to.toStdString()) {
                out.push_back(r);
            }
        }
        return out;
    }
    // Until the relay session is back after a jump of virtual time: its
    // reconnect waits for the back-off's delay, so virtual time moves in
    // small steps while the real loop lets the socket open.
    bool waitRelayOnline(AppController& c)
    {
        for (int round = 0; round < 40; ++round) {
            if (spinUntil(
                    [&] {
                        TestRuntime::drainEvents();
                        return c.relayOnline();
                    },
                    250)) {
                return true;
            }
            a1.rt.advanceMs(500);
        }
        return false;
    }
    // Until the relay has acknowledged every outbox row of the controller:
    // what it was asked to send has reached the relay by then.
    bool waitOutboxSent(AppController& c)
    {
        return spinUntil([&] {
            TestRuntime::drainEvents();
            return runTask(c.db()->outbox().outboxUnsentMsgIds()).isEmpty();
        });
    }
    bool waitSent(const QString& from, const QString& to, size_t count, int timeoutMs = 5000)
    {
        return spinUntil(
            [&] {
                TestRuntime::drainEvents();
                return sentFrom(from, to).size() >= count;
            },
            timeoutMs);
    }
    // What a device made of an envelope: a device with a controller receives
    // it through the relay and stores it under the relay's message id; a
    // device without one opens the wire itself.
    QString receivedText(TestDevice& d, const FakeRelay::SentRecord& sent)
    {
        if (!d.controller) {
            return firstText(d.open(wireOf(sent)));
        }
        const QString id = QString::fromStdString(sent.msgId);
        std::optional<DbRow> row;
        spinUntil([&] {
            TestRuntime::drainEvents();
            row = runTask(d.controller->db()->events().eventGet(id));
            return row.has_value();
        });
        return row ? runTask(d.controller->decryptPlainAsync(ChatEvent::fromRow(*row))) : QString();
    }
    QString eventState(TestDevice& d, const QString& eventId)
    {
        const auto row = runTask(d.controller->db()->events().eventGet(eventId));
        return row ? row->text(u"local_state") : QString();
    }

    FakeKeyServer keys;
    FakeRelay relay;
    TestDevice a1{QStringLiteral("dev-a1"), kSendAlice};
    TestDevice a2{QStringLiteral("dev-a2"), kSendAlice};
    TestDevice b1{QStringLiteral("dev-b1"), kSendBob};
    TestDevice b2{QStringLiteral("dev-b2"), kSendBob};
};

TEST_F(SendTest, HelloReachesEachOfBobsDevicesAndAlicesOtherDeviceAndTheReplyUsesTheSession)
{
    for (auto* d : {&a1, &a2, &b1, &b2}) {
        d->publish(keys, relay);
    }
    a2.openManager();
    b2.openManager();
    a1.startController(keys, relay);
    b1.startController(keys, relay);

    AppController::SendMessageOptions options;
    options.payloadEventId = QStringLiteral("p-1");
    runTask(a1.controller->sendMessage(kSendBob, QStringLiteral("hello"), options));

    // The timeline row is in flight at once; the relay's "sent_ok" makes it sent.
    const QString local = QStringLiteral("local:p-1");
    EXPECT_TRUE(MessageLocalState::isOutgoingInFlight(eventState(a1, local))) << eventState(a1, local).toStdString();
    EXPECT_TRUE(spinUntil([&] {
        TestRuntime::drainEvents();
        return eventState(a1, local) == u"sent";
    }));
    EXPECT_EQ(runTask(a1.controller->db()->outbox().outboxCountForEventRef(local)), 2);

    // One prekey wire per Bob device, each carrying the push meta without the text.
    ASSERT_TRUE(waitSent(a1.device, b1.device, 1));
    ASSERT_TRUE(waitSent(a1.device, b2.device, 1));
    for (TestDevice* bob : {&b1, &b2}) {
        const auto sent = sentFrom(a1.device, bob->device);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(kindOf(sent[0]), RatchetWireKindV3::prekey);
        EXPECT_EQ(sent[0].ttlSeconds, 604'800);
        ASSERT_TRUE(sent[0].transportMetaJson.has_value());
        const QString metaText = QString::fromStdString(*sent[0].transportMetaJson);
        EXPECT_FALSE(metaText.contains(QStringLiteral("hello")));
        const auto meta = parseChatTransportMeta(metaText);
        ASSERT_TRUE(meta.has_value());
        EXPECT_EQ(meta->messageKind, QStringLiteral("text"));
        EXPECT_EQ(meta->payloadEventId, QStringLiteral("p-1"));
        EXPECT_EQ(meta->senderProfileId, kSendAlice);
        EXPECT_FALSE(meta->isGroup);
        EXPECT_EQ(receivedText(*bob, sent[0]), QStringLiteral("hello"));
    }

    // Alice's second device gets the self-mirror of the sent text.
    ASSERT_TRUE(waitSent(a1.device, a2.device, 1));
    const auto mirror = sentFrom(a1.device, a2.device);
    ASSERT_EQ(mirror.size(), 1u);
    EXPECT_EQ(mirror[0].ttlSeconds, 604'800);
    const QString mirrorText = firstText(a2.open(wireOf(mirror[0])));
    const auto fields = parseSelfMirrorMessageCommand(mirrorText);
    ASSERT_TRUE(fields.has_value()) << mirrorText.toStdString();
    EXPECT_EQ(fields->value("text", ""), "hello");
    EXPECT_EQ(fields->value("convoId", ""), kSendBob.toStdString());
    EXPECT_EQ(fields->value("msgEventId", ""), "p-1");
    EXPECT_TRUE(fields->contains("replyToPayloadEventId"));

    // Bob answers from B1 over the session the handshake made.
    runTask(b1.controller->sendMessage(kSendAlice, QStringLiteral("hi Alice")));
    ASSERT_TRUE(waitSent(b1.device, a1.device, 1));
    const auto reply = sentFrom(b1.device, a1.device);
    EXPECT_EQ(kindOf(reply[0]), RatchetWireKindV3::session);
    EXPECT_EQ(receivedText(a1, reply[0]), QStringLiteral("hi Alice"));
    // A second message to the same device stays on the session too.
    runTask(a1.controller->sendMessage(kSendBob, QStringLiteral("how are you")));
    ASSERT_TRUE(waitSent(a1.device, b1.device, 2));
    EXPECT_EQ(kindOf(sentFrom(a1.device, b1.device)[1]), RatchetWireKindV3::session);
    EXPECT_TRUE(relay.refusals().empty());
}

TEST_F(SendTest, RefusalsNameTheirCauseAndFailTheRowOnlyOnceItExists)
{
    b1.publish(keys, relay);
    a1.publish(keys, relay);
    a1.startController(keys, relay);
    AppController& c = *a1.controller;

    // Blocked peers and device-only ids are refused before any row exists.
    runTask(c.db()->requests().blockedProfileSet(true, kCarol));
    EXPECT_THROW(
        {
            try {
                runTask(c.sendMessage(kCarol, QStringLiteral("x")));
            } catch (const SendStateError& e) {
                EXPECT_STREQ(e.what(), "Contact is blocked");
                throw;
            }
        },
        SendStateError);
    EXPECT_THROW(runTask(c.sendMessage(QStringLiteral("dev:unknown"), QStringLiteral("x"))), SendStateError);
    EXPECT_THROW(runTask(c.sendMessage(QStringLiteral("demo:chat"), QStringLiteral("x"))), SendStateError);

    // A profile the key server does not know: the row fails, the sentence
    // quotes the id as given.
    AppController::SendMessageOptions options;
    options.payloadEventId = QStringLiteral("p-nobody");
    try {
        runTask(c.sendMessage(QStringLiteral("prof-nobody"), QStringLiteral("anyone?"), options));
        ADD_FAILURE() << "sent to a profile that does not exist";
    } catch (const SendStateError& e) {
        EXPECT_EQ(QString::fromUtf8(e.what()),
            QStringLiteral("Recipient profile not found on server. Check Quorvell ID / ensure both use the same "
                           "server. (peer_profile_id=prof-nobody)"));
    }
    EXPECT_EQ(eventState(a1, QStringLiteral("local:p-nobody")), QStringLiteral("failed"));

    // A note to self is stored as sent and goes nowhere.
    options.payloadEventId = QStringLiteral("p-self");
    runTask(c.sendMessage(kSendAlice, QStringLiteral("note"), options));
    EXPECT_EQ(eventState(a1, QStringLiteral("local:p-self")), QStringLiteral("sent"));
    EXPECT_EQ(runTask(c.db()->outbox().outboxCountForEventRef(QStringLiteral("local:p-self"))), 0);
}

TEST_F(SendTest, RecipientDevicesComeFromTheCacheKeyServerCooldownAndStoreInVirtualTime)
{
    b1.publish(keys, relay);
    a1.publish(keys, relay);
    a1.startController(keys, relay);
    AppController& c = *a1.controller;
    const std::string bundlePath = "/v1/keys/bundle/" + kSendBob.toStdString();
    auto bundleFetches = [&] {
        size_t n = 0;
        for (const auto& r : keys.http().requests()) {
            n += r.path() == bundlePath ? 1 : 0;
        }
        return n;
    };

    EXPECT_EQ(runTask(listRecipients(c, kSendBob)), QStringList{b1.device});
    const size_t first = bundleFetches();
    EXPECT_GE(first, 1u);
    // Fresh for three minutes: no key-server request.
    a1.rt.advanceMs(179'000);
    EXPECT_EQ(runTask(listRecipients(c, kSendBob)), QStringList{b1.device});
    EXPECT_EQ(bundleFetches(), first);

    // Stale and rate-limited: the stale devices, and 25 s of quiet.
    a1.rt.advanceMs(2'000);
    keys.bundleFailureStatus = 429;
    // Three minutes of virtual time in one jump may have let the session go
    // stale: wait for it, as the lookup asks only a reachable relay.
    ASSERT_TRUE(waitRelayOnline(c));
    EXPECT_EQ(runTask(listRecipients(c, kSendBob)), QStringList{b1.device});
    const size_t limited = bundleFetches();
    EXPECT_EQ(limited, first + 1);
    EXPECT_EQ(Peer::delivery(c).deviceLookupCooldownUntilMs(kSendBob), a1.rt.nowMs() + 25'000);
    a1.rt.advanceMs(24'000);
    EXPECT_EQ(runTask(listRecipients(c, kSendBob, true)), QStringList{b1.device}); // forced: cooldown still holds
    EXPECT_EQ(bundleFetches(), limited);
    a1.rt.advanceMs(1'001);
    keys.bundleFailureStatus = 0;
    b2.publish(keys, relay);
    // Forced: moving virtual time may have let the relay session go stale,
    // and without the relay an unforced lookup keeps to the cache.
    EXPECT_EQ(runTask(listRecipients(c, kSendBob, true)), (QStringList{b1.device, b2.device}));
    EXPECT_EQ(bundleFetches(), limited + 1);
    EXPECT_EQ(Peer::delivery(c).deviceLookupCooldownUntilMs(kSendBob), 0);

    // Nobody cached or stored and the key server rate-limits: the direct
    // send is parked, not failed.
    keys.addProfile(kCarol.toStdString(), kProfileSecretB64);
    keys.bundleFailureStatus = 429;
    AppController::SendMessageOptions options;
    options.payloadEventId = QStringLiteral("p-limited");
    runTask(c.sendMessage(kCarol, QStringLiteral("later"), options));
    EXPECT_EQ(parkedCount(c, kCarol), 1u);
    EXPECT_EQ(eventState(a1, QStringLiteral("local:p-limited")), QStringLiteral("pending"));
    EXPECT_THROW(runTask(listRecipients(c, kCarol)), RecipientDevicesUnavailable);
}

TEST_F(SendTest, AParkedMessageSurvivesARestartAndTheWatchdogDeliversItWhenDevicesAppear)
{
    a1.publish(keys, relay);
    keys.addProfile(kCarol.toStdString(), kProfileSecretB64); // exists, no device yet
    a1.startController(keys, relay);

    AppController::SendMessageOptions options;
    options.payloadEventId = QStringLiteral("p-wait");
    runTask(a1.controller->sendMessage(kCarol, QStringLiteral("when you are here"), options));
    const QString local = QStringLiteral("local:p-wait");
    EXPECT_EQ(parkedCount(*a1.controller, kCarol), 1u);
    EXPECT_EQ(runTask(a1.controller->db()->outbox().outboxCountForEventRef(local)), 0);
    EXPECT_EQ(eventState(a1, local), QStringLiteral("pending"));

    // Restart: the queue comes back from the store.
    a1.stopController();
    a1.startController(keys, relay);
    AppController& c = *a1.controller;
    ASSERT_EQ(parkedCount(c, kCarol), 1u);

    // Carol's device appears; the next watchdog tick with the key server
    // healthy delivers the parked message.
    TestDevice c1(QStringLiteral("dev-c1"), kCarol);
    c1.publish(keys, relay);
    c1.openManager();
    a1.rt.advanceMs(AppController::kWatchdogPeriodMs);
    ASSERT_TRUE(waitSent(a1.device, c1.device, 1, 10'000));
    EXPECT_EQ(firstText(c1.open(wireOf(sentFrom(a1.device, c1.device)[0]))), QStringLiteral("when you are here"));
    EXPECT_EQ(runTask(c.db()->outbox().outboxCountForEventRef(local)), 1);
    EXPECT_EQ(parkedCount(c, kCarol), 0u);
    EXPECT_TRUE(runTask(c.db()->queues().pendingNoDeviceSendListAll()).empty());
    EXPECT_TRUE(spinUntil([&] {
        TestRuntime::drainEvents();
        return eventState(a1, local) == u"sent";
    }));
}

TEST_F(SendTest, OverlappingDeliveriesSendAParkedEntryOnce)
{
    a1.publish(keys, relay);
    keys.addProfile(kCarol.toStdString(), kProfileSecretB64);
    a1.startController(keys, relay);
    AppController& c = *a1.controller;
    AppController::SendMessageOptions options;
    options.payloadEventId = QStringLiteral("p-once");
    runTask(c.sendMessage(kCarol, QStringLiteral("only once"), options));
    ASSERT_EQ(parkedCount(c, kCarol), 1u);

    // Two send-path deliveries and a retry pass run at the same time.
    TestDevice c1(QStringLiteral("dev-c1"), kCarol);
    c1.publish(keys, relay);
    auto first = startTask(flushParked(c, kCarol, {c1.device}));
    auto second = startTask(flushParked(c, kCarol, {c1.device}));
    auto retry = startTask(Peer::delivery(c)._retryPendingNoDeviceSend());
    first.await();
    second.await();
    retry.await();
    EXPECT_EQ(runTask(c.db()->outbox().outboxCountForEventRef(QStringLiteral("local:p-once"))), 1);
    EXPECT_EQ(parkedCount(c, kCarol), 0u);
    ASSERT_TRUE(waitSent(a1.device, c1.device, 1));
    // Every row the relay acknowledged has been recorded by it: a second
    // copy would be there by now.
    ASSERT_TRUE(waitOutboxSent(c));
    EXPECT_EQ(sentFrom(a1.device, c1.device).size(), 1u);
}

TEST_F(SendTest, ParkedEntriesOlderThanADayFailWhenDevicesAppear)
{
    a1.publish(keys, relay);
    keys.addProfile(kCarol.toStdString(), kProfileSecretB64);
    a1.startController(keys, relay);
    AppController& c = *a1.controller;
    AppController::SendMessageOptions options;
    options.payloadEventId = QStringLiteral("p-old");
    runTask(c.sendMessage(kCarol, QStringLiteral("too late"), options));
    const int64_t oldAt = a1.rt.nowMs();
    a1.rt.advanceMs(1);
    options.payloadEventId = QStringLiteral("p-edge");
    runTask(c.sendMessage(kCarol, QStringLiteral("just in time"), options));
    ASSERT_EQ(parkedCount(c, kCarol), 2u);

    // The delivery runs a day and a millisecond after the first entry (the
    // signing clock stays near the real one, which the fakes check).
    TestDevice c1(QStringLiteral("dev-c1"), kCarol);
    c1.publish(keys, relay);
    runTask(flushParked(c, kCarol, {c1.device}, oldAt + 86'400'001));
    EXPECT_EQ(eventState(a1, QStringLiteral("local:p-old")), QStringLiteral("failed"));
    EXPECT_EQ(runTask(c.db()->outbox().outboxCountForEventRef(QStringLiteral("local:p-old"))), 0);
    EXPECT_EQ(runTask(c.db()->outbox().outboxCountForEventRef(QStringLiteral("local:p-edge"))), 1);
    EXPECT_EQ(parkedCount(c, kCarol), 0u);
}

TEST_F(SendTest, ContentThatTravelsAsAControlMessagePassesTheUnverifiedGate)
{
    for (auto* d : {&a1, &b1, &b2}) {
        d->publish(keys, relay);
    }
    a1.startController(keys, relay);
    AppController& c = *a1.controller;
    ASSERT_EQ(runTask(listRecipients(c, kSendBob)), (QStringList{b1.device, b2.device}));
    // Bob was verified once (B1); B2 is neither verified nor approved.
    runTask(c.db()->contacts().contactDeviceMarkVerified(b1.device, kSendBob));
    const int64_t rowsBefore = static_cast<int64_t>(relay.sent().size());

    const QString edit
        = buildEditMessageCommand(kSendAlice, a1.rt.nowMs(), {}, QStringLiteral("p-1"), QStringLiteral("new"));
    try {
        runTask(c.sendControlMessage(edit, kSendBob));
        ADD_FAILURE() << "an edit went to an unverified device";
    } catch (const SendStateError& e) {
        EXPECT_EQ(QString::fromUtf8(e.what()),
            QStringLiteral("Contact is unverified (devices: dev-b2). Open chat → Verify."));
    }
    // A direct message is refused the same way and its row fails.
    AppController::SendMessageOptions options;
    options.payloadEventId = QStringLiteral("p-gated");
    EXPECT_THROW(runTask(c.sendMessage(kSendBob, QStringLiteral("secret"), options)), SendStateError);
    EXPECT_EQ(eventState(a1, QStringLiteral("local:p-gated")), QStringLiteral("failed"));

    // A command without content (typing) still goes to every device.
    runTask(c.sendControlMessage(QStringLiteral("__quorvell_typing_v1__:e30="), kSendBob));
    ASSERT_TRUE(waitOutboxSent(c));
    int typing = 0;
    for (const auto& r : relay.sent()) {
        typing += r.fromDeviceId == a1.device.toStdString() ? 1 : 0;
    }
    EXPECT_EQ(typing - rowsBefore, 2);

    // Approving B2 opens the gate for the edit.
    runTask(c.db()->contacts().contactDeviceMarkApproved(b2.device, kSendBob));
    runTask(c.sendControlMessage(edit, kSendBob));
    EXPECT_TRUE(waitSent(a1.device, b2.device, 2));
}

TEST_F(SendTest, ControlMessagesParkUnderTheirCompositeIdAndTellStrictCallersWhy)
{
    a1.publish(keys, relay);
    keys.addProfile(kCarol.toStdString(), kProfileSecretB64);
    a1.startController(keys, relay);
    AppController& c = *a1.controller;
    const std::string carolBundle = "/v1/keys/bundle/" + kCarol.toStdString();
    auto carolFetches = [&] {
        size_t n = 0;
        for (const auto& r : keys.http().requests()) {
            n += r.path() == carolBundle ? 1 : 0;
        }
        return n;
    };

    // Only this device and a blank as targets: no target and no lookup.
    const QString pin = QStringLiteral("__quorvell_pin_v1__:e30=");
    AppController::ControlMessageOptions options;
    options.targetDeviceIds = QStringList{a1.device, QString()};
    options.strict = true;
    try {
        runTask(c.sendControlMessage(pin, kCarol, options));
        ADD_FAILURE() << "a strict send without targets returned quietly";
    } catch (const SendStateError& e) {
        EXPECT_EQ(QString::fromUtf8(e.what()),
            QStringLiteral("sendControlMessage SKIPPED: no target devices for peer=") + kCarol);
    }
    options.strict = false;
    runTask(c.sendControlMessage(pin, kCarol, options)); // quiet
    options.queueIfNoDevices = true;
    options.eventIdRef = QStringLiteral("pin-1");
    runTask(c.sendControlMessage(pin, kCarol, options));
    EXPECT_EQ(carolFetches(), 0u);
    const auto parked = runTask(c.db()->queues().pendingNoDeviceSendListAll());
    ASSERT_EQ(parked.size(), 1u);
    EXPECT_EQ(parked[0].localEventId, QStringLiteral("pin-1:") + kCarol);

    // Delivered later: the rows name the composite id, and a hidden command
    // is not copied to own devices.
    a2.publish(keys, relay);
    TestDevice c1(QStringLiteral("dev-c1"), kCarol);
    c1.publish(keys, relay);
    c1.openManager();
    runTask(flushParked(c, kCarol, {c1.device}));
    const auto rows = runTask(c.db()->outbox().outboxListForEventRef(QStringLiteral("pin-1:") + kCarol));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].toDeviceId, c1.device);
    EXPECT_EQ(rows[0].correlationId.value_or(QString()), QStringLiteral("pin-1:") + kCarol);
    ASSERT_TRUE(waitSent(a1.device, c1.device, 1));
    EXPECT_EQ(firstText(c1.open(wireOf(sentFrom(a1.device, c1.device)[0]))), pin);
    ASSERT_TRUE(waitOutboxSent(c));
    EXPECT_TRUE(sentFrom(a1.device, a2.device).empty());
}

TEST_F(SendTest, TheRelayOnlyNarrowsTheDeviceListAndIsAskedOnceAMinute)
{
    for (auto* d : {&a1, &b1, &b2}) {
        d->publish(keys, relay);
    }
    // The relay's active-device route, signed by the asking device.
    auto body = std::make_shared<std::pair<std::mutex, std::string>>();
    auto asked = std::make_shared<std::atomic<int>>(0);
    const std::string canonical = "QUORVELL-RELAY-HTTP-ACTIVE-DEVICES-V1\ndevice_id=dev-a1\nprofile_id=prof-bob\n";
    FakeRelay* fake = &relay;
    relay.route("GET", "/v1/active_devices/dev-a1/prof-bob", [fake, body, asked, canonical](const auto& req) {
        const std::string why = fake->verifySigned(req, canonical);
        if (!why.empty()) {
            return fake->refusal(req, why);
        }
        ++*asked;
        std::lock_guard lock(body->first);
        return fake->answer(req, 200, FakeRelay::OJson::parse(body->second));
    });
    a1.startController(keys, relay);
    AppController& c = *a1.controller;

    struct Case {
        const char* answer;
        QStringList expected;
    };
    const QStringList both{b1.device, b2.device};
    const std::vector<Case> cases = {
        {R"({"device_ids":["dev-b1"],"filter_applied":true})", {b1.device}},
        {R"({"device_ids":["dev-x"],"filter_applied":true})", both}, // never empties the list
        {R"({"device_ids":["dev-b1"],"filter_applied":false})", both}, // filter not applied
        {R"({"device_ids":["dev-b2","dev-b1","dev-x"],"filter_applied":true})", both}, // never adds, keeps order
    };
    int expectedAsks = 0;
    for (const Case& k : cases) {
        {
            std::lock_guard lock(body->first);
            body->second = k.answer;
        }
        // The relay entry is a minute old: wait for the session that moving
        // time may have let go stale, then ask.
        a1.rt.advanceMs(61'000);
        ASSERT_TRUE(waitRelayOnline(c));
        EXPECT_EQ(runTask(listRecipients(c, kSendBob, true)), k.expected) << k.answer;
        EXPECT_EQ(asked->load(), ++expectedAsks) << k.answer;
        // Within the minute the relay is not asked again.
        a1.rt.advanceMs(1'000);
        EXPECT_EQ(runTask(listRecipients(c, kSendBob, true)), k.expected) << k.answer;
        EXPECT_EQ(asked->load(), expectedAsks) << k.answer;
    }
    EXPECT_TRUE(relay.refusals().empty());
}

TEST_F(SendTest, AFanOutThatReachesSomeDevicesIsASuccessAfterASecondPass)
{
    a1.publish(keys, relay);
    b1.publish(keys, relay);
    b1.openManager();
    b2.publish(keys, relay, 8, true); // nobody can start a session with B2
    a1.startController(keys, relay);
    AppController& c = *a1.controller;

    // A preview that is not the text's link is left out.
    AppController::SendMessageOptions options;
    options.payloadEventId = QStringLiteral("p-part");
    options.linkPreview = LinkPreviewV1{QStringLiteral("https://elsewhere.example/"), QStringLiteral("elsewhere"),
        QStringLiteral("Elsewhere"), QString(), std::nullopt};
    runTask(c.sendMessage(kSendBob, QStringLiteral("see https://quorvell.example/a"), options));

    const QString local = QStringLiteral("local:p-part");
    EXPECT_EQ(runTask(c.db()->outbox().outboxDeviceIdsForEvent(local)), QStringList{b1.device});
    EXPECT_NE(eventState(a1, local), QStringLiteral("failed"));
    EXPECT_EQ(a1.rt.countLog(QStringLiteral("fanout_skip")), 1);
    EXPECT_EQ(a1.rt.countLog(QStringLiteral("fanout_retry_skip")), 1); // listed again, still failing
    ASSERT_TRUE(waitSent(a1.device, b1.device, 1));
    const E2ePayloadV1 payload = b1.open(wireOf(sentFrom(a1.device, b1.device)[0]));
    ASSERT_EQ(payload.events.size(), 1u);
    const auto* msg = dynamic_cast<const MsgEventV1*>(payload.events.front().get());
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->text, QStringLiteral("see https://quorvell.example/a"));
    EXPECT_FALSE(msg->linkPreview.has_value());
    EXPECT_TRUE(payload.caps.isEmpty()); // direct messages announce no capabilities

    // Only B2 left: no row at all fails the message.
    keys.removeDevice(b1.device.toStdString());
    a1.rt.advanceMs(181'000); // the device cache is stale
    ASSERT_TRUE(waitRelayOnline(c));
    options.payloadEventId = QStringLiteral("p-none");
    options.linkPreview.reset();
    try {
        runTask(c.sendMessage(kSendBob, QStringLiteral("anyone?"), options));
        ADD_FAILURE() << "a fan-out without any row succeeded";
    } catch (const SendStateError& e) {
        EXPECT_EQ(QString::fromUtf8(e.what()),
            QStringLiteral("No deliverable target devices for recipient (all fanout attempts failed)."));
    }
    EXPECT_EQ(eventState(a1, QStringLiteral("local:p-none")), QStringLiteral("failed"));
}

TEST_F(SendTest, OwnDeviceMirrorsReachTheOtherDevicesWithTheirLifetimes)
{
    a1.publish(keys, relay);
    a1.startController(keys, relay);
    AppController& c = *a1.controller;

    // No other own device: nothing is sent and no "sent" event is written.
    runTask(mirrorArchived(c, kSendBob, true));
    EXPECT_EQ(runTask(Peer::delivery(c)._sendSelfMirrorControl(QStringLiteral("__quorvell_pin_v1__:e30="))), 0);
    EXPECT_EQ(a1.rt.countLog(QStringLiteral("convo_state_mirror_sent")), 0);

    a2.publish(keys, relay);
    a2.openManager();
    a1.rt.advanceMs(181'000); // the own device list is looked up again
    ASSERT_TRUE(waitRelayOnline(c));
    // A millisecond apart, so the relay takes the rows in this order.
    runTask(mirrorArchived(c, QStringLiteral(" prof-bob "), true));
    a1.rt.advanceMs(1);
    runTask(mirrorFolderDeleted(c, QStringLiteral("f-1")));
    a1.rt.advanceMs(1);
    const QString pin = QStringLiteral("__quorvell_pin_v1__:e30=");
    EXPECT_EQ(runTask(Peer::delivery(c)._sendSelfMirrorControl(pin)), 1);
    ASSERT_TRUE(waitSent(a1.device, a2.device, 3));
    EXPECT_EQ(a1.rt.countLog(QStringLiteral("convo_state_mirror_sent")), 1);
    EXPECT_EQ(a1.rt.countLog(QStringLiteral("folder_mirror_sent")), 1);

    const auto sent = sentFrom(a1.device, a2.device);
    const QString archive = firstText(a2.open(wireOf(sent[0])));
    const auto state = parseSelfMirrorConvoStateCommand(archive);
    ASSERT_TRUE(state.has_value()) << archive.toStdString();
    EXPECT_EQ(state->convoId, kSendBob);
    EXPECT_EQ(state->archived, true);
    EXPECT_EQ(state->muted, std::nullopt); // only the changed flag travels
    EXPECT_EQ(state->pinned, std::nullopt);
    EXPECT_EQ(sent[0].ttlSeconds, 604'800);
    const QString folder = firstText(a2.open(wireOf(sent[1])));
    const auto deleted = decodeCommandPayload(folder, commandprefix::kSelfMirrorFolder);
    ASSERT_TRUE(deleted.has_value());
    std::vector<std::string> keysSeen;
    for (const auto& [key, value] : deleted->items()) {
        keysSeen.push_back(key);
    }
    EXPECT_EQ(keysSeen, (std::vector<std::string>{"v", "folderId", "appliedAtMs", "deleted"}));
    EXPECT_EQ(sent[1].ttlSeconds, 604'800);
    EXPECT_EQ(firstText(a2.open(wireOf(sent[2]))), pin);
    EXPECT_EQ(sent[2].ttlSeconds, 3'600); // not a self-mirror command: the default lifetime
}

} // namespace
} // namespace quorvell::test
