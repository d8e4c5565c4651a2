// Motion views: pop-in frames, morphing icons, switchers, the appear
// animation, the sliding selection and the layout aids.

#include "design/motion.h"
#include "design_fixture.h"

#include <QApplication>

using namespace quorvell;

TEST(PopTransition, FramesAlongTheAnimation)
{
    const DPopFrame start = dPopFrame(0, AnimationStatus::forward, {0, 14}, 0.95);
    EXPECT_EQ(start.opacity, 0);
    EXPECT_EQ(start.offset, QPointF(0, 14));
    EXPECT_DOUBLE_EQ(start.scale, 0.95);
    // Fully opaque after 56 % of the forward run.
    EXPECT_DOUBLE_EQ(dPopFrame(0.56, AnimationStatus::forward, {}, 0.9).opacity, 1.0);
    EXPECT_LT(dPopFrame(0.5, AnimationStatus::forward, {}, 0.9).opacity, 1.0);
    // In reverse the opacity follows the eased value.
    const DPopFrame back = dPopFrame(0.5, AnimationStatus::reverse, {}, 0.9);
    EXPECT_DOUBLE_EQ(back.opacity, DMotion::eased(0.5, AnimationStatus::reverse));
    const DPopFrame end = dPopFrame(1, AnimationStatus::completed, {0, 14}, 0.95);
    EXPECT_EQ(end.opacity, 1);
    EXPECT_EQ(end.offset, QPointF(0, 0));
    EXPECT_EQ(end.scale, 1);
}

TEST(PopTransition, ZoomAndPointerAlignments)
{
    struct Case {
        std::optional<QPointF> origin;
        QSizeF window;
        QPointF want;
    } cases[] = {
        {std::nullopt, {800, 600}, {0, 0}},
        {QPointF(0, 0), {800, 600}, {-1, -1}},
        {QPointF(600, 150), {800, 600}, {0.5, -0.5}},
        {QPointF(2000, 900), {800, 600}, {1, 1}},
        {QPointF(10, 10), {0, 600}, {0, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zoomAlignment(c.origin, c.window), c.want);
    }
    EXPECT_EQ(pointerAlignment({100, 100}, QRectF(100, 100, 220, 100)), QPointF(-1, -1));
    EXPECT_EQ(pointerAlignment({210, 150}, QRectF(100, 100, 220, 100)), QPointF(0, 0));
}

using MotionViewsTest = test::DesignFixture;

namespace {

class Canvas : public QWidget {
public:
    using QWidget::QWidget;
    QSize sizeHint() const override { return {100, 40}; }
};

} // namespace

TEST_F(MotionViewsTest, MorphIconTweensColourOfTheSameIconAndStacksLeavingIcons)
{
    Canvas owner(&window);
    owner.show(); // tickers of hidden widgets are muted
    DMorphIcon icon(&owner, DMorphStyle::spin);
    icon.set(DGlyph::of(IconId::search), 0xFF000000);
    EXPECT_EQ(icon.layerCount(), 1u);
    EXPECT_EQ(icon.shownColor(), 0xFF000000u);
    icon.set(DGlyph::of(IconId::search), 0xFFFFFFFF);
    EXPECT_EQ(icon.layerCount(), 1u); // no switch
    frames(3);
    EXPECT_TRUE(icon.colorAnimating());
    frames(6);
    EXPECT_EQ(icon.shownColor(), 0xFFFFFFFFu); // 120 ms
    icon.set(DGlyph::of(IconId::close), 0xFFFFFFFF);
    frames(3);
    icon.set(DGlyph::of(IconId::check), 0xFFFFFFFF);
    EXPECT_EQ(icon.layerCount(), 3u); // the second entering, both earlier leaving
    frames(20);
    EXPECT_EQ(icon.layerCount(), 1u);

    motion.setReduced(true);
    icon.set(DGlyph::of(IconId::back), 0xFFFFFFFF);
    EXPECT_EQ(icon.layerCount(), 1u);
}

TEST_F(MotionViewsTest, AppearPlaysOnceAndJumpsWhenReduced)
{
    auto* appear = new DAppear(new Canvas, 220, {0, 12}, 0.96, {}, &window);
    appear->setGeometry(0, 0, 100, 40);
    appear->show();
    drain();
    EXPECT_TRUE(appear->played());
    EXPECT_FALSE(appear->showsLive());
    frames(20);
    EXPECT_TRUE(appear->showsLive());
    appear->hide();
    appear->show();
    EXPECT_TRUE(appear->showsLive()); // never replays

    motion.setReduced(true);
    auto* instant = new DAppear(new Canvas, 220, {0, 12}, 0.9, {}, &window);
    instant->setGeometry(0, 50, 100, 40);
    instant->show();
    EXPECT_TRUE(instant->showsLive());
    EXPECT_EQ(instant->frame().opacity, 1.0);
}

TEST_F(MotionViewsTest, ZoomFromNoPointGrowsFromTheCentre)
{
    AnimationController anim(clock, &window, 200);
    auto* zoom = new DZoomFromPoint(new Canvas, &anim, std::nullopt, 0.9, &window);
    EXPECT_EQ(zoom->alignment(), QPointF(0, 0));
    EXPECT_FALSE(zoom->showsLive());
    anim.forward();
    frames(20);
    EXPECT_TRUE(zoom->showsLive());
    auto* fromCorner = new DZoomFromPoint(new Canvas, &anim, QPointF(800, 0), 0.9, &window);
    EXPECT_EQ(fromCorner->alignment(), QPointF(1, -1));
}

TEST_F(MotionViewsTest, SwitcherCrossesOverAndSettlesOnTheLiveChild)
{
    auto* sw = new DSwitcher(DSwitchKind::swap, &window, 0.25);
    sw->setGeometry(0, 0, 100, 40);
    sw->show();
    auto* first = new Canvas;
    sw->setChild(first);
    EXPECT_TRUE(first->isVisible()); // the first child shows at once
    auto* second = new Canvas;
    sw->setChild(second);
    EXPECT_EQ(sw->leavingCount(), 1);
    frames(20);
    drain();
    EXPECT_EQ(sw->leavingCount(), 0);
    EXPECT_TRUE(second->isVisible());

    auto* section = new Canvas;
    auto* expand = new DExpand(section, true, &window);
    expand->setGeometry(0, 100, 100, 40);
    expand->show();
    expand->setExpanded(false); // collapsing: the height closes over 220 ms
    frames(3);
    EXPECT_GT(expand->sizeHint().height(), 0);
    EXPECT_LT(expand->sizeHint().height(), 40);
    frames(20);
    EXPECT_EQ(expand->sizeHint().height(), 0);
    drain();
    expand->setExpanded(true); // the same section comes back
    frames(20);
    drain();
    EXPECT_EQ(expand->child(), section);
    EXPECT_TRUE(section->isVisible());
}

TEST_F(MotionViewsTest, SelectionSlidesOnRealMovesAndDropsWithoutATarget)
{
    auto* group = new DSelectionGroup([](QPainter&, const QRectF&) {}, &window);
    group->setGeometry(0, 0, 300, 300);
    group->show();
    auto* a = new Canvas(group);
    a->setGeometry(0, 0, 100, 30);
    auto* b = new Canvas(group);
    b->setGeometry(0, 40, 100, 30);
    a->show();
    b->show();
    group->addTarget(QStringLiteral("a"), a);
    group->addTarget(QStringLiteral("b"), b);
    EXPECT_FALSE(DSelectionGroup::slides(a));
    group->select(QVariant(QStringLiteral("a")));
    drain();
    EXPECT_TRUE(DSelectionGroup::slides(a));
    EXPECT_EQ(*group->highlight(), QRectF(0, 0, 100, 30));

    group->select(QVariant(QStringLiteral("b")));
    drain();
    frames(5);
    const QRectF mid = *group->highlight();
    EXPECT_GT(mid.top(), 0);
    EXPECT_LT(mid.top(), 40);
    frames(25);
    EXPECT_EQ(*group->highlight(), QRectF(0, 40, 100, 30));
    b->move(0, 41); // a 1 px move slides
    drain();
    frames(2);
    EXPECT_LT(group->highlight()->top(), 41);
    frames(25);
    EXPECT_EQ(group->highlight()->top(), 41);

    group->select(QVariant(QStringLiteral("nobody")));
    drain();
    EXPECT_FALSE(group->highlight());
    EXPECT_FALSE(DSelectionGroup::slides(a));
}

TEST_F(MotionViewsTest, SizeReporterReportsEachDistinctSizeOnce)
{
    auto* w = new Canvas(&window);
    QList<QSize> reports;
    new DesktopSizeReporter(w, [&](QSize s) { reports << s; });
    w->resize(50, 20);
    w->show();
    drain();
    w->resize(50, 20);
    drain();
    w->resize(60, 20);
    drain();
    EXPECT_EQ(reports, (QList<QSize>{{50, 20}, {60, 20}}));
}

TEST_F(MotionViewsTest, PressScaleAndReducedMotion)
{
    Canvas owner(&window);
    owner.show();
    DPressScale press(&owner, 0.9);
    press.setPressed(true);
    frames(8);
    EXPECT_NEAR(press.scale(), 0.9, 1e-9); // 90 ms
    press.setPressed(false);
    frames(4);
    EXPECT_GT(press.scale(), 0.9);
    EXPECT_LT(press.scale(), 1.0);
    frames(20);
    EXPECT_NEAR(press.scale(), 1.0, 1e-9);
    motion.setReduced(true);
    press.setPressed(true);
    EXPECT_NEAR(press.scale(), 0.9, 1e-9); // at once
}
