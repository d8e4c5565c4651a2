// A burst of envelopes through the real relay session and the real store,
// with the power cut in the middle: the store's files go back to what their
// last syncs made durable (most of the burst's commits do not sync on their
// own). Every envelope the relay saw acknowledged must have its row on the
// disk, no stored row may be ahead of the session step that opened it, and
// once the relay is back every envelope of the burst is stored exactly once.

#include "app/app_controller.h"
#include "app_controller_peer.h"
#include "loopback_controller_setup.h"
#include "power_cut_vfs.h"

#include "core/base64.h"
#include "models/payload_events_v1.h"
#include "servers/loopback_server.h"
#include "sessions/session_test_support.h"
#include "storage/app_db_contacts.h"
#include "storage/app_db_events.h"
#include "storage/app_db_sessions.h"
#include "support/coro_test.h"
#include "support/fakes/fake_relay.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <set>

namespace quorvell::test {
namespace {

const QString kBurstAlice = QStringLiteral("prof-alice-0000003");
const QString kBurstBob = QStringLiteral("prof-bob-00000003");
const QString kBurstBobDevice = QStringLiteral("dev-bob-burst-1");

class BurstDurabilityTest : public ::testing::Test {
protected:
    BurstDurabilityTest()
        : rt(QDateTime::currentMSecsSinceEpoch())
        , alice(QStringLiteral("dev-alice-burst-1"), kBurstAlice, bundles)
        , bobStub(kBurstBobDevice, kBurstBob, bundles)
    {
        prepareLoopbackServers(rt, keys, relay, kBurstBobDevice, kBurstBob);
        DeviceKeys deviceKeys = DeviceKeys::create(rt.ctx);
        const auto pair = runTask(deviceKeys.loadIdentityKeyPair(kBurstBobDevice, kBurstBob));
        relay.addDevice(kBurstBobDevice.toStdString(), pair.publicKey);
        bundles.publish(
            kBurstBob, kBurstBobDevice, runTask(deviceKeys.createOrLoadAndAllocateOtk(4, kBurstBobDevice, kBurstBob)));
        alice.publish(4);
        alice.know(bobStub);
    }

    ~BurstDurabilityTest() override
    {
        stop();
        spinUntil([] { return false; }, 50);
    }

    void start()
    {
        controller = std::make_unique<AppController>(rt.ctx);
        trustLoopbackRelay(*controller, relay);
        AppControllerTestPeer::setServers(*controller, QString::fromStdString(keys.baseUrl()),
            QString::fromStdString(relay.baseUrl()), QString::fromStdString(relay.wsUrl()));
        rt.drive(controller->init());
        AppControllerTestPeer::installRatchetV3(*controller,
            std::make_unique<RatchetSessionManagerV3>(rt.ctx, controller->db()->sessions(),
                controller->ratchetSwitches(), DeviceKeys::create(rt.ctx),
                AppControllerTestPeer::decryptWorker(*controller), bundles));
        const Json& e = bundles.devices[kBurstAlice][alice.deviceId].entry;
        rt.drive(controller->db()->contacts().contactDeviceUpsert(
            {kBurstAlice, alice.deviceId, QString::fromStdString(e["identity_key_pub_b64"].get<std::string>()),
                QString::fromStdString(e["signed_prekey_pub_b64"].get<std::string>()),
                QString::fromStdString(e["signed_prekey_sig_b64"].get<std::string>())}));
        rt.drive(controller->db()->contacts().deviceProfileUpsert(alice.deviceId, kBurstAlice));
    }

    void stop()
    {
        if (controller) {
            rt.drive(controller->dispose());
            controller.reset();
        }
    }

    void enqueueFromAlice(const std::string& msgId, const QString& payloadId)
    {
        auto m = std::make_shared<MsgEventV1>();
        m->eventId = payloadId;
        m->text = QStringLiteral("text of ") + payloadId;
        const QByteArray wire = alice.sendTo(bobStub, E2ePayloadV1(alice.deviceId, alice.rt.nowMs(), {m}).encode());
        relay.enqueue(
            kBurstBobDevice.toStdString(), msgId, b64Encode(wire).toStdString(), alice.deviceId.toStdString());
    }

    std::set<std::string> ackedIds() const
    {
        std::set<std::string> out;
        for (const auto& a : relay.acks()) {
            out.insert(a.msgId);
        }
        return out;
    }

    bool waitForAcks(const std::function<bool(const std::set<std::string>&)>& enough)
    {
        return spinUntil(
            [&] {
                TestRuntime::drainEvents();
                return enough(ackedIds());
            },
            20000);
    }

    int64_t rowsWithPayload(const QString& payloadId)
    {
        return rt.drive(controller->db()->runInTransaction([payloadId](AppDb::Txn& txn) {
            return txn.db().queryInt("SELECT COUNT(*) FROM events WHERE payload_event_id = ?;", payloadId).value_or(0);
        }));
    }

    // First in, last out: every store file of the test is followed, and
    // none is still open when it goes.
    PowerCutVfs disk;
    TestRuntime rt;
    TestBundleSource bundles;
    Device alice;
    Device bobStub;
    testsrv::LoopbackServer keys;
    FakeRelay relay;
    std::unique_ptr<AppController> controller;
};

TEST_F(BurstDurabilityTest, APowerCutMidBurstKeepsEveryAcknowledgedRowAndRecoversEachEnvelopeOnce)
{
    start();
    // The session exists before the burst (its first envelope is a prekey
    // message: message number 0 of Alice's chain).
    enqueueFromAlice("burst-first", QStringLiteral("bp-first"));
    ASSERT_TRUE(waitForAcks([](const auto& acked) { return acked.count("burst-first") > 0; }));

    constexpr int kBurst = 24;
    const auto burstId = [](int i) { return "burst-" + std::to_string(i); };
    const auto payloadId = [](int i) { return QStringLiteral("bp-%1").arg(i); };
    for (int i = 0; i < kBurst; ++i) {
        enqueueFromAlice(burstId(i), payloadId(i));
    }
    ASSERT_TRUE(waitForAcks([&](const auto& acked) {
        int n = 0;
        for (int i = 0; i < kBurst; ++i) {
            n += acked.count(burstId(i)) > 0 ? 1 : 0;
        }
        return n >= kBurst / 3;
    }));

    // The power goes: the relay takes no acknowledgement after this, and the
    // disk keeps what was synced.
    relay.kill();
    const std::set<std::string> acked = ackedIds();
    const QString dbPath = QFileInfo(rt.dbPath()).absoluteFilePath();
    // Bob's files only: Alice's store stays as it is.
    std::map<QString, QByteArray> images;
    for (auto& [path, bytes] : disk.durableImages()) {
        if (QFileInfo(path).absoluteFilePath().startsWith(dbPath)) {
            images.emplace(QFileInfo(path).absoluteFilePath(), std::move(bytes));
        }
    }
    ASSERT_TRUE(images.count(dbPath) > 0);
    stop();
    QFile::remove(dbPath + QStringLiteral("-shm"));
    if (images.find(dbPath + QStringLiteral("-wal")) == images.end()) {
        QFile::remove(dbPath + QStringLiteral("-wal"));
    }
    PowerCutVfs::writeImages(images);

    // Back on, with the relay still away: what the disk kept.
    start();
    int newestStored = -1;
    for (int i = 0; i < kBurst; ++i) {
        const int64_t rows = rowsWithPayload(payloadId(i));
        EXPECT_LE(rows, 1) << burstId(i);
        if (acked.count(burstId(i)) > 0) {
            EXPECT_EQ(rows, 1) << burstId(i) << " was acknowledged but its row was not durable";
        }
        if (rows > 0) {
            newestStored = i;
        }
    }
    // Message number i + 1 of Alice's chain was opened for burst envelope i:
    // the stored session must have received at least that far.
    const auto session = rt.drive(controller->db()->sessions().sessionV3Get(alice.deviceId));
    ASSERT_TRUE(session.has_value());
    EXPECT_GE(session->state.nr, newestStored + 2) << "a row is durable ahead of its session step";

    // The relay comes back and delivers what it still holds.
    relay.restart();
    // The reconnect may wait out a back-off of several watchdog periods, so
    // virtual time moves on in steps until the relay holds nothing more.
    bool caughtUp = false;
    for (int tick = 0; tick < 40 && !caughtUp; ++tick) {
        rt.advanceMs(AppController::kWatchdogPeriodMs);
        caughtUp = spinUntil(
            [&] {
                TestRuntime::drainEvents();
                return relay.held(kBurstBobDevice.toStdString()).empty();
            },
            1500);
    }
    ASSERT_TRUE(caughtUp);
    for (int i = 0; i < kBurst; ++i) {
        EXPECT_EQ(rowsWithPayload(payloadId(i)), 1) << burstId(i);
    }
    EXPECT_EQ(rt.drive(controller->unreadCountForConvo(kBurstAlice)), kBurst + 1);
}

} // namespace
} // namespace quorvell::test
