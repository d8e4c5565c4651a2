#include "core/async.h"

#include "core/clock.h"
#include "core/diag_log.h"
#include "support/coro_test.h"

#include <QTimer>

#include <qcoro/qcorotimer.h>

#include <gtest/gtest.h>

using namespace quorvell;
using quorvell::test::runTask;

namespace {
QCoro::Task<int> valueAfter(int ms, int value, int* finished = nullptr)
{
    QTimer t;
    t.setSingleShot(true);
    t.start(ms);
    co_await t;
    if (finished != nullptr) {
        *finished += 1;
    }
    co_return value;
}

QCoro::Task<int> failAfter(int ms)
{
    co_await valueAfter(ms, 0);
    throw std::runtime_error("boom");
}
} // namespace

TEST(SharedTask, AwaitedManyTimesRunsOnce)
{
    int runs = 0;
    SharedTask<int> shared(valueAfter(5, 42, &runs));
    auto sum = [](SharedTask<int> s) -> QCoro::Task<int> { co_return (co_await s) + (co_await s); };
    EXPECT_EQ(runTask(sum(shared)), 84);
    EXPECT_EQ(runTask([](SharedTask<int> s) -> QCoro::Task<int> { co_return co_await s; }(shared)), 42);
    EXPECT_EQ(runs, 1);
}

TEST(AwaitWithTimeout, TimeoutLeavesWorkRunning)
{
    int finished = 0;
    SharedTask<int> slow(valueAfter(150, 7, &finished));
    EXPECT_EQ(runTask(awaitWithTimeout(slow, 10)), std::nullopt);
    EXPECT_EQ(finished, 0);
    EXPECT_TRUE(quorvell::test::spinUntil([&] { return finished == 1; }));
    EXPECT_EQ(runTask(awaitWithTimeout(slow, 10)), 7) << "a finished task answers at once";
}

TEST(AwaitWithTimeout, ErrorsOfWorkFinishedInTimeAreRethrown)
{
    EXPECT_THROW(runTask(awaitWithTimeout(failAfter(1), 2000)), std::runtime_error);
    EXPECT_EQ(runTask(awaitWithTimeout(valueAfter(1, 3), 2000)), 3);
}

TEST(Detach, EscapingErrorIsLoggedNotThrown)
{
    ManualClock clock;
    DiagLog log(clock);
    QStringList lines;
    log.setSink([&](const QString&, const QString& line) { lines << line; });
    detach(
        []() -> QCoro::Task<void> {
            co_await valueAfter(1, 0);
            throw std::runtime_error("lost");
        }(),
        &log, "unit");
    ASSERT_TRUE(quorvell::test::spinUntil([&] { return !lines.isEmpty(); }));
    EXPECT_TRUE(lines.first().contains("event=async.detached_failed"));
    EXPECT_TRUE(lines.first().contains("what=unit"));
}
