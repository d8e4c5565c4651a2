// The now-playing island: its texts and rules, its controls and popovers.

#include "design/design_fixture.h"
#include "shell/now_playing.h"
#include "support/golden_image.h"

#include <QPainter>

using namespace quorvell;
using namespace now_playing;

TEST(NowPlayingRules, TimesSpeedsProgressAndVolume)
{
    struct Mmss {
        int64_t us;
        const char* text;
    } times[]
        = {{0, "0:00"}, {65'000'000, "1:05"}, {3'725'000'000, "1:02:05"}, {-5'000'000, "0:00"}, {59'999'999, "0:59"}};
    for (const auto& t : times) {
        EXPECT_EQ(mmss(t.us), QString::fromLatin1(t.text)) << t.us;
    }
    struct Speed {
        double speed;
        QString label;
    } speeds[] = {{0.5, QStringLiteral("0.5×")}, {1.0, QStringLiteral("1×")}, {2.0, QStringLiteral("2×")},
        {1.25, QStringLiteral("1.25×")}};
    for (const auto& s : speeds) {
        EXPECT_EQ(desktopSpeedLabel(s.speed), s.label) << s.speed;
    }
    DesktopNowPlaying p;
    p.positionUs = 200'000'000;
    p.durationUs = 180'000'000;
    EXPECT_EQ(timeText(p), QStringLiteral("3:00 / 3:00")) << "past the end shows the end";
    EXPECT_EQ(progress(p), 1.0);
    p.durationUs = 0;
    EXPECT_EQ(timeText(p), QStringLiteral("3:20"));
    EXPECT_EQ(progress(p), 0.0);
    EXPECT_EQ(volumeAfterWheel(0.02, 120), 0.0);
    EXPECT_EQ(volumeAfterWheel(0.98, -120), 1.0);
    EXPECT_EQ(volumeAfterWheel(0.5, 0), std::nullopt);
    EXPECT_EQ(volumeAtY(12), 1.0);
    EXPECT_EQ(volumeAtY(108), 0.0);
    EXPECT_EQ(volumeAtY(60), 0.5);
}

namespace {

DesktopNowPlaying track(int entries, int index)
{
    DesktopNowPlaying p;
    p.title = QStringLiteral("Morning standup");
    p.subtitle = QStringLiteral("Voice message");
    p.sourceId = QStringLiteral("conv-1");
    p.playing = true;
    p.positionUs = 42'000'000;
    p.durationUs = 95'000'000;
    for (int i = 0; i < entries; ++i) {
        p.entries << DesktopNowPlayingEntry{
            QStringLiteral("Track %1").arg(i + 1), i == 1 ? QStringLiteral("Ana Ruiz") : QString()};
    }
    p.index = index;
    p.speed = 1.5;
    return p;
}

} // namespace

using NowPlayingTest = test::DesignFixture;

TEST_F(NowPlayingTest, ControlsFollowTheQueueAndTheWidth)
{
    window.resize(600, 300);
    Observable<double> volume(0.7);
    QList<int64_t> seeks;
    auto* island
        = new DesktopNowPlayingIsland(track(1, 0), &volume, {.onSeek = [&](int64_t us) { seeks << us; }}, &window);
    island->setGeometry(20, 20, 440, 34);
    island->show();
    drain();
    EXPECT_TRUE(island->shown());
    EXPECT_FALSE(island->previousButton()->isVisible()) << "one entry: no previous or next";
    island->setNowPlaying(track(3, 0));
    EXPECT_TRUE(island->previousButton()->isVisible());
    EXPECT_EQ(island->previousButton()->focusPolicy(), Qt::NoFocus) << "shown but disabled at the first entry";
    EXPECT_NE(island->nextButton()->focusPolicy(), Qt::NoFocus);

    // Seeking maps the pointer along the strip to a position.
    click(QPointF(island->seekStrip()->mapTo(&window, QPoint(220, 3))));
    ASSERT_EQ(seeks.size(), 1);
    EXPECT_EQ(seeks[0], std::llround(95'000.0 * 220 / 440) * 1000);
    auto unknown = track(3, 0);
    unknown.durationUs = 0;
    island->setNowPlaying(unknown);
    click(QPointF(island->seekStrip()->mapTo(&window, QPoint(100, 3))));
    EXPECT_EQ(seeks.size(), 1) << "no length, no seeking";

    island->resize(219, 34);
    drain();
    EXPECT_FALSE(island->shown()) << "too narrow: it vanishes";
    EXPECT_FALSE(island->playButton()->isVisible());
    delete island; // before the volume it listens to
}

// The player with each of its popovers, in both themes, as a 3 x 2 sheet.
TEST_F(NowPlayingTest, PlayerWithEachPopoverMatchesTheGolden)
{
    const QSize cell(500, 300);
    QImage sheet(cell.width() * 3, cell.height() * 2, QImage::Format_ARGB32);
    sheet.fill(Qt::black);
    Observable<double> volume(0.35);
    for (int row = 0; row < 2; ++row) {
        for (int col = 0; col < 3; ++col) {
            QWidget host;
            scope::provide(&host, kUiEnvironment, UiEnvironment{&scheduler, &clock, &motion, &images});
            DColors::carry(row == 0 ? DColorSet::builtinDark() : DColorSet::builtinLight(), &host);
            host.resize(cell);
            host.setAutoFillBackground(true);
            QPalette pal = host.palette();
            pal.setColor(QPalette::Window, qc(DColors::of(&host).titleBar));
            host.setPalette(pal);
            auto* island = new DesktopNowPlayingIsland(track(3, 1), &volume, {}, &host);
            island->setGeometry(30, 7, 440, 34);
            host.show();
            drain();
            if (col == 0) {
                island->toggleList();
            } else if (col == 1) {
                island->toggleSpeed();
            } else {
                island->toggleVolume();
            }
            settle();
            ASSERT_NE(island->openPopover(), nullptr);
            QPainter(&sheet).drawImage(QPoint(col * cell.width(), row * cell.height()), test::renderWidget(host));
            island->openPopover()->pop();
            settle();
        }
    }
    test::compareImageWithGolden(sheet, QStringLiteral(QUORVELL_TESTS_SOURCE_DIR "/shell/golden/now_playing.png"),
        QStringLiteral(QUORVELL_TEST_BINARY_DIR "/now_playing_actual.png"));
}
