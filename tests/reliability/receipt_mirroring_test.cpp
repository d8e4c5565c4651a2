#include "reliability_fixture.h"

#include "messaging/self_mirror_commands.h"

namespace quorvell::test {
namespace {

using ReceiptMirroringTest = ReliabilityTest;

// This user's other devices learn what a peer read: one self-mirror command
// with the refs once each, never to this device; nothing from the
// background fetch.
TEST_F(ReceiptMirroringTest, ReceiptsAreMirroredToTheOtherOwnDevicesOnly)
{
    const QString bob2 = QStringLiteral("dev-bob-2");
    sealer.peerDevices.insert(kOwnProfile, {kOwnDevice, bob2});
    host.background = true;
    runTask(reliability._mirrorReceiptsToOwnDevices(kAlice, {QStringLiteral("p-1")}, QStringLiteral("read")));
    EXPECT_TRUE(sealer.sealCalls.isEmpty());

    host.background = false;
    runTask(reliability._mirrorReceiptsToOwnDevices(kAlice,
        {QStringLiteral(" p-1 "), QStringLiteral("p-1"), QString(), QStringLiteral("p-2")}, QStringLiteral("read")));
    EXPECT_EQ(sealer.sealCalls, QStringList({bob2}));
    EXPECT_EQ(countLog(QStringLiteral("receipt_mirror_sent")), 1);
    EXPECT_EQ(countLog(QStringLiteral("count=2")), 1);
}

// A read receipt re-queued by the backstop is not re-queued again for
// 30 minutes.
TEST_F(ReceiptMirroringTest, AReconciledReceiptWaitsHalfAnHourBeforeItIsQueuedAgain)
{
    const QString key = QStringLiteral("dev-alice-1|p-1");
    EXPECT_TRUE(reliability._shouldReEmitReconciledReceipt(key, 1'000));
    EXPECT_FALSE(reliability._shouldReEmitReconciledReceipt(key, 1'000 + 1'799'999));
    EXPECT_TRUE(reliability._shouldReEmitReconciledReceipt(key, 1'000 + 1'800'000));
    EXPECT_TRUE(reliability._shouldReEmitReconciledReceipt(QStringLiteral("dev-alice-1|p-2"), 2'000));
}

} // namespace
} // namespace quorvell::test
