#include "core/scheduler.h"

#include "support/coro_test.h"

#include <gtest/gtest.h>

using namespace quorvell;

TEST(ManualScheduler, FiresInTimeOrderAndHonoursCancel)
{
    ManualScheduler s(1000);
    std::vector<std::string> fired;
    s.singleShot(30, [&] { fired.push_back("b@" + std::to_string(s.nowMs())); });
    s.singleShot(10, [&] { fired.push_back("a@" + std::to_string(s.nowMs())); });
    const auto cancelled = s.singleShot(20, [&] { fired.push_back("x"); });
    const auto tick = s.periodic(25, [&] { fired.push_back("p@" + std::to_string(s.nowMs())); });
    s.cancel(cancelled);
    s.advanceMs(60);
    EXPECT_EQ(fired, (std::vector<std::string>{"a@1010", "p@1025", "b@1030", "p@1050"}));
    EXPECT_EQ(s.nowMs(), 1060);
    s.cancel(tick);
    s.advanceMs(100);
    EXPECT_EQ(fired.size(), 4u);
}

TEST(ManualScheduler, TimerScheduledFromCallbackRunsWithinSameAdvance)
{
    ManualScheduler s(0);
    int n = 0;
    s.singleShot(5, [&] { s.singleShot(5, [&] { ++n; }); });
    s.advanceMs(10);
    EXPECT_EQ(n, 1);
}

TEST(SystemScheduler, SleepResumesOnEventLoop)
{
    SystemScheduler s;
    const int64_t start = s.nowMs();
    quorvell::test::runTask(s.sleep(20));
    EXPECT_GE(s.nowMs() - start, 15);
}

TEST(ManualScheduler, ClockAndTimersMoveTogether)
{
    ManualScheduler s(1000);
    std::shared_ptr<Clock> shared = s.sharedClock();
    EXPECT_EQ(&s.clock(), shared.get());
    s.singleShot(40, [] {});
    EXPECT_EQ(s.nextDueMs(), std::optional<int64_t>(1040));
    s.advanceMs(100);
    EXPECT_EQ(shared->nowMs(), 1100);
    EXPECT_EQ(s.nextDueMs(), std::nullopt);
}

TEST(Scheduler, PostRunsOnALaterTurnEvenInVirtualTime)
{
    ManualScheduler s(0);
    int runs = 0;
    s.post([&] { ++runs; });
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(quorvell::test::spinUntil([&] { return runs == 1; }));
    EXPECT_EQ(s.nowMs(), 0);
}
