#include "delivery/delivery_service.h"

#include "config/config_service.h"
#include "core/base64.h"
#include "core/json.h"
#include "delivery/delivery_host.h"
#include "models/e2e_payload_v1.h"
#include "models/payload_events_v1.h"
#include "ratchet/payload_padding.h"
#include "storage/app_db.h"
#include "storage/app_db_contacts.h"
#include "storage/app_db_delivery_records.h"
#include "storage/app_db_outbox.h"
#include "storage/app_db_queues.h"
#include "storage/app_db_receipts.h"
#include "support/sealing_delivery_host.h"
#include "support/test_runtime.h"
#include "transport/keys_client.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quorvell::test {
namespace {

using FakeDeliveryHost = SealingDeliveryHost;

class DeliveryServiceTest : public RuntimeTest {
protected:
    DeliveryServiceTest()
    {
        host.store = store.get();
        host.scheduler = &ctx.scheduler();
    }

    void knowDevice(const QString& profile, const QString& device)
    {
        drive(store->contacts().contactDeviceUpsert(
            ContactDeviceRecord{profile, device, QStringLiteral("ik-") + device, QString(), QString()}));
    }
    std::unique_ptr<AppDb> store = openStore();
    FakeDeliveryHost host;
    RolloutFlagsState flags;
    DeliveryService service{ctx, host, flags};
};

// ---- Control messages ----

// A control message goes to the named devices (never this one) as one
// outbox row each, then the outbox is kicked; a strict one with the store
// closed is refused with the interface's sentence.
TEST_F(DeliveryServiceTest, AControlMessageLeavesOnceForEachTargetDeviceAndAStrictOneNeedsTheStore)
{
    ControlMessageOptions options;
    options.eventIdRef = QStringLiteral("ev-1");
    options.targetDeviceIds = QStringList{QStringLiteral("dev-alice-1"), kOwnDevice, QStringLiteral("dev-alice-2")};
    runTask(service.sendControlMessage(QStringLiteral("__cmd__"), kAlice, options));
    QStringList devices;
    for (const OutboxRow& row : drive(store->outbox().outboxListForEventRef(QStringLiteral("ev-1")))) {
        devices << row.toDeviceId;
    }
    devices.sort();
    EXPECT_EQ(devices, QStringList({QStringLiteral("dev-alice-1"), QStringLiteral("dev-alice-2")}));
    EXPECT_EQ(host.kicks, 1);

    host.store = nullptr;
    options.strict = true;
    EXPECT_THROW(runTask(service.sendControlMessage(QStringLiteral("__cmd__"), kAlice, options)), SendStateError);
    options.strict = false;
    EXPECT_NO_THROW(runTask(service.sendControlMessage(QStringLiteral("__cmd__"), kAlice, options)));
}

// ---- Recipient devices ----

// The lookups run with runTask: the key server's answer comes back before
// the lookup's time-out, which drive() would reach first.

// A rate-limited lookup starts a cooldown during which the store answers;
// with nothing stored the send learns that no answer is possible.
TEST_F(DeliveryServiceTest, ARateLimitedLookupFallsBackToTheStoreDuringItsCooldown)
{
    host.keyServerError = QStringLiteral("keys fetch failed: 429 rate_limited");
    EXPECT_THROW(runTask(service._listRecipientDevicesForSend(kAlice, kOwnDevice)), RecipientDevicesUnavailable);
    EXPECT_EQ(service.deviceLookupCooldownUntilMs(kAlice), nowMs() + 25'000);
    const qsizetype asked = host.lookups.size();

    knowDevice(kAlice, QStringLiteral("dev-alice-1"));
    EXPECT_EQ(runTask(service._listRecipientDevicesForSend(kAlice, kOwnDevice)),
        QStringList({QStringLiteral("dev-alice-1")}));
    EXPECT_EQ(host.lookups.size(), asked); // the key server is not asked during the cooldown

    host.keyServerError.clear();
    host.peerDevices.insert(kAlice, {QStringLiteral("dev-alice-1"), QStringLiteral("dev-alice-2"), kOwnDevice});
    advanceMs(25'000);
    EXPECT_EQ(runTask(service._listRecipientDevicesForSend(kAlice, kOwnDevice, true)),
        QStringList({QStringLiteral("dev-alice-1"), QStringLiteral("dev-alice-2")}));
    EXPECT_EQ(service.deviceLookupCooldownUntilMs(kAlice), 0);
}

// The relay's active devices narrow the list, but never to nothing, and are
// asked for at most once a minute.
TEST_F(DeliveryServiceTest, TheRelaysActiveDevicesNarrowTheListButNeverEmptyIt)
{
    struct Case {
        const char* name;
        QStringList active;
        bool filterApplied;
        QStringList expected;
    };
    const QString d1 = QStringLiteral("dev-alice-1");
    const QString d2 = QStringLiteral("dev-alice-2");
    const std::vector<Case> cases = {
        {"narrowed", {d2}, true, {d2}},
        {"would be empty", {QStringLiteral("dev-other")}, true, {d1, d2}},
        {"filter not applied", {d2}, false, {d1, d2}},
    };
    host.peerDevices.insert(kAlice, {d1, d2});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeliveryService fresh(ctx, host, flags);
        RelayActiveDevicesSnapshot snap;
        snap.deviceIds = c.active;
        snap.filterApplied = c.filterApplied;
        host.activeDevices = snap;
        host.activeAsks = 0;
        EXPECT_EQ(runTask(fresh._listRecipientDevicesForSend(kAlice, kOwnDevice, true)), c.expected);
        EXPECT_EQ(runTask(fresh._listRecipientDevicesForSend(kAlice, kOwnDevice, true)), c.expected);
        EXPECT_EQ(host.activeAsks, 1);
    }
}

// ---- The no-device queue ----

QByteArray textPayload(const QString& eventId, const QString& text, int64_t atMs)
{
    auto msg = std::make_shared<MsgEventV1>();
    msg->eventId = eventId;
    msg->text = text;
    std::vector<E2eEventPtr> events;
    events.push_back(std::move(msg));
    return E2ePayloadV1(kOwnDevice, atMs, std::move(events)).encode();
}

class NoDeviceQueueTest : public DeliveryServiceTest {
protected:
    void park(const QString& eventId, const QString& peer, int64_t createdAtMs)
    {
        drive(service._queuePendingNoDeviceEntry(
            PendingNoDeviceEntry{
                eventId, textPayload(eventId, QStringLiteral("hi ") + eventId, createdAtMs), std::nullopt, createdAtMs},
            peer));
    }
    QStringList parked(const DeliveryService& s, const QString& peer)
    {
        QStringList ids;
        const auto it = s.noDeviceQueue().find(peer);
        if (it != s.noDeviceQueue().end()) {
            for (const auto& e : it->second) {
                ids << e.localEventId;
            }
        }
        return ids;
    }
    QStringList outboxDevices(const QString& eventId)
    {
        QStringList devices;
        for (const OutboxRow& row : drive(store->outbox().outboxListForEventRef(eventId))) {
            devices << row.toDeviceId;
        }
        devices.sort(); // rows of one moment come in no set order
        return devices;
    }
};

// Parked sends are kept in the store in creation order and come back after a
// restart; a send to this user's own profile is never parked, and one found
// in the store is purged.
TEST_F(NoDeviceQueueTest, ParkedSendsSurviveARestartInCreationOrderAndNoneForTheOwnProfile)
{
    const int64_t now = nowMs();
    park(QStringLiteral("e-2"), kAlice, now);
    park(QStringLiteral("e-1"), kAlice, now - 1'000);
    park(QStringLiteral("e-own"), kOwnProfile, now);
    EXPECT_EQ(parked(service, kAlice), QStringList({QStringLiteral("e-1"), QStringLiteral("e-2")}));
    EXPECT_TRUE(parked(service, kOwnProfile).isEmpty());
    drive(store->queues().pendingNoDeviceSendUpsert(now, QStringLiteral("e-own-old"),
        textPayload(QStringLiteral("e-own-old"), QStringLiteral("x"), now), kOwnProfile, std::nullopt));

    DeliveryService restarted(ctx, host, flags);
    drive(restarted._loadPendingNoDeviceSendFromDb());
    EXPECT_EQ(parked(restarted, kAlice), QStringList({QStringLiteral("e-1"), QStringLiteral("e-2")}));
    EXPECT_TRUE(parked(restarted, kOwnProfile).isEmpty());
    EXPECT_EQ(drive(store->queues().pendingNoDeviceSendListAll()).size(), 2u);
}

// Once devices are found, each parked send is sealed for every one of them
// except this device and the unverified ones, mirrored to the own devices,
// and leaves the queue; one parked for more than a day fails instead.
TEST_F(NoDeviceQueueTest, FoundDevicesTakeTheParkedSendsAndAnEntryOlderThanADayFails)
{
    const int64_t now = nowMs();
    park(QStringLiteral("e-old"), kAlice, now - 86'400'001);
    park(QStringLiteral("e-1"), kAlice, now);
    // Once a device of the contact was verified, the gate holds back the
    // devices neither verified nor approved.
    knowDevice(kAlice, QStringLiteral("dev-alice-1"));
    knowDevice(kAlice, QStringLiteral("dev-alice-2"));
    knowDevice(kAlice, QStringLiteral("dev-alice-3"));
    drive(store->contacts().contactDeviceMarkVerified(QStringLiteral("dev-alice-1"), kAlice));
    drive(store->contacts().contactDeviceMarkApproved(QStringLiteral("dev-alice-2"), kAlice));
    host.peerDevices.insert(kOwnProfile, {QStringLiteral("dev-bob-2")});

    runTask(service._flushPendingNoDeviceEntries(now, kAlice,
        {QStringLiteral(" dev-alice-1 "), kOwnDevice, QStringLiteral("dev-alice-2"), QStringLiteral("dev-alice-3")}));

    EXPECT_EQ(outboxDevices(QStringLiteral("e-1")),
        QStringList({QStringLiteral("dev-alice-1"), QStringLiteral("dev-alice-2")}));
    EXPECT_TRUE(outboxDevices(QStringLiteral("e-old")).isEmpty());
    EXPECT_TRUE(parked(service, kAlice).isEmpty());
    EXPECT_TRUE(drive(store->queues().pendingNoDeviceSendListAll()).empty());
    // The copy for this user's other device goes as a control message,
    // with its own outbox kick after the flush's.
    EXPECT_TRUE(spinUntil([&] { return host.kicks == 2; }));
    EXPECT_TRUE(host.sealCalls.contains(QStringLiteral("dev-bob-2")));
    EXPECT_EQ(host.changedConvos, QStringList({kAlice}));
}

// A peer whose lookup fails is asked again only after its back-off (20 s
// after the first failure, doubling with each); once devices are found the
// parked send leaves.
TEST_F(NoDeviceQueueTest, TheRetryPassAsksAgainOnlyAfterThePeersBackoff)
{
    park(QStringLiteral("e-1"), kAlice, nowMs());
    const auto retry = [&](int64_t afterMs) {
        advanceMs(afterMs);
        runTask(service._retryPendingNoDeviceSend()); // the key server answers before its time-out
        return host.lookups.count(kAlice); // a sent copy also looks up the own devices
    };

    EXPECT_EQ(retry(0), 1);
    EXPECT_EQ(retry(19'999), 1);
    EXPECT_EQ(retry(1), 2);
    host.peerDevices.insert(kAlice, {QStringLiteral("dev-alice-1")});
    EXPECT_EQ(retry(39'999), 2);
    EXPECT_EQ(retry(1), 3);
    EXPECT_TRUE(parked(service, kAlice).isEmpty());
    EXPECT_EQ(outboxDevices(QStringLiteral("e-1")), QStringList({QStringLiteral("dev-alice-1")}));
}

// ---- Sealing and the contact's devices ----

// Encryptions for one device wait for each other in call order (a fresh
// prekey's reset inside its turn), other devices' run alongside; the
// plaintext is padded only when the privacy flags allow it.
TEST_F(DeliveryServiceTest, EncryptionsForOneDeviceRunInCallOrderAndPadOnlyWhenAllowed)
{
    const QString d1 = QStringLiteral("dev-alice-1");
    const QString d2 = QStringLiteral("dev-alice-2");
    const QByteArray plain(R"({"t":"hello"})");
    host.sealDelayMs = 1'000;
    auto first = startTask(service._encryptToPeerSerialized(d1, kAlice, plain));
    auto fresh = startTask(service._encryptToPeerSerialized(d1, kAlice, plain, true));
    auto other = startTask(service._encryptToPeerSerialized(d2, kAlice, plain));
    drainEvents();
    EXPECT_EQ(host.sealCalls, QStringList({d1, d2}));
    advanceMs(1'000);
    drainEvents();
    EXPECT_TRUE(first.done());
    EXPECT_TRUE(other.done());
    EXPECT_FALSE(fresh.done());
    EXPECT_EQ(host.sealCalls, QStringList({d1, d2, QStringLiteral("reset:") + d1, d1}));
    advanceMs(1'000);
    drainEvents();
    ASSERT_TRUE(fresh.done());
    EXPECT_EQ(fresh.take(), plain);

    host.sealDelayMs = 0;
    flags.privacy.padSendShare = 100;
    const QByteArray padded = drive(service._encryptToPeerSerialized(d1, kAlice, plain));
    EXPECT_EQ(padded.size(), paddedPayloadLength(plain.size()));
    EXPECT_EQ(padded.trimmed(), plain);

    host.canSeal = false;
    EXPECT_THROW(drive(service._encryptToPeerSerialized(d1, kAlice, plain)), std::runtime_error);
}

// The gate holds back what the user's switch and the contact's marks say:
// nothing for a contact never verified (switch off); once verified, the
// devices neither verified nor approved; with the switch on, every device
// not verified.
TEST_F(DeliveryServiceTest, TheUnverifiedGateFollowsTheSwitchAndTheContactsMarks)
{
    const QString verified = QStringLiteral("dev-alice-v");
    const QString approved = QStringLiteral("dev-alice-a");
    const QString plain = QStringLiteral("dev-alice-p");
    knowDevice(kAlice, verified);
    knowDevice(kAlice, approved);
    knowDevice(kAlice, plain);
    drive(store->contacts().contactDeviceMarkApproved(approved, kAlice));
    const QStringList all{verified, approved, plain};
    const QString carol = QStringLiteral("prof-carol-000001");
    knowDevice(carol, QStringLiteral("dev-carol-1"));

    struct Case {
        const char* name;
        bool markVerified;
        bool blockUnverified;
        QString peer;
        QStringList devices;
        QStringList held;
    };
    const std::vector<Case> cases = {
        {"never verified, switch off", false, false, kAlice, all, {}},
        {"never verified, switch on", false, true, kAlice, all, {verified, approved, plain}},
        {"verified once, switch off", true, false, kAlice, all, {plain}},
        {"verified once, switch on", true, true, kAlice, all, {approved, plain}},
        {"unknown device, switch on", true, true, carol, {QStringLiteral("dev-carol-2")},
            {QStringLiteral("dev-carol-2")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.markVerified) {
            drive(store->contacts().contactDeviceMarkVerified(verified, kAlice));
        }
        host.blockUnverified = c.blockUnverified;
        EXPECT_EQ(drive(service._sendGateBlockingDevices(c.peer, c.devices)), c.held);
        QStringList allowed = c.devices;
        for (const QString& id : c.held) {
            allowed.removeAll(id);
        }
        EXPECT_EQ(drive(service._verifiedTargetsOnly(c.peer, c.devices)), allowed);
    }
}

// A refresh stores the listed devices (never this one), drops those no
// longer listed, takes over a rotated identity key,
// and fills the send cache; a profile the key server does not know has no
// devices left.
TEST_F(DeliveryServiceTest, ARefreshStoresTheListingAndTakesOverARotatedIdentityKey)
{
    const QString kept = QStringLiteral("dev-alice-1");
    const QString added = QStringLiteral("dev-alice-2");
    const QString gone = QStringLiteral("dev-alice-old");
    drive(store->contacts().contactDeviceUpsert(
        ContactDeviceRecord{kAlice, kept, QStringLiteral("ik-before"), QString(), QString()}));
    knowDevice(kAlice, gone);
    host.peerDevices.insert(kAlice, {kept, added, kOwnDevice});

    EXPECT_EQ(service.deviceRefreshOkAtMs(kAlice), 0);
    drive(service.refreshContactDevices(kAlice));
    EXPECT_EQ(service.deviceRefreshOkAtMs(kAlice), nowMs()) << "a successful refresh is stamped";
    const auto storedDevices = [&] {
        QStringList ids;
        for (const DbRow& row : drive(store->contacts().contactDevicesList(kAlice))) {
            ids << row.text(u"device_id");
        }
        ids.sort();
        return ids;
    };
    EXPECT_EQ(storedDevices(), QStringList({kept, added}));
    // The rotated key replaces the stored one (the store ends the device's
    // sessions and clears its marks).
    EXPECT_EQ(drive(store->contacts().contactDeviceIdentityKey(kept)), QStringLiteral("ik-") + kept);
    EXPECT_EQ(countLog(QStringLiteral("identity_rotated_accepted")), 1);
    QStringList cached = service.cachedRecipientDevices(kAlice);
    cached.sort();
    EXPECT_EQ(cached, QStringList({kept, added}));

    // A failed refresh leaves the last success's stamp.
    const int64_t firstOk = nowMs();
    advanceMs(1'000);
    host.keyServerError = QStringLiteral("keys fetch failed: 500 internal");
    EXPECT_ANY_THROW(drive(service.refreshContactDevices(kAlice)));
    EXPECT_EQ(service.deviceRefreshOkAtMs(kAlice), firstOk);

    host.keyServerError = QStringLiteral("keys fetch failed: 404 not_found");
    drive(service.refreshContactDevices(kAlice));
    EXPECT_TRUE(storedDevices().isEmpty());
    EXPECT_TRUE(service.cachedRecipientDevices(kAlice).isEmpty());
}

} // namespace
} // namespace quorvell::test
