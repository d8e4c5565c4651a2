// The navigation islands: badges, widths, the pill and the golden.

#include "design/design_fixture.h"
#include "shell/nav_islands.h"
#include "support/golden_image.h"

#include <QPainter>

using namespace quorvell;

TEST(NavIslandsRules, BadgesAndWidths)
{
    struct Badge {
        int count;
        const char* text;
    } badges[] = {{0, ""}, {1, "1"}, {99, "99"}, {100, "99+"}, {12345, "99+"}};
    for (const auto& b : badges) {
        EXPECT_EQ(nav_islands::badgeText(b.count), QString::fromLatin1(b.text)) << b.count;
    }
    struct Width {
        double offered, row, utility;
    } widths[] = {{200, 232, 112}, {232, 232, 112}, {322, 322, 117.8}, {500, 500, 128}};
    for (const auto& w : widths) {
        EXPECT_EQ(nav_islands::rowWidth(w.offered), w.row) << w.offered;
        EXPECT_NEAR(nav_islands::utilityWidth(w.offered), w.utility, 1e-9) << w.offered;
    }
}

using NavIslandsTest = test::DesignFixture;

TEST_F(NavIslandsTest, TabsSelectGearSpinsAndThePillFadesOutsideChatsAndRooms)
{
    QList<DesktopSection> chosen;
    int settings = 0;
    NavIslandsData data;
    data.nickname = QStringLiteral("Mira");
    auto* islands = new DesktopNavIslands(DesktopSection::chats, data, false,
        {[&](DesktopSection s) { chosen << s; }, nullptr, [&] { ++settings; }}, &window);
    islands->setGeometry(10, 10, 300 + 2 * DesktopNavIslands::kMargin, 62 + 2 * DesktopNavIslands::kMargin);
    islands->show();
    drain();
    clickOn(islands->tab(1));
    clickOn(islands->tab(0)); // already selected: still reported
    EXPECT_EQ(chosen, (QList<DesktopSection>{DesktopSection::rooms, DesktopSection::chats}));
    clickOn(islands->settingsButton());
    clickOn(islands->settingsButton());
    EXPECT_EQ(settings, 2);
    EXPECT_EQ(islands->settingsButton()->spins(), 2);

    islands->setSection(DesktopSection::rooms);
    settle();
    EXPECT_TRUE(islands->tab(1)->selected());
    EXPECT_EQ(islands->pillRect().left(), islands->pillRect().width());
    islands->setSection(DesktopSection::calls);
    settle();
    EXPECT_EQ(islands->pillOpacity(), 0);
    EXPECT_EQ(islands->pillRect().left(), 0) << "rests at the first slot";
    EXPECT_FALSE(islands->tab(0)->selected() || islands->tab(1)->selected());
}

TEST_F(NavIslandsTest, WideAndCompactInBothThemesMatchTheGolden)
{
    window.resize(720, 280);
    for (int half = 0; half < 2; ++half) {
        auto* panel = new QWidget(&window);
        panel->setGeometry(half * 360, 0, 360, 280);
        panel->setAutoFillBackground(true);
        DColors::carry(half == 0 ? DColorSet::builtinDark() : DColorSet::builtinLight(), panel);
        QPalette pal = panel->palette();
        pal.setColor(QPalette::Window, qc(DColors::of(panel).chatList));
        panel->setPalette(pal);
        NavIslandsData wide;
        wide.nickname = QStringLiteral("Mira Sol");
        wide.chatsUnread = 3;
        wide.roomsUnread = 120;
        wide.supportAwaitingReply = true;
        wide.connection = half == 0 ? ConnectionStatus::connected : ConnectionStatus::offline;
        auto* w = new DesktopNavIslands(DesktopSection::chats, wide, false, {}, panel);
        NavIslandsData compact = wide;
        compact.supportUnread = 4;
        compact.connection = ConnectionStatus::connecting;
        auto* c = new DesktopNavIslands(DesktopSection::rooms, compact, true, {}, panel);
        c->setGeometry(QRect(QPoint(8, 8), c->sizeHint()));
        w->setGeometry(100, 180, 250, 62 + 2 * DesktopNavIslands::kMargin);
        panel->show();
    }
    settle();
    test::compareWithGolden(window, QStringLiteral(QUORVELL_TESTS_SOURCE_DIR "/shell/golden/islands.png"),
        QStringLiteral(QUORVELL_TEST_BINARY_DIR "/islands_actual.png"));
}
