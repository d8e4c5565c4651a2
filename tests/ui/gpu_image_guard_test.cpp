// Picture caches reset after the background; pictures outlive two frames.

#include "ui/gpu_image_guard.h"
#include "ui/ui_fixture.h"

using namespace quorvell;

using GpuImageGuardTest = test::UiFixture;

TEST_F(GpuImageGuardTest, ResetsRunOncePerReturnFromAwayAndNotAfterInactive)
{
    GpuImageGuard guard(&clock);
    QStringList runs;
    guard.registerReset([&] { runs << QStringLiteral("A"); });
    guard.registerReset([&] { runs << QStringLiteral("B"); });

    guard.onApplicationState(Qt::ApplicationInactive);
    guard.onApplicationState(Qt::ApplicationActive);
    EXPECT_TRUE(runs.isEmpty()) << "a system dialog in front is no trip away";

    guard.onApplicationState(Qt::ApplicationHidden);
    guard.onApplicationState(Qt::ApplicationSuspended);
    guard.onApplicationState(Qt::ApplicationInactive);
    EXPECT_TRUE(guard.away());
    guard.onApplicationState(Qt::ApplicationActive);
    EXPECT_EQ(runs, (QStringList{"A", "B"})) << "several away states, one reset, in order";

    guard.onApplicationState(Qt::ApplicationSuspended);
    guard.onApplicationState(Qt::ApplicationActive);
    EXPECT_EQ(runs, (QStringList{"A", "B", "A", "B"}));
}

TEST_F(GpuImageGuardTest, APictureLivesThroughTheNextTwoFrameEnds)
{
    GpuImageGuard guard(&clock);
    guard.disposeAfterFrames(nullptr);
    EXPECT_FALSE(clock.isRunning()) << "nothing to release asks for no frame";

    auto picture = std::make_shared<QImage>(8, 8, QImage::Format_ARGB32);
    std::weak_ptr<QImage> watch = picture;
    guard.disposeAfterFrames(std::move(picture));
    EXPECT_TRUE(clock.isRunning()) << "the guard asks for the frames itself";
    frames(1);
    EXPECT_FALSE(watch.expired());
    frames(1);
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(guard.pendingCount(), 0u);
    frames(1);
    EXPECT_FALSE(clock.isRunning()) << "and stops asking once nothing waits";

    GpuImageGuard noFrames(nullptr);
    auto other = std::make_shared<int>(1);
    std::weak_ptr<int> otherWatch = other;
    noFrames.disposeAfterFrames(std::move(other));
    EXPECT_TRUE(otherWatch.expired()) << "without frames it is released at once";
}
