#include "support/test_runtime.h"

#include "core/change_hub.h"
#include "core/diag_log.h"
#include "security/serialized_secure_storage.h"
#include "storage/app_db_kv.h"

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

QCoro::Task<std::optional<QString>> kvAfterSet(AppDb& db, QString key, QString value)
{
    co_await db.kv().localKvSet(key, value);
    co_return co_await db.kv().localKvGet(key);
}

// Two devices in one test process: each runtime has its own store, log,
// scheduler and clock, change hub and keychain.
TEST(TestRuntime, TwoRuntimesShareNothing)
{
    TestRuntime a;
    TestRuntime b;

    auto dbA = a.openStore("pass-a");
    auto dbB = b.openStore("pass-b");
    EXPECT_NE(a.dbPath(), b.dbPath());
    EXPECT_EQ(runTask(kvAfterSet(*dbA, QStringLiteral("k"), QStringLiteral("a"))), QStringLiteral("a"));
    EXPECT_EQ(runTask(dbB->kv().localKvGet(QStringLiteral("k"))), std::nullopt);

    a.ctx.diag().event(QStringLiteral("test"), QStringLiteral("only_a"));
    EXPECT_EQ(a.countLog(QStringLiteral("only_a")), 1);
    EXPECT_EQ(b.countLog(QStringLiteral("only_a")), 0);

    bool firedB = false;
    b.ctx.scheduler().singleShot(1000, [&] { firedB = true; });
    a.advanceMs(5000);
    EXPECT_FALSE(firedB);
    EXPECT_EQ(a.ctx.clock().nowMs(), TestRuntime::kStartMs + 5000);
    EXPECT_EQ(b.ctx.clock().nowMs(), TestRuntime::kStartMs);

    int eventsB = 0;
    QObject::connect(&b.ctx.changes(), &ChangeHub::changed, &b.ctx.changes(), [&] { ++eventsB; });
    a.ctx.changes().add(QStringLiteral("x"));
    TestRuntime::drainEvents();
    EXPECT_EQ(eventsB, 0);

    runTask(SerializedSecureStorage(a.ctx).write(QStringLiteral("item"), QStringLiteral("secret-a")));
    EXPECT_EQ(a.keychain->value(QStringLiteral("item")), QStringLiteral("secret-a"));
    EXPECT_EQ(b.keychain->value(QStringLiteral("item")), std::nullopt);

    runTask(dbA->close());
    runTask(dbB->close());
}

// Moving virtual time moves every reader of it: the scheduler, the
// runtime's clock and the times the store stamps on its thread.
TEST(TestRuntime, OneClockForTimersAndTimestamps)
{
    TestRuntime rt;
    auto db = rt.openStore();
    rt.advanceMs(1234);
    const int64_t stamped = runTask(db->runInTransaction([](AppDb::Txn& txn) { return txn.nowMs(); }));
    EXPECT_EQ(stamped, TestRuntime::kStartMs + 1234);
    EXPECT_EQ(rt.ctx.clock().nowMs(), stamped);
    EXPECT_EQ(rt.ctx.scheduler().nowMs(), stamped);
    runTask(db->close());
}

TEST(TestRuntime, DriveJumpsToTimersAndWaitsForOtherThreads)
{
    TestRuntime rt;
    auto twoSleeps = [](Scheduler& s) -> QCoro::Task<int> {
        co_await s.sleep(1500);
        co_await s.sleep(250);
        co_return 7;
    };
    EXPECT_EQ(rt.drive(twoSleeps(rt.ctx.scheduler())), 7);
    EXPECT_EQ(rt.lastWaitMs, 1750);

    // Work on the store thread with no timer pending: real waiting only.
    auto db = rt.openStore();
    EXPECT_EQ(rt.drive(db->kv().localKvGet(QStringLiteral("none"))), std::nullopt);
    EXPECT_EQ(rt.lastWaitMs, 0);
    runTask(db->close());

    // A task that would need more virtual time than allowed.
    EXPECT_THROW(rt.drive(rt.ctx.scheduler().sleep(10'000), 5'000), TaskTimedOut);
    EXPECT_EQ(rt.lastWaitMs, 0);
    rt.advanceMs(10'000); // let it end
}

} // namespace
} // namespace quorvell::test
