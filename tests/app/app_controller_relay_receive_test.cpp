// Receiving through the real relay session: a controller of Bob's connected
// to the fake relay (signed greeting, deliveries and acknowledgements over
// the WebSocket) gets an envelope that Alice's session manager made; it is
// stored once, acknowledged, counted unread and reads back as its text.

#include "app/app_controller.h"
#include "app_controller_peer.h"
#include "loopback_controller_setup.h"

#include "core/base64.h"
#include "models/payload_events_v1.h"
#include "servers/loopback_server.h"
#include "sessions/session_test_support.h"
#include "storage/app_db_contacts.h"
#include "storage/app_db_events.h"
#include "storage/app_db_inbox.h"
#include "storage/app_db_sessions.h"
#include "support/coro_test.h"
#include "support/fakes/fake_relay.h"

#include <QDateTime>

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

using Peer = AppControllerTestPeer;

const QString kAliceProfile = QStringLiteral("prof-alice-0000002");
const QString kBobProfile = QStringLiteral("prof-bob-00000002");
const QString kBobDevice = QStringLiteral("dev-bob-relay-1");

class RelayReceiveTest : public ::testing::Test {
protected:
    RelayReceiveTest()
        : rt(QDateTime::currentMSecsSinceEpoch())
        , alice(QStringLiteral("dev-alice-relay-1"), kAliceProfile, bundles)
    {
        prepareLoopbackServers(rt, keys, relay, kBobDevice, kBobProfile);
        DeviceKeys deviceKeys = DeviceKeys::create(rt.ctx);
        const auto pair = runTask(deviceKeys.loadIdentityKeyPair(kBobDevice, kBobProfile));
        relay.addDevice(kBobDevice.toStdString(), pair.publicKey);
        bundles.publish(
            kBobProfile, kBobDevice, runTask(deviceKeys.createOrLoadAndAllocateOtk(4, kBobDevice, kBobProfile)));
        alice.publish(4);
    }

    ~RelayReceiveTest() override
    {
        if (controller) {
            rt.drive(controller->dispose());
            controller.reset();
        }
        spinUntil([] { return false; }, 50);
    }

    void start()
    {
        controller = std::make_unique<AppController>(rt.ctx);
        trustLoopbackRelay(*controller, relay);
        Peer::setServers(*controller, QString::fromStdString(keys.baseUrl()), QString::fromStdString(relay.baseUrl()),
            QString::fromStdString(relay.wsUrl()));
        rt.drive(controller->init());
        Peer::installRatchetV3(*controller,
            std::make_unique<RatchetSessionManagerV3>(rt.ctx, controller->db()->sessions(),
                controller->ratchetSwitches(), DeviceKeys::create(rt.ctx), Peer::decryptWorker(*controller), bundles));
        const Json& e = bundles.devices[kAliceProfile][alice.deviceId].entry;
        rt.drive(controller->db()->contacts().contactDeviceUpsert(
            {kAliceProfile, alice.deviceId, QString::fromStdString(e["identity_key_pub_b64"].get<std::string>()),
                QString::fromStdString(e["signed_prekey_pub_b64"].get<std::string>()),
                QString::fromStdString(e["signed_prekey_sig_b64"].get<std::string>())}));
        rt.drive(controller->db()->contacts().deviceProfileUpsert(alice.deviceId, kAliceProfile));
    }

    QByteArray aliceSays(const QString& payloadId, const QString& text)
    {
        auto m = std::make_shared<MsgEventV1>();
        m->eventId = payloadId;
        m->text = text;
        Device bob(kBobDevice, kBobProfile, bundles);
        alice.know(bob);
        return alice.sendTo(bob, E2ePayloadV1(alice.deviceId, alice.rt.nowMs(), {m}).encode());
    }

    bool acked(const std::string& msgId)
    {
        for (const auto& a : relay.acks()) {
            if (a.msgId == msgId) {
                return true;
            }
        }
        return false;
    }

    TestRuntime rt;
    TestBundleSource bundles;
    Device alice;
    testsrv::LoopbackServer keys;
    FakeRelay relay;
    std::unique_ptr<AppController> controller;
};

TEST_F(RelayReceiveTest, ADeliveredEnvelopeIsStoredAcknowledgedAndReadsBack)
{
    start();
    const QByteArray wire = aliceSays(QStringLiteral("p-hello"), QStringLiteral("hello"));
    relay.enqueue(kBobDevice.toStdString(), "relay-msg-1", b64Encode(wire).toStdString(), alice.deviceId.toStdString());
    ASSERT_TRUE(spinUntil(
        [&] {
            TestRuntime::drainEvents();
            return acked("relay-msg-1");
        },
        15000));

    const auto row = rt.drive(controller->db()->events().eventGet(QStringLiteral("relay-msg-1")));
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->text(u"convo_id"), kAliceProfile);
    EXPECT_FALSE(rt.drive(controller->db()->inbox().inboundJournalGet(QStringLiteral("relay-msg-1"))).has_value());
    EXPECT_EQ(rt.drive(controller->unreadCountForConvo(kAliceProfile)), 1);
    EXPECT_EQ(rt.drive(controller->decryptPlainAsync(ChatEvent::fromRow(*row))), QStringLiteral("hello"));
    const auto list = rt.drive(controller->listConversations());
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list.front().unreadCount, 1);
}

} // namespace
} // namespace quorvell::test
