#pragma once

#include "ui/animation_controller.h"

#include <QColor>
#include <QPixmap>
#include <QPointer>
#include <QVariant>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <coroutine>
#include <memory>
#include <optional>
#include <vector>

namespace quorvell {

// page: the application's page route, sliding in from the right over the
// covered page, which moves a third of its width the other way under the
// new page's shadow; pageFullscreen rises from the bottom and leaves the
// covered page still.
enum class RouteTransition { none, slide, fade, zoom, page, pageFullscreen };

struct RouteOptions {
    RouteTransition transition = RouteTransition::slide;
    int64_t durationMs = 280;
    int64_t reverseDurationMs = 170;
    // false: a barrier route (a dialog) drawn over the page beneath, which
    // stays visible; the page is centred at its size hint over a barrier.
    bool opaque = true;
    bool barrierDismissible = false;
    QColor barrierColor = Qt::transparent;
    // Screen windows and snackbars keep their motion when motion is reduced.
    bool keepsMotionWhenReduced = false;
};

// The options of the application's page route (500 ms each way, opaque).
RouteOptions pageRouteOptions(bool fullscreenDialog = false);

// One page on a route stack.
class Route : public QObject {
    Q_OBJECT
public:
    QWidget* page() const { return _page; }
    const RouteOptions& options() const { return _options; }
    // The top route, its push transition done.
    bool isActive() const { return _active; }
    // Hidden under an opaque route above it.
    bool isCovered() const { return _covered; }

Q_SIGNALS:
    void activeChanged(bool active);
    void coveredChanged(bool covered);

private:
    friend class RouteStack;
    struct Result {
        bool done = false;
        QVariant value;
        std::coroutine_handle<> waiter;
    };
    void _setActive(bool on);
    void _setCovered(bool on);

    QPointer<QWidget> _host; // the page, or the barrier holding a dialog page
    QPointer<QWidget> _page;
    RouteOptions _options;
    bool _active = false;
    bool _covered = false;
    std::shared_ptr<Result> _result = std::make_shared<Result>();
};

class RouteTransitionLayer;

// The pages of one window, one above the other: push() shows a page with a
// transition over pixmaps grabbed from the pages (slide, fade or zoom) and
// completes with the value it is popped with; barrier routes are dialogs
// over the page beneath. A route under an opaque one is hidden and its
// tickers are off (kTickerMode) until it is uncovered. Needs a UiEnvironment
// above it (frame clock, reduced motion).
class RouteStack : public QWidget {
    Q_OBJECT
public:
    explicit RouteStack(QWidget* parent = nullptr);
    ~RouteStack() override;

    // The stack takes the page. The first page shows at once.
    QCoro::Task<QVariant> push(QWidget* page, RouteOptions options = {});
    // The same without waiting for the result.
    Route* pushRoute(QWidget* page, RouteOptions options = {});
    // Pops the top route (never the first) with a result; false when there
    // is nothing to pop or a transition runs.
    bool pop(QVariant result = {});

    int depth() const { return static_cast<int>(_routes.size()); }
    Route* top() const { return _routes.empty() ? nullptr : _routes.back().get(); }
    Route* routeAt(int index) const { return _routes.at(index).get(); }
    bool isTransitioning() const { return _transition != nullptr; }
    // How far the moving page is in, eased: from 0 to 1 while pushed, from
    // 1 to 0 while popped; 1 when nothing moves.
    double transitionProgress() const;
    // The nearest route stack above a widget.
    static RouteStack* of(const QWidget* widget);
    // A page route on top can be dragged away from the window's left edge:
    // released past half way it pops with no value, else it settles back.
    bool backSwipeAvailable() const;
    QWidget* backSwipeEdge() const { return _edge; }
    static constexpr int kBackSwipeEdge = 20;

Q_SIGNALS:
    void transitionFinished();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    friend class RouteTransitionLayer;
    friend class BackSwipeEdge;
    struct Awaiter;
    void _beginSwipe();
    void _swipeTo(double dx);
    void _endSwipe();
    void _updateSwipeEdge();
    void _layout(Route* route);
    void _startTransition(Route* moving, Route* beneath, bool pushing);
    void _finishTransition();
    QPixmap _grab(QWidget* w);

    std::vector<std::unique_ptr<Route>> _routes;
    std::unique_ptr<AnimationController> _transition;
    RouteTransitionLayer* _layer = nullptr;
    bool _pushing = false;
    uint64_t _generation = 0;
    QPointer<Route> _moving;
    QPointer<Route> _beneath;
    std::unique_ptr<Route> _leaving; // a popped route while it leaves
    QWidget* _edge = nullptr;
    std::optional<double> _swipe; // the page's share shown while dragged
    std::optional<std::pair<double, double>> _settle; // from, to after the drag
};

} // namespace quorvell
