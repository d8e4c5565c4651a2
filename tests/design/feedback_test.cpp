// Snackbars, tooltips and the error text rule.

#include "design/feedback.h"
#include "design_fixture.h"
#include "ui/overlay_layer.h"

#include <stdexcept>

using namespace quorvell;

TEST(DesktopErrorText, StripsOneKnownPrefix)
{
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"Bad state: Exception: boom", "Exception: boom"},
        {"  Exception:   word  ", "word"},
        {"StateError: x", "x"},
        {"FormatException: bad json", "bad json"},
        {"TimeoutException: after 5s", "after 5s"},
        {"SocketException: refused", "refused"},
        {"HttpException: 500", "500"},
        {"  plain failure  ", "plain failure"},
        {"Error: not a listed prefix", "Error: not a listed prefix"},
        {"exception: lower case", "exception: lower case"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(desktopErrorText(QString::fromUtf8(c.in)), QString::fromUtf8(c.want)) << c.in;
    }
    EXPECT_EQ(desktopErrorText(std::runtime_error("Bad state: closed")), QStringLiteral("closed"));
}

using SnackbarTest = test::DesignFixture;

namespace {
QList<SnackbarLayer*> snackbars(QWidget* window)
{
    QList<SnackbarLayer*> out;
    for (QWidget* w : OverlayLayer::of(window)->entries()) {
        if (auto* s = qobject_cast<SnackbarLayer*>(w)) {
            out << s;
        }
    }
    return out;
}
} // namespace

TEST_F(SnackbarTest, FadesAtItsDurationAndIsGone400MsLater)
{
    DesktopSnackbar::show(&window, QStringLiteral("Saved"), {DSnackKind::success, 2000, {}, {}});
    auto list = snackbars(&window);
    ASSERT_EQ(list.size(), 1);
    SnackbarLayer* s = list.first();
    EXPECT_EQ(s->accessibleName(), QStringLiteral("Saved"));
    EXPECT_EQ(SnackbarLayer::glyphFor(DSnackKind::success), dglyphs::checkCircle);
    EXPECT_EQ(SnackbarLayer::colorFor(DSnackKind::error, *DColorSet::builtinDark()), DColorSet::builtinDark()->danger);
    // Bottom-right corner, 24 px in (the card inside the entry's shadow margin).
    EXPECT_EQ(s->geometry().right() + 1 - 40, 800 - 24);
    EXPECT_EQ(s->geometry().bottom() + 1 - 40, 600 - 24);
    scheduler.advanceMs(1990);
    drain();
    EXPECT_EQ(s->status(), AnimationStatus::completed);
    scheduler.advanceMs(10);
    drain();
    EXPECT_EQ(s->status(), AnimationStatus::reverse);
    scheduler.advanceMs(380);
    drain();
    EXPECT_EQ(snackbars(&window).size(), 1);
    EXPECT_EQ(s->status(), AnimationStatus::dismissed); // the fade ended before removal
    scheduler.advanceMs(20);
    drain();
    EXPECT_TRUE(snackbars(&window).isEmpty());
}

TEST_F(SnackbarTest, TwoOverlapAndEachLeavesOnItsOwnTimer)
{
    DesktopSnackbar::show(&window, QStringLiteral("one"), {DSnackKind::info, 2000, {}, {}});
    scheduler.advanceMs(1000);
    DesktopSnackbar::show(&window, QStringLiteral("two"), {DSnackKind::info, 2000, {}, {}});
    auto both = snackbars(&window);
    ASSERT_EQ(both.size(), 2);
    EXPECT_EQ(both[0]->geometry().bottomRight(), both[1]->geometry().bottomRight());
    scheduler.advanceMs(1400);
    drain();
    ASSERT_EQ(snackbars(&window).size(), 1);
    EXPECT_EQ(snackbars(&window).first()->message(), QStringLiteral("two"));
    scheduler.advanceMs(1000);
    drain();
    EXPECT_TRUE(snackbars(&window).isEmpty());
}

TEST_F(SnackbarTest, KeepsItsMotionWhenReducedAndTheActionDoesNotCloseIt)
{
    motion.setReduced(true);
    int actions = 0;
    DesktopSnackbar::show(
        &window, QStringLiteral("Deleted"), {DSnackKind::warning, 4000, QStringLiteral("Undo"), [&] { ++actions; }});
    SnackbarLayer* s = snackbars(&window).first();
    frames(2);
    EXPECT_GT(s->progress(), 0.0);
    EXPECT_LT(s->progress(), 1.0);
    frames(20);
    const QPointF action = QPointF(s->mapTo(&window, s->actionRect().center().toPoint()));
    click(action);
    EXPECT_EQ(actions, 1);
    EXPECT_EQ(snackbars(&window).size(), 1);
}

TEST_F(SnackbarTest, AnOverlayTornDownBeforeTheTimerIsLeftAlone)
{
    auto* other = new QWidget;
    scope::provide(other, kUiEnvironment, UiEnvironment{&scheduler, &clock, &motion, &images});
    other->resize(400, 300);
    other->show();
    DesktopSnackbar::showIn(other, QStringLiteral("late"), {}, DColorSet::builtinLight());
    EXPECT_EQ(DColors::maybeOf(snackbars(other).first()), DColorSet::builtinLight());
    delete other;
    scheduler.advanceMs(5000); // neither timer touches the gone entry
    drain();
    SUCCEED();
}

using TooltipTest = test::DesignFixture;

TEST_F(TooltipTest, ShowsAfterTheWaitAboveTheChildAndHidesOnLeave)
{
    motion.setReduced(true); // the wait stays
    auto* child = new QWidget(&window);
    child->setGeometry(300, 300, 32, 32);
    child->show();
    auto* tip = new DesktopTooltip(child, QStringLiteral("Close"));
    enter(child);
    scheduler.advanceMs(499);
    drain();
    EXPECT_EQ(tip->bubble(), nullptr);
    scheduler.advanceMs(1);
    drain();
    ASSERT_NE(tip->bubble(), nullptr);
    EXPECT_LT(tip->bubble()->geometry().center().y(), 300);
    EXPECT_EQ(tip->bubble()->accessibleName(), QStringLiteral("Close"));
    leave(child);
    EXPECT_EQ(tip->bubble(), nullptr);

    // No room above: below the child.
    child->setGeometry(300, 0, 32, 32);
    enter(child);
    scheduler.advanceMs(500);
    drain();
    ASSERT_NE(tip->bubble(), nullptr);
    EXPECT_GT(tip->bubble()->geometry().center().y(), 16);
}
