// Paced tickers follow the ticker mode of wherever their view is.

#include "motion/paced_ticker.h"
#include "ui/ui_fixture.h"

using namespace quorvell;

using PacedTickerTest = test::UiFixture;

TEST_F(PacedTickerTest, MutedUnderAnOffScopeWhileTimeKeepsRunning)
{
    auto* covered = new QWidget(&window);
    auto* open = new QWidget(&window);
    auto* view = new QWidget(covered);
    covered->show();
    open->show();
    view->show();
    scope::provide(covered, kTickerMode, false);

    PacedTickerProvider provider(view);
    std::vector<int64_t> ticks;
    auto ticker = provider.createTicker([&](int64_t elapsed) { ticks.push_back(elapsed); });
    EXPECT_EQ(provider.lastTicker(), ticker.get());
    ticker->start();
    frames(3);
    EXPECT_TRUE(ticker->isMuted());
    EXPECT_TRUE(ticks.empty()) << "created under an off scope, muted from the start";

    scope::provide(covered, kTickerMode, true);
    frames(1);
    ASSERT_EQ(ticks.size(), 1u);
    EXPECT_EQ(ticks.back(), 4 * FrameClock::kFrameIntervalMs) << "elapsed counts the muted frames";

    // Moved elsewhere: the old place's mode no longer matters, the new one does.
    view->setParent(open);
    view->show();
    scope::provide(covered, kTickerMode, false);
    frames(1);
    EXPECT_EQ(ticks.size(), 2u);
    scope::provide(open, kTickerMode, false);
    frames(2);
    EXPECT_EQ(ticks.size(), 2u);
    scope::provide(open, kTickerMode, true);
    frames(1);
    EXPECT_EQ(ticks.size(), 3u);

    // A restart counts from zero again.
    ticker->stop();
    ticker->start();
    frames(1);
    EXPECT_EQ(ticks.back(), FrameClock::kFrameIntervalMs);
}
