#include "ui/animation_controller.h"
#include "ui/scoped_value.h"

#include <QWidget>

#include <gtest/gtest.h>

using namespace quorvell;

namespace {

struct Fixture : ::testing::Test {
    Fixture()
    {
        window.resize(100, 100);
        window.show();
    }
    void frames(int n)
    {
        for (int i = 0; i < n; ++i) {
            scheduler.advanceMs(FrameClock::kFrameIntervalMs);
        }
    }
    ManualScheduler scheduler;
    FrameClock clock{scheduler};
    QWidget window;
};

} // namespace

TEST_F(Fixture, ForwardAndReverseFrameByFrame)
{
    AnimationController c(clock, &window, 160, 80);
    std::vector<AnimationStatus> statuses;
    QObject::connect(&c, &AnimationController::statusChanged, [&](AnimationStatus s) { statuses.push_back(s); });
    c.forward();
    EXPECT_EQ(c.status(), AnimationStatus::forward);
    frames(1);
    EXPECT_NEAR(c.value(), 0.1, 1e-9);
    frames(4);
    EXPECT_NEAR(c.value(), 0.5, 1e-9);
    frames(5);
    EXPECT_EQ(c.value(), 1.0);
    EXPECT_EQ(c.status(), AnimationStatus::completed);
    EXPECT_FALSE(clock.isRunning()); // no frames without a running ticker

    c.reverse(); // the reverse duration: 80 ms for the whole way
    frames(1);
    EXPECT_NEAR(c.value(), 0.8, 1e-9);
    c.forward(); // turning round midway takes the remaining part of 160 ms
    frames(1);
    EXPECT_NEAR(c.value(), 0.9, 1e-9);
    frames(1);
    EXPECT_EQ(c.value(), 1.0);
    EXPECT_EQ(statuses,
        (std::vector<AnimationStatus>{AnimationStatus::forward, AnimationStatus::completed, AnimationStatus::reverse,
            AnimationStatus::forward, AnimationStatus::completed}));
}

TEST_F(Fixture, CurvesRepeatSpringsAndZeroDuration)
{
    AnimationController c(clock, &window, 160);
    c.animateTo(1.0, 160, curves::easeOut());
    frames(5);
    EXPECT_NEAR(c.value(), curves::easeOut()(0.5), 1e-9);
    frames(5);

    c.setValue(0);
    c.repeat(true);
    frames(15); // 240 ms: half-way back on the second run
    EXPECT_NEAR(c.value(), 0.5, 1e-9);
    EXPECT_TRUE(c.isAnimating());
    c.stop();
    EXPECT_FALSE(c.isAnimating());

    // Reduced motion: a zero duration lands at once, inside the call.
    AnimationController instant(clock, &window, 0);
    instant.forward();
    EXPECT_EQ(instant.value(), 1.0);
    EXPECT_EQ(instant.status(), AnimationStatus::completed);

    // A free spring overshoots its end, then rests exactly on it.
    AnimationController spring(clock, &window, 0);
    spring.setBounds(-AnimationController::kUnbounded, AnimationController::kUnbounded);
    spring.animateWith(SpringSimulation({1, 180, 12}, 0, 1, 0));
    double peak = 0;
    for (int i = 0; i < 300 && spring.isAnimating(); ++i) {
        frames(1);
        peak = std::max(peak, spring.value());
    }
    EXPECT_GT(peak, 1.0);
    EXPECT_FALSE(spring.isAnimating());
    EXPECT_EQ(spring.value(), 1.0);
    EXPECT_EQ(spring.status(), AnimationStatus::completed);
}

// A ticker under a hidden or covered subtree is muted: it gets no frames and
// does not keep the clock running, and picks up where time has got to.
TEST_F(Fixture, TickerMutedWhileHiddenOrCovered)
{
    auto* page = new QWidget(&window);
    auto* leaf = new QWidget(page);
    page->show();
    int ticks = 0;
    Ticker ticker(clock, leaf, [&](int64_t) { ++ticks; });
    ticker.start();
    frames(2);
    EXPECT_EQ(ticks, 2);

    page->hide();
    EXPECT_TRUE(ticker.isMuted());
    EXPECT_FALSE(clock.isRunning());
    frames(3);
    EXPECT_EQ(ticks, 2);
    page->show();
    frames(1);
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(ticker.elapsedMs(), 6 * FrameClock::kFrameIntervalMs);

    // Covered: a scope above turns tickers off.
    scope::provide(page, kTickerMode, false);
    EXPECT_FALSE(clock.isRunning());
    frames(2);
    EXPECT_EQ(ticks, 3);
    scope::provide(page, kTickerMode, true);
    frames(1);
    EXPECT_EQ(ticks, 4);
}
