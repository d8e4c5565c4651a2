// The shared decoration clock, the fling hold and the decoration scope.

#include "core/clock.h"
#include "core/diag_log.h"
#include "motion/decoration_clock.h"

#include <QWidget>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace quorvell;

namespace {

struct DecorationClockTest : ::testing::Test {
    ManualScheduler scheduler;
    DecorationClock clock{scheduler};
    DecorationClockTest() { clock.period = DecorationClock::kDesktopPeriodMs; }
};

} // namespace

TEST_F(DecorationClockTest, OneTimerExactlyWhileSomebodySubscribes)
{
    int a = 0;
    int b = 0;
    clock.subscribe(&a, [&] { ++a; });
    clock.subscribe(&a, [&] { ++a; }); // the same view again: one entry
    clock.subscribe(&b, [&] { ++b; });
    EXPECT_TRUE(clock.isRunning());
    EXPECT_EQ(scheduler.pendingCount(), 1u);
    scheduler.advanceMs(99);
    EXPECT_EQ(a, 3);
    EXPECT_EQ(b, 3);

    clock.unsubscribe(&a);
    EXPECT_TRUE(clock.isRunning());
    clock.unsubscribe(&b);
    EXPECT_FALSE(clock.isRunning());
    EXPECT_EQ(scheduler.pendingCount(), 0u);
    clock.unsubscribe(&b); // nobody left: nothing happens
    scheduler.advanceMs(100);
    EXPECT_EQ(a, 3);

    DecorationClock off(scheduler);
    off.subscribe(&a, [&] { ++a; });
    EXPECT_FALSE(off.isRunning());
    EXPECT_EQ(off.subscriberCount(), 0u) << "without a period nobody is added";
}

TEST_F(DecorationClockTest, ChangesDuringATickAndAThrowingSubscriber)
{
    ManualClock wall;
    DiagLog log(wall);
    QStringList lines;
    log.setSink([&](const QString&, const QString& line) { lines << line; });
    DecorationClock logged(scheduler, &log);
    logged.period = 33;
    QStringList calls;
    int late = 0;
    logged.subscribe(&calls, [&] {
        calls << QStringLiteral("self-removing");
        logged.unsubscribe(&calls);
        logged.subscribe(&late, [&] { ++late; }); // first called on the next firing
    });
    int thrower = 0;
    logged.subscribe(&thrower, [&] {
        calls << QStringLiteral("thrower");
        throw std::runtime_error("broken frame");
    });
    int removed = 0;
    logged.subscribe(&removed, [&] { calls << QStringLiteral("removed"); });
    logged.subscribe(&wall, [&] {
        calls << QStringLiteral("after");
        logged.unsubscribe(&removed);
    });

    scheduler.advanceMs(33);
    EXPECT_EQ(calls, (QStringList{"self-removing", "thrower", "removed", "after"}))
        << "a failing subscriber stops none of the later ones";
    EXPECT_EQ(late, 0);
    calls.clear();
    scheduler.advanceMs(33);
    EXPECT_EQ(calls, (QStringList{"thrower", "after"}));
    EXPECT_EQ(late, 1);
    EXPECT_TRUE(logged.isRunning());
    EXPECT_TRUE(lines.join('\n').contains(QStringLiteral("subscriber_failed")));
}

TEST(CosmeticMotionGate, HoldsFor120MsAndAClockSetBackEndsTheHold)
{
    ManualClock wall(1'700'000'000'000);
    CosmeticMotionGate gate(wall);
    EXPECT_FALSE(gate.holdAnimations()) << "no hold at start";
    gate.noteBallisticScroll();
    struct Case {
        int64_t at;
        bool held;
    } cases[] = {{0, true}, {119, true}, {120, false}, {5000, false}};
    const int64_t stamp = wall.nowMs();
    for (const auto& c : cases) {
        wall.setMs(stamp + c.at);
        EXPECT_EQ(gate.holdAnimations(), c.held) << c.at;
    }
    wall.setMs(stamp);
    gate.noteBallisticScroll();
    wall.setMs(stamp - 60'000); // the system clock was set back a minute
    EXPECT_FALSE(gate.holdAnimations()) << "a stamp later than now holds nothing";
}

TEST(CosmeticAnimationScope, AbsentOrWithoutAFlagMeansAnimate)
{
    QWidget root;
    auto* child = new QWidget(&root);
    EXPECT_TRUE(cosmeticAnimationOf(child));
    scope::provide<std::optional<bool>>(&root, kCosmeticAnimation, std::nullopt);
    EXPECT_TRUE(cosmeticAnimationOf(child));
    scope::provide<std::optional<bool>>(&root, kCosmeticAnimation, false);
    EXPECT_FALSE(cosmeticAnimationOf(child));
}
