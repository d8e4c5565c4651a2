// The block list through the real relay session: a block made here reaches
// the fake relay's list of the account (signed as the contract says), and
// blocks made on another device of the account are adopted here by the
// periodic reconcile.

#include "app/app_controller.h"
#include "app_controller_peer.h"
#include "loopback_controller_setup.h"

#include "security/device_keys.h"
#include "servers/loopback_server.h"
#include "support/coro_test.h"
#include "support/fakes/fake_relay.h"
#include "support/fakes/fake_relay_blocks.h"

#include <QDateTime>

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

const QString kBlocksProfile = QStringLiteral("prof-bob-00000003");
const QString kBlocksDevice = QStringLiteral("dev-bob-blocks-1");

class ContactsBlockListTest : public ::testing::Test {
protected:
    ContactsBlockListTest()
        : rt(QDateTime::currentMSecsSinceEpoch())
    {
        prepareLoopbackServers(rt, keys, relay, kBlocksDevice, kBlocksProfile);
        DeviceKeys deviceKeys = DeviceKeys::create(rt.ctx);
        const auto pair = runTask(deviceKeys.loadIdentityKeyPair(kBlocksDevice, kBlocksProfile));
        relay.addDevice(kBlocksDevice.toStdString(), pair.publicKey);
        blocks.addDevice(kBlocksDevice.toStdString(), kBlocksProfile.toStdString());
    }

    ~ContactsBlockListTest() override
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
        AppControllerTestPeer::setServers(*controller, QString::fromStdString(keys.baseUrl()),
            QString::fromStdString(relay.baseUrl()), QString::fromStdString(relay.wsUrl()));
        rt.drive(controller->init());
    }

    QStringList blockedHere() { return rt.drive(controller->contacts().listBlockedProfiles()); }

    TestRuntime rt;
    testsrv::LoopbackServer keys;
    FakeRelay relay;
    FakeRelayBlocks blocks{relay};
    std::unique_ptr<AppController> controller;
};

TEST_F(ContactsBlockListTest, BlocksReachTheRelayAndTheRelaysListIsAdopted)
{
    start();
    // The network phase makes the relay client after the start: the block
    // waits for the relay session rather than racing it.
    for (int i = 0; i < 200 && !controller->relayOnline(); ++i) {
        relay.clockOffsetMs = rt.nowMs() - QDateTime::currentMSecsSinceEpoch();
        rt.advanceMs(100);
        spinUntil([&] { return controller->relayOnline(); }, 50);
    }
    ASSERT_TRUE(controller->relayOnline());
    // The start moved virtual time on by its timers: the relay's clock keeps
    // up, as the signing time of the block is checked against it.
    relay.clockOffsetMs = rt.nowMs() - QDateTime::currentMSecsSinceEpoch();
    rt.drive(controller->setProfileBlocked(true, false, QStringLiteral("prof-carol-1")));
    EXPECT_EQ(blocks.blocked(kBlocksProfile.toStdString()), std::vector<std::string>({"prof-carol-1"}));
    EXPECT_TRUE(blocks.refusals().empty());
    EXPECT_EQ(blockedHere(), QStringList({QStringLiteral("prof-carol-1")}));

    // Another device of the account lifted that block and made another.
    blocks.setBlocked(kBlocksProfile.toStdString(), {"prof-dave-1"});
    rt.advanceMs(ContactsService::kBlockReconcileSpacingMs);
    bool adopted = false;
    for (int i = 0; i < 100 && !adopted; ++i) {
        // The relay's clock keeps up with the virtual one, as the signing
        // times are checked against it.
        relay.clockOffsetMs = rt.nowMs() - QDateTime::currentMSecsSinceEpoch();
        adopted = blockedHere() == QStringList({QStringLiteral("prof-dave-1")});
        if (!adopted) {
            spinUntil([] { return false; }, 20);
        }
    }
    EXPECT_TRUE(adopted);
    EXPECT_TRUE(blocks.refusals().empty());
}

} // namespace
} // namespace quorvell::test
