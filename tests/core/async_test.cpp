#include "core/async.h"

#include "core/clock.h"
#include "core/diag_log.h"
#include "core/scheduler.h"
#include "support/coro_test.h"

#include <gtest/gtest.h>

using namespace quorvell;
using quorvell::test::runTask;
using quorvell::test::startTask;

namespace {
QCoro::Task<int> valueAfter(Scheduler& s, int64_t ms, int value, int* finished = nullptr)
{
    co_await s.sleep(ms);
    if (finished != nullptr) {
        *finished += 1;
    }
    co_return value;
}

QCoro::Task<int> failAfter(Scheduler& s, int64_t ms)
{
    co_await s.sleep(ms);
    throw std::runtime_error("boom");
}
} // namespace

TEST(SharedTask, AwaitedManyTimesRunsOnce)
{
    SystemScheduler s;
    int runs = 0;
    SharedTask<int> shared(valueAfter(s, 5, 42, &runs));
    auto sum = [](SharedTask<int> t) -> QCoro::Task<int> { co_return (co_await t) + (co_await t); };
    EXPECT_EQ(runTask(sum(shared)), 84);
    EXPECT_EQ(runTask([](SharedTask<int> t) -> QCoro::Task<int> { co_return co_await t; }(shared)), 42);
    EXPECT_EQ(runs, 1);
}

TEST(AwaitWithTimeout, TimesOutOnTheSchedulersTimeAndLeavesWorkRunning)
{
    ManualScheduler s(0);
    int finished = 0;
    SharedTask<int> slow(valueAfter(s, 150, 7, &finished));
    auto waited = startTask(awaitWithTimeout(s, slow, 10));
    s.advanceMs(9);
    EXPECT_FALSE(waited.done());
    s.advanceMs(1);
    ASSERT_TRUE(waited.done());
    EXPECT_EQ(waited.take(), std::nullopt);
    EXPECT_EQ(finished, 0);
    s.advanceMs(140);
    EXPECT_EQ(finished, 1);
    auto again = startTask(awaitWithTimeout(s, slow, 10));
    ASSERT_TRUE(again.done()) << "a finished task answers at once";
    EXPECT_EQ(again.take(), 7);
}

TEST(AwaitWithTimeout, WorkFinishedInTimeAnswersAndCancelsTheTimer)
{
    ManualScheduler s(0);
    auto value = startTask(awaitWithTimeout(s, valueAfter(s, 5, 3), 2000));
    auto failure = startTask(awaitWithTimeout(s, failAfter(s, 1), 2000));
    auto unit = startTask(awaitWithTimeout(
        s, [](Scheduler& sc) -> QCoro::Task<void> { co_await sc.sleep(4); }(s), 2000));
    s.advanceMs(5);
    ASSERT_TRUE(value.done() && failure.done() && unit.done());
    EXPECT_EQ(value.take(), 3);
    EXPECT_THROW(failure.take(), std::runtime_error);
    EXPECT_TRUE(unit.take());
    EXPECT_EQ(s.pendingCount(), 0u);
}

TEST(Detach, EscapingErrorIsLoggedNotThrown)
{
    ManualScheduler s(0);
    DiagLog log(s.clock());
    QStringList lines;
    log.setSink([&](const QString&, const QString& line) { lines << line; });
    detach(
        [](Scheduler& sc) -> QCoro::Task<void> {
            co_await sc.sleep(1);
            throw std::runtime_error("lost");
        }(s),
        &log, "unit");
    EXPECT_TRUE(lines.isEmpty());
    s.advanceMs(1);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains("event=async.detached_failed"));
    EXPECT_TRUE(lines.first().contains("what=unit"));
}
