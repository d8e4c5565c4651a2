// The title bar: its layout rule, our own window buttons, moving and
// maximizing from the empty bar, and the edge handles.

#include "design/design_fixture.h"
#include "shell/window_chrome.h"

using namespace quorvell;

TEST(ChromeLayoutRule, At960PixelsWithTheUsualTrail)
{
    const QSizeF trail(62, 30);
    struct Case {
        double width;
        double leadPref;
        double searchPref;
        bool island;
        double leadW, searchX, searchW, islandX, islandW;
    } cases[] = {
        // R = 881, reserve 294: the lead may take up to 360.
        {960, 200, 34, true, 200, 290, 34, 334, 440}, {960, 500, 34, true, 360, 450, 34, 494, 377},
        {960, 200, 260, true, 200, 290, 260, 560, 311},
        {960, 400, 260, true, 360, 450, 260, 0, 0}, // too little room: the island hides
        {1600, 120, 34, true, 120, 536, 34, 580, 440}, // wide: centred, (1600 - 440) / 2 - 44
    };
    for (const auto& c : cases) {
        ChromeLayout::Input in;
        in.bar = QSizeF(c.width, 48);
        in.lead = QSizeF(c.leadPref, 28);
        in.search = QSizeF(c.searchPref, 34);
        if (c.island) {
            in.islandHeight = 36;
        }
        in.trail = trail;
        const auto r = ChromeLayout::place(in);
        SCOPED_TRACE(c.width);
        SCOPED_TRACE(c.leadPref);
        EXPECT_EQ(r.trail->x(), c.width - 12 - 62);
        EXPECT_EQ(r.lead->x(), 80);
        EXPECT_EQ(r.lead->width(), c.leadW);
        EXPECT_EQ(r.search->x(), c.searchX);
        EXPECT_EQ(r.search->width(), c.searchW);
        EXPECT_EQ(r.island->width(), c.islandW);
        if (c.islandW > 0) {
            EXPECT_EQ(r.island->x(), c.islandX);
        }
        EXPECT_EQ(r.search->y(), (48 - 34) / 2.0) << "centred vertically";
    }
}

namespace {

struct ChromeTest : test::DesignFixture {
    QStringList calls;
    WindowOps fakeOps(bool* maximized)
    {
        WindowOps ops;
        ops.startMove = [this] { calls << QStringLiteral("move"); };
        ops.startResize = [this](Qt::Edges e) { calls << QStringLiteral("resize %1").arg(int(e)); };
        ops.isMaximized = [maximized] { return *maximized; };
        ops.toggleMaximized = [this, maximized] {
            *maximized = !*maximized;
            calls << (*maximized ? QStringLiteral("maximize") : QStringLiteral("restore"));
        };
        ops.minimize = [this] { calls << QStringLiteral("minimize"); };
        ops.close = [this] { calls << QStringLiteral("close"); };
        return ops;
    }
    void drag(QPointF from, QPointF to)
    {
        sendMouse(QEvent::MouseButtonPress, from, Qt::LeftButton);
        QWidget* target = at(from) ? at(from) : &window;
        QMouseEvent move(QEvent::MouseMove, target->mapFrom(&window, to), to, window.mapToGlobal(to), Qt::NoButton,
            Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &move);
        sendMouse(QEvent::MouseButtonRelease, to, Qt::LeftButton);
    }
};

} // namespace

TEST_F(ChromeTest, TheEmptyBarMovesAndMaximizesTheWindowAndButtonsDoNot)
{
    window.resize(960, 200);
    bool maximized = false;
    auto* chrome = new DesktopWindowChrome(&window);
    chrome->setWindowOps(fakeOps(&maximized));
    chrome->setGeometry(0, 0, 960, 48);
    chrome->show();
    drain();
    ASSERT_TRUE(chrome->ownWindowButtons()) << "Linux draws no window buttons: we do";
    EXPECT_TRUE(chrome->windowButtons()->isVisible());
    EXPECT_LE(chrome->windowButtons()->geometry().right(), ChromeLayout::kLeadInset);

    drag({600, 20}, {640, 30});
    EXPECT_EQ(calls, QStringList{"move"});
    calls.clear();
    drag(centreOf(chrome->maximizeButton()), centreOf(chrome->maximizeButton()) + QPointF(30, 0));
    EXPECT_TRUE(calls.isEmpty()) << "dragging on a button moves nothing";

    sendMouse(QEvent::MouseButtonDblClick, {600, 20}, Qt::LeftButton);
    EXPECT_EQ(calls, QStringList{"maximize"});
    clickOn(chrome->maximizeButton());
    EXPECT_EQ(calls, (QStringList{"maximize", "restore"}));
    EXPECT_EQ(chrome->maximizeButton()->accessibleName(), QStringLiteral("Maximize"));

    // History: no step possible, both arrows dimmed without tooltips.
    EXPECT_FALSE(chrome->backButton()->enabledByTap());
    EXPECT_EQ(chrome->backButton()->focusPolicy(), Qt::NoFocus);
    chrome->setHistory([this] { calls << QStringLiteral("back"); }, nullptr);
    clickOn(chrome->backButton());
    EXPECT_EQ(calls.last(), QStringLiteral("back"));
    EXPECT_FALSE(chrome->forwardButton()->enabledByTap());
}

TEST_F(ChromeTest, EdgeHandlesStartTheSystemResize)
{
    window.resize(800, 600);
    bool maximized = false;
    auto* resizer = new WindowEdgeResizer(&window, fakeOps(&maximized));
    drain();
    struct Case {
        QPoint at;
        Qt::Edges edges;
    } cases[]
        = {{{2, 300}, Qt::LeftEdge}, {{797, 300}, Qt::RightEdge}, {{400, 1}, Qt::TopEdge}, {{400, 598}, Qt::BottomEdge},
            {{1, 1}, Qt::TopEdge | Qt::LeftEdge}, {{798, 598}, Qt::BottomEdge | Qt::RightEdge}};
    for (const auto& c : cases) {
        EXPECT_EQ(resizer->edgesAt(c.at), c.edges) << c.at.x() << "," << c.at.y();
        calls.clear();
        click(c.at);
        EXPECT_EQ(calls, QStringList{QStringLiteral("resize %1").arg(int(c.edges))});
    }
    EXPECT_EQ(resizer->edgesAt({400, 300}), std::nullopt);
    // Content added later stays under the handles.
    auto* late = new QWidget(&window);
    late->setGeometry(window.rect());
    late->show();
    drain();
    EXPECT_EQ(at({797, 300})->cursor().shape(), Qt::SizeHorCursor);
}
