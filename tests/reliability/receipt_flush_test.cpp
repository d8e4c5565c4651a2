#include "reliability_fixture.h"

namespace quorvell::test {
namespace {

using ReceiptFlushTest = ReliabilityTest;

// Every receipt owed to a peer goes, in one payload, to each of the peer's
// devices; a receipt queued twice is carried once, and a run with nothing
// new seals nothing.
TEST_F(ReceiptFlushTest, QueuedReceiptsLeaveAsOnePayloadPerPeerDevice)
{
    const QString alice1 = QStringLiteral("dev-alice-1");
    const QString alice2 = QStringLiteral("dev-alice-2");
    knowDevice(kAlice, alice1);
    knowDevice(kAlice, alice2);
    queue(QStringLiteral("p-1"), alice1, QStringLiteral("delivered"));
    queue(QStringLiteral("p-2"), alice1, QStringLiteral("read"));
    queue(QStringLiteral("p-3"), alice2, QStringLiteral("delivered"));
    queue(QStringLiteral("p-1"), alice1, QStringLiteral("delivered")); // the same envelope again

    EXPECT_EQ(flush(), 6); // three receipts, two devices
    EXPECT_TRUE(pendingIds().isEmpty());
    const QStringList all
        = {QStringLiteral("delivered:p-1"), QStringLiteral("read:p-2"), QStringLiteral("delivered:p-3")};
    EXPECT_EQ(sealedFor(alice1), QList<QStringList>({all}));
    EXPECT_EQ(sealedFor(alice2), QList<QStringList>({all}));
    EXPECT_EQ(host.changes, 1);

    EXPECT_EQ(flush(), 0);
    EXPECT_EQ(sealer.sealCalls.size(), 2);
    EXPECT_EQ(host.changes, 1);
}

// A device that cannot be reached keeps its receipts queued and is tried
// again only after its backoff (5 s after the first failure), then reached.
TEST_F(ReceiptFlushTest, AReceiptThatCannotBeSealedStaysQueuedAndIsRetriedAfterTheBackoff)
{
    const QString ghostProfile = QStringLiteral("prof-ghost-000001");
    const QString ghost = QStringLiteral("dev-ghost");
    sealer.unreachable << ghost;
    queue(QStringLiteral("p-g"), ghost, QStringLiteral("read"), ghostProfile, ghostProfile);

    EXPECT_EQ(flush(), 0);
    EXPECT_EQ(pendingIds(), QStringList({QStringLiteral("p-g")}));
    EXPECT_EQ(countLog(QStringLiteral("queue_fail")), 1);

    sealer.unreachable.clear();
    advanceMs(4'000);
    EXPECT_EQ(flush(), 0); // still backed off: not even tried
    EXPECT_EQ(sealer.sealCalls.size(), 1);
    EXPECT_EQ(pendingIds(), QStringList({QStringLiteral("p-g")}));

    advanceMs(1'000);
    EXPECT_EQ(flush(), 1);
    EXPECT_TRUE(pendingIds().isEmpty());
    EXPECT_EQ(sealedFor(ghost), QList<QStringList>({{QStringLiteral("read:p-g")}}));
}

// Rows that can never be sent are dropped; a row whose peer is not known yet
// waits, for at most 7 days.
TEST_F(ReceiptFlushTest, TheFlushDropsReceiptsNoPeerCanTakeAndKeepsUnresolvedOnesForAWeek)
{
    const QString bob = kOwnProfile;
    const int64_t now = nowMs();
    constexpr int64_t kDay = 86'400'000;
    host.ownDevices << QStringLiteral("dev-bob-2");
    queue(QStringLiteral("p-demo"), QStringLiteral("dev-d"), QStringLiteral("read"), QStringLiteral("demo:chat"));
    queue(QStringLiteral("p-own"), QStringLiteral("dev-bob-2"), QStringLiteral("read"), bob, bob);
    queue(
        QStringLiteral("p-nack"), QStringLiteral("dev-bob-2"), QStringLiteral("nack_undecryptable"), bob, std::nullopt);
    queue(QStringLiteral("p-waits"), QStringLiteral("dev-unknown"), QStringLiteral("read"), std::nullopt,
        QStringLiteral("group:room-1"), now - 6 * kDay);
    queue(QStringLiteral("p-stale"), QStringLiteral("dev-unknown"), QStringLiteral("read"), std::nullopt,
        QStringLiteral("group:room-1"), now - 8 * kDay);

    EXPECT_EQ(flush(), 0);
    EXPECT_EQ(pendingIds(), QStringList({QStringLiteral("p-waits")}));
    EXPECT_EQ(countLog(QStringLiteral("own_only=3")), 1);
    EXPECT_EQ(countLog(QStringLiteral("nack_drop_no_sender")), 1);
    EXPECT_EQ(countLog(QStringLiteral("unresolved=1")), 1);
    EXPECT_TRUE(sealer.sealCalls.isEmpty());
}

// A flush asked for while one runs is not lost: it runs once more when the
// first ends and carries what was queued meanwhile.
TEST_F(ReceiptFlushTest, AFlushAskedForWhileOneRunsRunsOnceMoreAfterIt)
{
    const QString alice1 = QStringLiteral("dev-alice-1");
    knowDevice(kAlice, alice1);
    queue(QStringLiteral("p-1"), alice1, QStringLiteral("read"));
    sealer.sealDelayMs = 1'000;

    auto first = startTask(reliability._flushPendingReceiptsBestEffort());
    ASSERT_TRUE(spinUntil([&] { return sealer.sealCalls.size() == 1; })); // the first run waits in its seal
    // Queued on the real loop alone: driving virtual time here could end the
    // first run's seal before the second flush is asked for.
    const int64_t at = nowMs();
    runTask(store->receipts().pendingReceiptUpsert(
        kAlice, at, QStringLiteral("p-2"), alice1, kAlice, QStringLiteral("read"), at, false));
    EXPECT_EQ(drive(reliability._flushPendingReceiptsBestEffort()), 0); // merged

    advanceMs(1'000);
    ASSERT_TRUE(spinUntil([&] { return first.done(); }));
    EXPECT_EQ(first.take(), 1);
    ASSERT_TRUE(spinUntil([&] { return sealer.sealCalls.size() == 2; })); // the merged run
    advanceMs(1'000);
    ASSERT_TRUE(spinUntil([&] { return host.changes == 2; }));
    EXPECT_TRUE(pendingIds().isEmpty());
    EXPECT_EQ(sealedFor(alice1), QList<QStringList>({{QStringLiteral("read:p-1")}, {QStringLiteral("read:p-2")}}));
}

// In the background, and with the store closed under a run, nothing is sealed
// and nothing queued is lost.
TEST_F(ReceiptFlushTest, ABackgroundFlushOrAClosedStoreKeepsTheQueuedReceipts)
{
    const QString alice1 = QStringLiteral("dev-alice-1");
    knowDevice(kAlice, alice1);
    queue(QStringLiteral("p-1"), alice1, QStringLiteral("read"));

    host.background = true;
    EXPECT_EQ(flush(), 0);
    EXPECT_TRUE(sealer.sealCalls.isEmpty());

    host.background = false;
    sealer.sealDelayMs = 1'000;
    auto run = startTask(reliability._flushPendingReceiptsBestEffort());
    ASSERT_TRUE(spinUntil([&] { return sealer.sealCalls.size() == 1; }));
    host.store = nullptr; // closed while the seal runs
    sealer.store = nullptr;
    advanceMs(1'000);
    ASSERT_TRUE(spinUntil([&] { return run.done(); }));
    EXPECT_THROW(run.take(), std::runtime_error);
    EXPECT_EQ(pendingIds(), QStringList({QStringLiteral("p-1")}));
    EXPECT_TRUE(sealedFor(alice1).isEmpty());
}

// After an inbound message queued its receipt the flush runs, then the
// outbox is kicked unless the relay refuses this build.
TEST_F(ReceiptFlushTest, TheFlushAfterInboundKicksTheOutboxUnlessTheTransportIsBlocked)
{
    knowDevice(kAlice, QStringLiteral("dev-alice-1"));
    int runs = 0;
    for (const bool blocked : {false, true}) {
        SCOPED_TRACE(blocked);
        host.blocked = blocked;
        host.kicks = 0;
        queue(QStringLiteral("p-%1").arg(blocked), QStringLiteral("dev-alice-1"), QStringLiteral("delivered"));
        reliability._startReceiptFlushAfterInbound();
        // The kick follows the flush's change in the same turn.
        ASSERT_TRUE(spinUntil([&] { return host.changes == runs + 1; }));
        ++runs;
        EXPECT_TRUE(pendingIds().isEmpty());
        EXPECT_EQ(host.kicks, blocked ? 0 : 1);
    }
}

// Receipt intents are stored trimmed; one without an event or a device is
// left out.
TEST_F(ReceiptFlushTest, ReceiptIntentsAreStoredTrimmedAndBlankOnesLeftOut)
{
    std::vector<ReceiptIntent> intents = {
        {kAlice, QStringLiteral(" p-1 "), QStringLiteral(" dev-alice-1 "), kAlice, QStringLiteral("read")},
        {kAlice, QStringLiteral(" "), QStringLiteral("dev-alice-1"), kAlice, QStringLiteral("read")},
        {kAlice, QStringLiteral("p-2"), QString(), kAlice, QStringLiteral("read")},
    };
    drive(reliability._persistPendingReceiptIntents(std::move(intents), nowMs()));
    const auto rows = drive(store->receipts().pendingReceiptList(100));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].payloadEventId, QStringLiteral("p-1"));
    EXPECT_EQ(rows[0].peerDeviceId, QStringLiteral("dev-alice-1"));
}

// A receipt that fans out to several devices stays queued until every one
// of them has its copy: a device that fails is reached later, and the
// devices already served are not sent it again.
TEST_F(ReceiptFlushTest, AFannedOutReceiptStaysQueuedUntilEveryDeviceHasItsCopy)
{
    const QString alice1 = QStringLiteral("dev-alice-1");
    const QString alice2 = QStringLiteral("dev-alice-2");
    knowDevice(kAlice, alice1);
    knowDevice(kAlice, alice2);
    sealer.unreachable << alice2;
    queue(QStringLiteral("p-1"), alice1, QStringLiteral("read"));

    EXPECT_EQ(flush(), 1);
    EXPECT_EQ(pendingIds(), QStringList({QStringLiteral("p-1")}));
    EXPECT_EQ(sealedFor(alice1), QList<QStringList>({{QStringLiteral("read:p-1")}}));

    sealer.unreachable.clear();
    advanceMs(5'000);
    EXPECT_EQ(flush(), 1);
    EXPECT_TRUE(pendingIds().isEmpty());
    EXPECT_EQ(sealedFor(alice2), QList<QStringList>({{QStringLiteral("read:p-1")}}));
    EXPECT_EQ(sealedFor(alice1).size(), 1); // not sent twice

    // A status that rises after a partial send is a new receipt for all.
    sealer.unreachable << alice2;
    queue(QStringLiteral("p-2"), alice1, QStringLiteral("delivered"));
    EXPECT_EQ(flush(), 1);
    queue(QStringLiteral("p-2"), alice1, QStringLiteral("read"));
    sealer.unreachable.clear();
    advanceMs(10'000);
    EXPECT_EQ(flush(), 2);
    EXPECT_TRUE(pendingIds().isEmpty());
    EXPECT_EQ(sealedFor(alice1).last(), QStringList({QStringLiteral("read:p-2")}));
}

// Failed sends to one device back off 5, 10, 20 ... s up to 300 s.
TEST_F(ReceiptFlushTest, FailuresBackOffByDoublingUpToFiveMinutes)
{
    const QString ghost = QStringLiteral("dev-ghost");
    const QString ghostProfile = QStringLiteral("prof-ghost-000001");
    sealer.unreachable << ghost;
    queue(QStringLiteral("p-g"), ghost, QStringLiteral("read"), ghostProfile, ghostProfile);
    const std::vector<int64_t> gaps = {5'000, 10'000, 20'000, 40'000, 80'000, 160'000, 300'000, 300'000};
    for (size_t i = 0; i < gaps.size(); ++i) {
        SCOPED_TRACE(i);
        flush();
        const qsizetype tried = sealer.sealCalls.size();
        advanceMs(gaps[i] - 1);
        flush();
        EXPECT_EQ(sealer.sealCalls.size(), tried); // still backed off
        advanceMs(1);
    }
    EXPECT_EQ(reliability.receiptFlushDiagnostics().failureCount, static_cast<int64_t>(gaps.size()));
}

} // namespace
} // namespace quorvell::test
