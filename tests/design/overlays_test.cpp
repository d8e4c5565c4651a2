// Dialogs, screen windows, popovers and context menus: their pure placement
// rules as tables, and their behaviour in a window in virtual time.

#include "design/overlays.h"
#include "design_fixture.h"
#include "support/coro_test.h"
#include "ui/route_stack.h"

#include <QAccessible>
#include <QLineEdit>

using namespace quorvell;

namespace {

class Body : public QWidget {
public:
    explicit Body(int h)
        : _h(h)
    {
    }
    QSize sizeHint() const override { return {200, _h}; }

private:
    int _h;
};

CtxMenuItem item(const QString& label, std::function<void()> tap = {}, bool enabled = true)
{
    CtxMenuItem i;
    i.label = label;
    i.onTap = std::move(tap);
    i.enabled = enabled;
    return i;
}

} // namespace

TEST(PopoverPlacement, SidesFlipVerticallyAndClamp)
{
    const QSizeF overlay(800, 600);
    struct Case {
        const char* what;
        QRectF anchor;
        QSizeF size;
        PopoverSide side;
        QPointF want;
    } cases[] = {
        {"above, room", {380, 300, 40, 20}, {200, 100}, PopoverSide::above, {300, 192}},
        {"below, room", {380, 300, 40, 20}, {200, 100}, PopoverSide::below, {300, 328}},
        {"left, room", {380, 300, 40, 20}, {200, 100}, PopoverSide::left, {172, 260}},
        {"right, room", {380, 300, 40, 20}, {200, 100}, PopoverSide::right, {428, 260}},
        {"above near the top flips below", {380, 20, 40, 20}, {200, 100}, PopoverSide::above, {300, 48}},
        // Flipped below overflows the bottom: back above, the clamp keeps 8 px.
        {"above, no room either way", {380, 20, 40, 20}, {200, 580}, PopoverSide::above, {300, 8}},
        {"below near the bottom flips above", {380, 560, 40, 20}, {200, 100}, PopoverSide::below, {300, 452}},
        {"left at the window edge: clamped, not flipped", {10, 300, 40, 20}, {200, 100}, PopoverSide::left, {8, 260}},
        {"right at the window edge: clamped", {760, 300, 30, 20}, {200, 100}, PopoverSide::right, {592, 260}},
        {"centred above, clamped horizontally", {0, 300, 20, 20}, {200, 100}, PopoverSide::above, {8, 192}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(placePopover(c.anchor, c.size, overlay, c.side), c.want) << c.what;
    }
}

TEST(ContextMenuLayout, EstimateAndShifts)
{
    const QSizeF window(800, 600);
    const CtxSections three{{item("a"), item("b")}, {item("c"), item("d"), item("e")}, {item("f")}};
    const auto est = contextMenuLayout({100, 100}, three, false, 220, window);
    EXPECT_EQ(est.cardHeight, 32 * 6 + 18 + 12);
    EXPECT_EQ(est.total, 222);
    EXPECT_EQ(QPointF(est.x, est.y), QPointF(100, 100));

    // 10 px from the right edge: shifted so its right edge is 8 px inside.
    const auto right = contextMenuLayout({790, 100}, three, false, 220, window);
    EXPECT_EQ(right.x, 800 - 220 - 8);
    // Near the bottom: moved up so the estimated bottom is 8 px inside.
    const auto low = contextMenuLayout({100, 500}, three, false, 220, window);
    EXPECT_EQ(low.y, 600 - 222 - 8);
    // Never above y = 8, even when taller than the window.
    const auto tiny = contextMenuLayout({100, 50}, three, false, 220, QSizeF(800, 200));
    EXPECT_EQ(tiny.y, 8);
    // A header band of 52 and a 6 px gap stand above the card.
    const auto header = contextMenuLayout({100, 100}, three, true, 220, window);
    EXPECT_EQ(header.total, 222 + 58);
    EXPECT_EQ(header.cardTop, 158);
    // No left clamp.
    EXPECT_EQ(contextMenuLayout({-30, 100}, three, false, 220, window).x, -30);
}

TEST(ScreenWindowPanel, WidthAndHeightBounds)
{
    struct Case {
        double requested;
        QSizeF window;
        QSizeF want;
    } cases[] = {
        {900, {960, 900}, {900, 760}}, {900, {800, 600}, {752, 536}},
        {520, {300, 300}, {320, 360}}, // never narrower than 320 nor shorter than 360
    };
    for (const auto& c : cases) {
        EXPECT_EQ(screenWindowPanelSize(c.requested, c.window), c.want) << c.window.width();
    }
}

using DialogTest = test::DesignFixture;

TEST_F(DialogTest, EscapeClosesWithNoValueAndFocusReturns)
{
    auto* field = new QLineEdit(&window);
    field->setGeometry(10, 10, 100, 24);
    field->show();
    field->setFocus();
    drain();
    ASSERT_EQ(QApplication::focusWidget(), field);

    auto task
        = test::startTask(DesktopDialog::show(field, new Body(80), DDialogSize::small, QStringLiteral("Rename"), {}));
    auto routes = DesktopOverlayRoute::openRoutes(&window);
    ASSERT_EQ(routes.size(), 1);
    auto* route = qobject_cast<DialogRoute*>(routes.first());
    EXPECT_EQ(route->accessibleName(), QStringLiteral("dialog"));
    EXPECT_TRUE(route->isAncestorOf(QApplication::focusWidget()) || QApplication::focusWidget() == route);
    EXPECT_FALSE(route->hasFooter());

    EXPECT_EQ(route->cardRect().width(), 380);
    EXPECT_EQ(route->animation().durationMs(), 280);
    settle();
    EXPECT_EQ(route->animation().status(), AnimationStatus::completed);
    EXPECT_NEAR(route->scrimAlpha(), 0.45, 1e-9);
    EXPECT_NEAR(route->blurSigma(), 8, 1e-9);

    key(Qt::Key_Escape);
    EXPECT_TRUE(route->isClosing());
    settle();
    ASSERT_TRUE(task.done());
    EXPECT_FALSE(task.take().isValid());
    EXPECT_TRUE(DesktopOverlayRoute::openRoutes(&window).isEmpty());
    EXPECT_EQ(QApplication::focusWidget(), field);
}

TEST_F(DialogTest, EscapeFromAFieldInsideTheDialogReachesTheDialog)
{
    auto* field = new QLineEdit;
    auto* route = DesktopDialog::open(&window, field, DDialogSize::small, QStringLiteral("T"), {});
    settle();
    field->setFocus();
    drain();
    ASSERT_EQ(QApplication::focusWidget(), field);
    key(Qt::Key_Escape);
    EXPECT_TRUE(route->isClosing());
}

TEST_F(DialogTest, BarrierTapClosesOnlyWhenDismissibleAndTheCardAbsorbsTaps)
{
    auto* route = DesktopDialog::open(&window, new Body(80), DDialogSize::medium, QStringLiteral("T"), {});
    settle();
    click(route->cardRect().center()); // on the card: stays
    EXPECT_FALSE(route->isClosing());
    click({20, 20});
    EXPECT_TRUE(route->isClosing());
    settle();

    DesktopDialog::Options sticky;
    sticky.barrierDismissible = false;
    auto* fixed = DesktopDialog::open(&window, new Body(80), DDialogSize::medium, QStringLiteral("T"), sticky);
    settle();
    click({20, 20});
    key(Qt::Key_Escape);
    EXPECT_FALSE(fixed->isClosing());
    // The header's close button still closes it.
    clickOn(fixed->closeButton());
    EXPECT_TRUE(fixed->isClosing());
}

TEST_F(DialogTest, FooterActionsKindsAndResult)
{
    DialogRoute* route = nullptr;
    DesktopDialog::Options o;
    o.primary
        = DDialogAction{QStringLiteral("Save"), [&] { route->pop(QStringLiteral("saved")); }, DButtonKind::filled};
    o.secondary = DDialogAction{QStringLiteral("Later"), {}, DButtonKind::filled};
    auto task = test::startTask(DesktopDialog::show(&window, new Body(40), DDialogSize::large, QStringLiteral("T"), o));
    route = qobject_cast<DialogRoute*>(DesktopOverlayRoute::openRoutes(&window).first());
    settle();
    ASSERT_TRUE(route->hasFooter());
    const auto buttons = route->footerButtons();
    ASSERT_EQ(buttons.size(), 2);
    // Secondary first; a filled secondary shows as ghost; no handler: disabled.
    EXPECT_EQ(buttons[0]->label(), QStringLiteral("Later"));
    EXPECT_EQ(buttons[0]->kind(), DButtonKind::ghost);
    EXPECT_FALSE(buttons[0]->enabledByTap());
    EXPECT_EQ(buttons[1]->kind(), DButtonKind::filled);
    EXPECT_LT(buttons[0]->x(), buttons[1]->x());
    clickOn(buttons[0]); // disabled: nothing
    EXPECT_FALSE(route->isClosing());
    clickOn(buttons[1]);
    settle();
    ASSERT_TRUE(task.done());
    EXPECT_EQ(task.take().toString(), QStringLiteral("saved"));
}

TEST_F(DialogTest, FooterButtonsWrapAlignedToTheEnd)
{
    DesktopDialog::Options o;
    o.primary = DDialogAction{QStringLiteral("Delete for everyone"), [] {}, DButtonKind::danger};
    o.secondary = DDialogAction{QStringLiteral("Keep everything as it is"), [] {}, DButtonKind::ghost};
    auto* route = DesktopDialog::open(&window, new Body(40), DDialogSize::small, QStringLiteral("T"), o);
    settle();
    const auto buttons = route->footerButtons();
    ASSERT_EQ(buttons.size(), 2);
    EXPECT_LT(buttons[0]->y(), buttons[1]->y()); // the primary wrapped to a second run
    EXPECT_EQ(buttons[1]->y() - buttons[0]->y(), buttons[0]->height() + 8);
    // Each run ends 24 px from the card's right edge.
    EXPECT_EQ(buttons[0]->geometry().right() + 1, 380 - 24);
    EXPECT_EQ(buttons[1]->geometry().right() + 1, 380 - 24);
}

TEST_F(DialogTest, LongContentScrollsInsideACardOfAtMost85PercentOfTheWindow)
{
    auto* route = DesktopDialog::open(&window, new Body(2000), DDialogSize::small, QStringLiteral("T"), {});
    settle();
    EXPECT_LE(route->cardRect().height(), 600 * 0.85);
    EXPECT_GT(route->cardRect().height(), 400);
    route->pop();
}

TEST_F(DialogTest, ReducedMotionOpensAndClosesAtOnceWhateverTheCallerAsked)
{
    motion.setReduced(true);
    DOverlayOptions slow;
    slow.durationMs = 900;
    slow.reverseDurationMs = 900;
    auto* route = openDesktopOverlay(
        &window, true, [](DesktopPageRoute&) { return new Body(50); }, slow);
    EXPECT_EQ(route->animation().status(), AnimationStatus::completed);
    route->pop();
    drain();
    EXPECT_TRUE(DesktopOverlayRoute::openRoutes(&window).isEmpty());
    auto* dialog = DesktopDialog::open(&window, new Body(50), DDialogSize::small, QStringLiteral("T"), {});
    EXPECT_EQ(dialog->animation().value(), 1.0);
}

TEST_F(DialogTest, AnOverlayWithItsOwnTransitionAndTheDefaultFade)
{
    DOverlayOptions o;
    o.transition = [](double v, AnimationStatus) { return DPopFrame{1.0, QPointF(0, 100 * (1 - v)), 1.0}; };
    auto* custom = openDesktopOverlay(
        &window, true, [](DesktopPageRoute&) { return new Body(50); }, o);
    auto* plain = openDesktopOverlay(&window, true, [](DesktopPageRoute&) { return new Body(50); });
    frames(5);
    auto* customPage = static_cast<DTransformHost*>(static_cast<DesktopPageRoute*>(custom)->page());
    auto* plainPage = static_cast<DTransformHost*>(static_cast<DesktopPageRoute*>(plain)->page());
    EXPECT_EQ(customPage->frame().opacity, 1.0);
    EXPECT_GT(customPage->frame().offset.y(), 0);
    EXPECT_NEAR(plainPage->frame().opacity, plain->animation().value(), 1e-9); // linear
    EXPECT_EQ(plainPage->frame().scale, 1.0);
}

TEST_F(DialogTest, CallerBuiltDialogCarriesTheSetAndUsesTheHalfScrim)
{
    auto* caller = new QWidget(&window);
    DColors::carry(DColorSet::builtinLight(), caller);
    auto* route = openDesktopDialog(caller, [](DesktopPageRoute&) { return new Body(60); });
    EXPECT_EQ(DColors::maybeOf(route->page()), DColorSet::builtinLight());
    EXPECT_EQ(route->options().barrierColor, withAlpha(DColorSet::builtinLight()->scrim, 0.5));
    // Mid-way the page pops in: faded, scaled below 1.
    frames(5);
    EXPECT_FALSE(static_cast<DTransformHost*>(route->page())->showsLive());
    settle();
    EXPECT_TRUE(static_cast<DTransformHost*>(route->page())->showsLive());
}

TEST_F(DialogTest, ScreenWindowGoesOnTheNearestStackAndKeepsItsMotion)
{
    auto* stack = new RouteStack(&window);
    stack->setGeometry(0, 0, 800, 600);
    stack->show();
    auto* page = new QWidget;
    stack->pushRoute(page);
    motion.setReduced(true);
    QSize panel;
    auto* route = openDesktopScreenWindow(
        page,
        [&](DesktopOverlayRoute&, QSize s) {
            panel = s;
            return new Body(10);
        },
        900);
    EXPECT_EQ(route->parentWidget(), stack);
    EXPECT_EQ(panel, QSize(752, 536));
    EXPECT_EQ(route->animation().durationMs(), 220); // not shortened
    EXPECT_EQ(route->options().barrierColor, 0x80000000u);
    settle();
    click({10, 10});
    EXPECT_TRUE(route->isClosing());
}

using PopoverTest = test::DesignFixture;

TEST_F(PopoverTest, OpensBesideItsAnchorAndClosesOnEscapeOrOutsideTap)
{
    auto* anchor = new QWidget(&window);
    anchor->setGeometry(380, 20, 40, 20);
    anchor->show();
    auto* route = DesktopPopover::openFrom(&window, anchor, new Body(100), 200, 100, PopoverSide::above);
    ASSERT_NE(route, nullptr);
    EXPECT_EQ(route->accessibleName(), QStringLiteral("popover"));
    EXPECT_EQ(route->animation().durationMs(), 200);
    settle();
    key(Qt::Key_Escape);
    EXPECT_TRUE(route->isClosing());
    settle();

    auto task = test::startTask(DesktopPopover::showFrom(&window, anchor, new Body(100), 200, 100, PopoverSide::below));
    settle();
    click({700, 500});
    settle();
    EXPECT_TRUE(task.done());
}

TEST_F(PopoverTest, AnAnchorNotLaidOutGivesNothingAtOnce)
{
    auto* hidden = new QWidget; // never shown
    auto task = test::startTask(DesktopPopover::showFrom(&window, hidden, new Body(10), 100, 50, PopoverSide::above));
    drain();
    ASSERT_TRUE(task.done());
    EXPECT_FALSE(task.take().isValid());
    EXPECT_TRUE(DesktopOverlayRoute::openRoutes(&window).isEmpty());
    delete hidden;
}

using ContextMenuTest = test::DesignFixture;

TEST_F(ContextMenuTest, NothingToShowReturnsAtOnce)
{
    EXPECT_EQ(ContextMenu::open(&window, {10, 10}, CtxSections{{}, {}}, {}), nullptr);
    ContextMenu::Options withHeader;
    withHeader.headerBuilder = [](std::function<void()>) { return new Body(52); };
    auto* route = ContextMenu::open(&window, {10, 10}, CtxSections{{}, {}}, withHeader);
    ASSERT_NE(route, nullptr);
    EXPECT_NE(route->header(), nullptr);
    EXPECT_TRUE(route->rows().isEmpty());
}

TEST_F(ContextMenuTest, ClickRunsTheHandlerAfterTheMenuClosedAndDisabledRowsDoNothing)
{
    int copied = 0;
    bool closedBeforeHandler = false;
    ContextMenuRoute* route = nullptr;
    CtxSections sections{{item("Copy",
                              [&] {
                                  ++copied;
                                  closedBeforeHandler = route->isClosing();
                              }),
                             item(
                                 "Delete", [&] { ADD_FAILURE() << "disabled row ran"; }, false)},
        {item("Info")}};
    sections[0][1].danger = true;
    route = ContextMenu::open(&window, {100, 100}, sections, {});
    ASSERT_NE(route, nullptr);
    EXPECT_EQ(route->accessibleName(), QStringLiteral("ctx"));
    settle();
    const auto rows = route->rows();
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows[0]->accessibleName(), QStringLiteral("Copy"));
    EXPECT_EQ(rows[1]->inkColor(), DColorSet::builtinDark()->textDisabled);
    // Hovering a disabled row shows nothing; clicking it keeps the menu.
    enter(rows[1]);
    EXPECT_EQ(qAlpha(rows[1]->background()), 0);
    clickOn(rows[1]);
    EXPECT_FALSE(route->isClosing());
    enter(rows[0]);
    EXPECT_EQ(rows[0]->background(), DColorSet::builtinDark()->hover);
    clickOn(rows[0]);
    EXPECT_EQ(copied, 1);
    EXPECT_TRUE(closedBeforeHandler);
}

TEST_F(ContextMenuTest, SubMenusOpenByClickBesideTheRowAndByArrowKeys)
{
    CtxMenuItem more = item("More");
    CtxMenuItem pin = item("Pin");
    pin.trailing = QStringLiteral("⌘4");
    CtxMenuItem off = item("Off", {}, false);
    more.subItems = QList<CtxMenuItem>{pin, off};
    auto* route = ContextMenu::open(&window, {100, 100}, CtxSections{{item("Copy"), more}}, {});
    settle();
    CtxRow* row = route->rows()[1];
    const QPoint topRight = row->mapTo(&window, QPoint(row->width(), 0));
    clickOn(row);
    EXPECT_TRUE(route->isClosing());
    settle();
    auto open = DesktopOverlayRoute::openRoutes(&window);
    ASSERT_EQ(open.size(), 1);
    auto* sub = qobject_cast<ContextMenuRoute*>(open.first());
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(QPointF(sub->layout().x, sub->layout().y), QPointF(topRight.x() + 4, topRight.y() - 6));
    ASSERT_EQ(sub->rows().size(), 2);
    EXPECT_FALSE(sub->rows()[1]->item().enabled); // rows keep their own flags
    key(Qt::Key_Escape);
    settle();

    // Keyboard: Down to the row, Right opens its sub-menu.
    auto* again = ContextMenu::open(&window, {100, 100}, CtxSections{{item("Copy"), more}}, {});
    settle();
    key(Qt::Key_Down);
    key(Qt::Key_Down);
    EXPECT_EQ(again->keyboardRow(), 1);
    key(Qt::Key_Right);
    settle();
    open = DesktopOverlayRoute::openRoutes(&window);
    ASSERT_EQ(open.size(), 1);
    EXPECT_EQ(qobject_cast<ContextMenuRoute*>(open.first())->rows()[0]->item().label, QStringLiteral("Pin"));
}

TEST_F(ContextMenuTest, ReducedMotionMenusAppearAtOnce)
{
    motion.setReduced(true);
    auto* route = ContextMenu::open(&window, {100, 100}, CtxSections{{item("A")}}, {});
    EXPECT_EQ(route->animation().value(), 1.0);
}
