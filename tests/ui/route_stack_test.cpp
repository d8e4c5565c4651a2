#include "support/coro_test.h"
#include "ui/route_stack.h"
#include "ui/ui_fixture.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>

using namespace quorvell;

namespace {

class Solid : public QWidget {
public:
    explicit Solid(QColor c, QSize hint = QSize(100, 60))
        : _c(c)
        , _hint(hint)
    {
    }
    QSize sizeHint() const override { return _hint; }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), _c); }

private:
    QColor _c;
    QSize _hint;
};

class RouteStackTest : public test::UiFixture {
protected:
    RouteStackTest()
    {
        stack = new RouteStack(&window);
        stack->setGeometry(window.rect());
        stack->show();
        base = new Solid(Qt::red);
        stack->pushRoute(base);
    }
    QColor at(int x, int y) { return window.grab().toImage().pixelColor(x, y); }
    RouteStack* stack;
    QWidget* base;
};

} // namespace

// A pushed page slides in over the grabbed old one frame by frame; popping
// it with a value hands that value to the pusher.
TEST_F(RouteStackTest, PushPopReturnsValueWithTransitionSteppedByFrame)
{
    auto* page = new Solid(Qt::blue);
    std::optional<QVariant> returned;
    auto pusher = [](RouteStack* s, QWidget* p, std::optional<QVariant>* out) -> QCoro::Task<void> {
        out->emplace(co_await s->push(p, RouteOptions{RouteTransition::slide, 160, 80}));
    };
    pusher(stack, page, &returned).then([] {});
    Route* first = stack->routeAt(0);
    Route* second = stack->top();
    EXPECT_TRUE(stack->isTransitioning());
    EXPECT_FALSE(first->isActive());
    EXPECT_FALSE(second->isActive());

    double last = 0;
    for (int i = 0; i < 5; ++i) {
        frames();
        EXPECT_GT(stack->transitionProgress(), last);
        last = stack->transitionProgress();
    }
    // Half-way: the new page's pixmap covers the right part, the old page
    // (moved a little left) shows at the left.
    EXPECT_EQ(at(5, 100), QColor(Qt::red));
    EXPECT_EQ(at(315, 100), QColor(Qt::blue));
    frames(6);
    EXPECT_FALSE(stack->isTransitioning());
    EXPECT_TRUE(second->isActive());
    EXPECT_TRUE(first->isCovered());
    EXPECT_FALSE(base->isVisible());
    EXPECT_EQ(at(5, 100), QColor(Qt::blue));

    EXPECT_TRUE(stack->pop(QStringLiteral("picked")));
    EXPECT_FALSE(first->isCovered());
    // Leaving, the page slides out: it never re-enters first.
    double before = stack->transitionProgress();
    for (int i = 0; i < 3; ++i) {
        frames();
        EXPECT_LT(stack->transitionProgress(), before);
        before = stack->transitionProgress();
    }
    EXPECT_TRUE(stack->isTransitioning());
    EXPECT_FALSE(returned.has_value());
    frames(3);
    drain();
    EXPECT_FALSE(stack->isTransitioning());
    ASSERT_TRUE(returned.has_value());
    EXPECT_EQ(returned->toString(), "picked");
    EXPECT_EQ(stack->depth(), 1);
    EXPECT_TRUE(first->isActive());
    EXPECT_EQ(at(5, 100), QColor(Qt::red));
    EXPECT_FALSE(stack->pop()); // the first page stays
}

// A barrier dialog keeps the page beneath visible (not covered) and, when
// dismissible, closes with no value on a click outside its page.
TEST_F(RouteStackTest, BarrierDialogDismissedByTheBarrier)
{
    auto* card = new Solid(Qt::white, QSize(100, 60));
    std::optional<QVariant> returned;
    auto pusher = [](RouteStack* s, QWidget* p, std::optional<QVariant>* out) -> QCoro::Task<void> {
        RouteOptions o{RouteTransition::fade, 280, 170, false, true, QColor(0, 0, 0, 128)};
        out->emplace(co_await s->push(p, o));
    };
    pusher(stack, card, &returned).then([] {});
    frames(20);
    EXPECT_FALSE(stack->routeAt(0)->isCovered());
    EXPECT_TRUE(base->isVisible());
    EXPECT_EQ(at(160, 120), QColor(Qt::white)); // the card, centred
    const QColor dimmed = at(5, 5); // red under half-black
    EXPECT_NEAR(dimmed.red(), 128, 2);
    EXPECT_EQ(dimmed.green(), 0);

    // A click on the card is the card's; a click on the barrier dismisses.
    QMouseEvent onCard(QEvent::MouseButtonPress, QPointF(50, 30), card->mapToGlobal(QPointF(50, 30)), Qt::LeftButton,
        Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(card, &onCard);
    EXPECT_FALSE(stack->isTransitioning());
    QWidget* barrier = card->parentWidget();
    QMouseEvent outside(QEvent::MouseButtonPress, QPointF(5, 5), barrier->mapToGlobal(QPointF(5, 5)), Qt::LeftButton,
        Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(barrier, &outside);
    EXPECT_TRUE(stack->isTransitioning());
    frames(12);
    drain();
    ASSERT_TRUE(returned.has_value());
    EXPECT_FALSE(returned->isValid());
}

// Under reduced motion a route changes at once, and a covered route's
// tickers stop.
TEST_F(RouteStackTest, ReducedMotionAndCoveredTickers)
{
    auto* leaf = new QWidget(base);
    leaf->show();
    int ticks = 0;
    Ticker ticker(clock, leaf, [&](int64_t) { ++ticks; });
    ticker.start();
    frames(2);
    EXPECT_EQ(ticks, 2);

    motion.setReduced(true);
    Route* r = stack->pushRoute(new Solid(Qt::green));
    EXPECT_FALSE(stack->isTransitioning());
    EXPECT_TRUE(r->isActive());
    EXPECT_TRUE(ticker.isMuted());
    frames(3);
    EXPECT_EQ(ticks, 2);
    stack->pop();
    frames(1);
    EXPECT_EQ(ticks, 3);
}

// The application's page route: 500 ms; the covered page slides a third of
// the way left under it; the full-screen variant rises and leaves the page
// beneath still.
TEST_F(RouteStackTest, PageRoutesSlideTheCoveredPageOrRiseOverIt)
{
    const RouteOptions page = pageRouteOptions();
    EXPECT_EQ(page.durationMs, 500);
    EXPECT_EQ(page.reverseDurationMs, 500);
    EXPECT_TRUE(page.opaque);
    stack->pushRoute(new Solid(Qt::blue), page);
    frames(4); // early on: the eased slide is well under way
    const double e = stack->transitionProgress();
    ASSERT_GT(e, 0.1);
    ASSERT_LT(e, 0.9);
    const int edge = static_cast<int>(320 * (1 - e));
    EXPECT_EQ(at(edge + 4, 100), QColor(Qt::blue));
    // Left of the shadow the covered page shows, darkened a little.
    const QColor covered = at(2, 100);
    EXPECT_GT(covered.red(), 150);
    EXPECT_LT(covered.red(), 255);
    frames(40);
    EXPECT_FALSE(stack->isTransitioning());

    stack->pushRoute(new Solid(Qt::green), pageRouteOptions(true));
    frames(4);
    const double f = stack->transitionProgress();
    const int top = static_cast<int>(240 * (1 - f));
    EXPECT_EQ(at(5, top + 4), QColor(Qt::green));
    EXPECT_EQ(at(5, std::max(0, top - 4)), QColor(Qt::blue)) << "the page beneath stays where it is";
    frames(20);
}

// Dragging a page route from the left edge: let go before half way and it
// settles back; past half way it pops with no value.
TEST_F(RouteStackTest, BackSwipeReleasedEarlyAndLate)
{
    std::optional<QVariant> returned;
    auto pusher = [](RouteStack* s, QWidget* p, std::optional<QVariant>* out) -> QCoro::Task<void> {
        out->emplace(co_await s->push(p, pageRouteOptions()));
    };
    auto* page = new Solid(Qt::blue);
    pusher(stack, page, &returned).then([] {});
    frames(40);
    drain();
    ASSERT_TRUE(stack->backSwipeAvailable());
    QWidget* edge = stack->backSwipeEdge();
    ASSERT_TRUE(edge->isVisible());
    auto drag = [&](double toX) {
        auto send = [&](QEvent::Type type, double x, Qt::MouseButtons buttons) {
            const QPointF local(x, 100);
            QMouseEvent e(type, local, local, stack->mapToGlobal(local), Qt::LeftButton, buttons, Qt::NoModifier);
            QApplication::sendEvent(edge, &e);
        };
        send(QEvent::MouseButtonPress, 5, Qt::LeftButton);
        send(QEvent::MouseMove, 20, Qt::LeftButton);
        send(QEvent::MouseMove, toX, Qt::LeftButton);
        EXPECT_NEAR(stack->transitionProgress(), 1.0 - (toX - 5) / 320.0, 1e-9) << "the page follows the finger";
        send(QEvent::MouseButtonRelease, toX, Qt::NoButton);
    };

    drag(100); // under half way
    frames(40);
    drain();
    EXPECT_EQ(stack->depth(), 2);
    EXPECT_TRUE(stack->top()->isActive());
    EXPECT_TRUE(stack->routeAt(0)->isCovered());
    EXPECT_EQ(at(100, 100), QColor(Qt::blue));
    EXPECT_FALSE(returned.has_value());

    drag(260); // past half way
    frames(40);
    drain();
    EXPECT_EQ(stack->depth(), 1);
    ASSERT_TRUE(returned.has_value());
    EXPECT_FALSE(returned->isValid()) << "a swipe pops with no value";
    EXPECT_EQ(at(100, 100), QColor(Qt::red));
    EXPECT_FALSE(stack->backSwipeAvailable());

    // The full-screen variant cannot be swiped away.
    stack->pushRoute(new Solid(Qt::green), pageRouteOptions(true));
    frames(40);
    EXPECT_FALSE(stack->backSwipeAvailable());
}
