#include "core/scheduler.h"
#include "deadline_runner.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <memory>

using namespace quorvell;

namespace {

// Runs a task in virtual time, 10 ms at a step; answers how long it took.
template <class T> std::pair<T, int64_t> drive(ManualScheduler& s, QCoro::Task<T> task, int64_t boundMs = 60'000)
{
    std::optional<T> out;
    auto wrap = [](QCoro::Task<T> t, std::optional<T>* o) -> QCoro::Task<void> { o->emplace(co_await std::move(t)); };
    const int64_t start = s.nowMs();
    wrap(std::move(task), &out).then([] {});
    while (!out && s.nowMs() - start < boundMs) {
        QCoreApplication::processEvents();
        if (!out) {
            s.advanceMs(10);
        }
    }
    EXPECT_TRUE(out.has_value()) << "did not finish in virtual time";
    return {std::move(*out), s.nowMs() - start};
}

// An operation that takes `ms` of virtual time; it notices cancellation
// within 100 ms unless told to ignore it.
std::function<QCoro::Task<std::optional<QString>>(DeadlineCancel)> slowText(
    ManualScheduler& s, int64_t ms, std::optional<QString> result, bool honoursCancel = true, int* ended = nullptr)
{
    return [&s, ms, result, honoursCancel, ended](DeadlineCancel cancel) -> QCoro::Task<std::optional<QString>> {
        for (int64_t waited = 0; waited < ms; waited += 100) {
            if (honoursCancel && cancel) {
                break;
            }
            co_await s.sleep(std::min<int64_t>(100, ms - waited));
        }
        if (ended != nullptr) {
            ++*ended;
        }
        co_return result;
    };
}

} // namespace

TEST(DeadlineRunner, ValueBeforeTheLimitReturnsAtOnce)
{
    ManualScheduler s;
    auto [r, took] = drive(s, withDeadline<std::optional<QString>>(s, 8.0, slowText(s, 1000, QStringLiteral("hi"))));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, QStringLiteral("hi"));
    EXPECT_EQ(took, 1000);
    EXPECT_EQ(s.pendingCount(), 0u); // the timer was cancelled
}

// Three states: text, finished without text, timed out.
TEST(DeadlineRunner, FinishedWithoutTextIsNotTimedOut)
{
    ManualScheduler s;
    auto [none, took1] = drive(s, withDeadline<std::optional<QString>>(s, 8.0, slowText(s, 500, std::nullopt)));
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    auto [late, took2]
        = drive(s, withDeadline<std::optional<QString>>(s, 8.0, slowText(s, 20'000, QStringLiteral("x"))));
    EXPECT_FALSE(late.has_value());
    EXPECT_GE(took2, 8000);
    EXPECT_LE(took2, 8100); // the operation stopped on cancellation
}

// The call ends only when the operation has ended: one that ignores its
// cancellation keeps the call open, and its late value is dropped.
TEST(DeadlineRunner, WaitsForAnOperationThatIgnoresCancellation)
{
    ManualScheduler s;
    int ended = 0;
    auto [r, took] = drive(
        s, withDeadline<std::optional<QString>>(s, 8.0, slowText(s, 12'000, QStringLiteral("late"), false, &ended)));
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(took, 12'000);
}

TEST(DeadlineRunner, ZeroLimitAndBadLimits)
{
    ManualScheduler s;
    // An operation that is done at once wins even a zero limit.
    auto immediate = [](DeadlineCancel) -> QCoro::Task<int> { co_return 7; };
    auto [r, took] = drive(s, withDeadline<int>(s, 0.0, immediate));
    EXPECT_EQ(r, 7);
    auto [slow, took2] = drive(s, withDeadline<std::optional<QString>>(s, 0.0, slowText(s, 1000, QStringLiteral("x"))));
    EXPECT_FALSE(slow.has_value());
    EXPECT_THROW(withDeadline<int>(s, -1.0, immediate), std::invalid_argument);
    EXPECT_THROW(withDeadline<int>(s, std::nan(""), immediate), std::invalid_argument);
    EXPECT_THROW(withDeadline<int>(s, 2e10, immediate), std::invalid_argument);
}
