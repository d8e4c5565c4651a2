#include "ui/route_stack.h"

#include "ui/curves.h"
#include "ui/scoped_value.h"
#include "ui/ui_environment.h"

#include <QCoreApplication>
#include <QLayout>
#include <QLinearGradient>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPainter>

namespace quorvell {

namespace {

// Holds a dialog page centred over a barrier that dims what is beneath and,
// when dismissible, pops the route on a click outside the page.
class BarrierHost : public QWidget {
public:
    BarrierHost(RouteStack* stack, Route* route, QWidget* parent)
        : QWidget(parent)
        , _stack(stack)
        , _route(route)
    {
    }
    double barrierOpacity = 1.0;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QColor c = _route->options().barrierColor;
        c.setAlphaF(c.alphaF() * barrierOpacity);
        QPainter(this).fillRect(rect(), c);
    }
    void mousePressEvent(QMouseEvent* e) override
    {
        e->accept(); // a barrier never lets a click through to the page beneath
        const bool onPage = _route->page() != nullptr && _route->page()->geometry().contains(e->position().toPoint());
        if (!onPage && _route->options().barrierDismissible && _stack->top() == _route && !_stack->isTransitioning()) {
            _stack->pop();
        }
    }

private:
    RouteStack* _stack;
    Route* _route;
};

} // namespace

// Paints a running transition from the grabbed pixmaps.
class RouteTransitionLayer : public QWidget {
public:
    explicit RouteTransitionLayer(RouteStack* stack)
        : QWidget(stack)
        , _stack(stack)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    QPixmap beneath; // the route under the moving one (opaque routes only)
    QPixmap moving; // the route that enters or leaves
    RouteOptions options;
    double barrier = 0; // dialog routes: the barrier's share

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        const double e = _stack->transitionProgress();
        const double w = width();
        if (!options.opaque) {
            QColor c = options.barrierColor;
            c.setAlphaF(c.alphaF() * e);
            p.fillRect(rect(), c);
        }
        switch (options.transition) {
        case RouteTransition::slide:
            if (!beneath.isNull()) {
                p.drawPixmap(QPointF(-w / 3 * e, 0), beneath);
            }
            p.drawPixmap(QPointF(w * (1 - e), 0), moving);
            break;
        case RouteTransition::page: {
            if (!beneath.isNull()) {
                p.drawPixmap(QPointF(-w / 3 * e, 0), beneath);
                // The covered page darkens a little under the arriving one.
                p.fillRect(QRectF(-w / 3 * e, 0, w, height()), QColor(0, 0, 0, static_cast<int>(40 * e)));
            }
            const double x = w * (1 - e);
            QLinearGradient shadow(x - 16, 0, x, 0);
            shadow.setColorAt(0, QColor(0, 0, 0, 0));
            shadow.setColorAt(1, QColor(0, 0, 0, static_cast<int>(48 * e)));
            p.fillRect(QRectF(x - 16, 0, 16, height()), shadow);
            p.drawPixmap(QPointF(x, 0), moving);
            break;
        }
        case RouteTransition::pageFullscreen:
            if (!beneath.isNull()) {
                p.drawPixmap(0, 0, beneath);
            }
            p.drawPixmap(QPointF(0, height() * (1 - e)), moving);
            break;
        case RouteTransition::fade:
        case RouteTransition::none:
            if (!beneath.isNull()) {
                p.drawPixmap(0, 0, beneath);
            }
            p.setOpacity(e);
            p.drawPixmap(0, 0, moving);
            break;
        case RouteTransition::zoom: {
            if (!beneath.isNull()) {
                p.drawPixmap(0, 0, beneath);
            }
            const double s = 0.9 + 0.1 * e;
            p.translate(width() / 2.0, height() / 2.0);
            p.scale(s, s);
            p.translate(-width() / 2.0, -height() / 2.0);
            p.setOpacity(e);
            p.drawPixmap(0, 0, moving);
            break;
        }
        }
    }

private:
    RouteStack* _stack;
};

RouteOptions pageRouteOptions(bool fullscreenDialog)
{
    RouteOptions o;
    o.transition = fullscreenDialog ? RouteTransition::pageFullscreen : RouteTransition::page;
    o.durationMs = 500;
    o.reverseDurationMs = 500;
    o.opaque = true;
    return o;
}

void Route::_setActive(bool on)
{
    if (on != _active) {
        _active = on;
        Q_EMIT activeChanged(on);
    }
}

void Route::_setCovered(bool on)
{
    if (on == _covered) {
        return;
    }
    _covered = on;
    if (_host) {
        _host->setVisible(!on);
        scope::provide<bool>(_host, kTickerMode, !on);
    }
    Q_EMIT coveredChanged(on);
}

struct RouteStack::Awaiter {
    Route::Result* result;
    bool await_ready() const noexcept { return result->done; }
    void await_suspend(std::coroutine_handle<> h) noexcept { result->waiter = h; }
    void await_resume() const noexcept { }
};

// The strip along the left edge where a back-swipe starts.
class BackSwipeEdge : public QWidget {
public:
    explicit BackSwipeEdge(RouteStack* stack)
        : QWidget(stack)
        , _stack(stack)
    {
        setAttribute(Qt::WA_NoSystemBackground);
    }

protected:
    void mousePressEvent(QMouseEvent* e) override
    {
        if (e->button() == Qt::LeftButton) {
            _start = e->globalPosition().x();
            _dragging = false;
            e->accept();
        }
    }
    void mouseMoveEvent(QMouseEvent* e) override
    {
        if (!_start) {
            return;
        }
        const double dx = e->globalPosition().x() - *_start;
        if (!_dragging && dx > 4) {
            _dragging = true;
            _stack->_beginSwipe();
        }
        if (_dragging) {
            _stack->_swipeTo(dx);
        }
    }
    void mouseReleaseEvent(QMouseEvent*) override
    {
        if (_dragging) {
            _stack->_endSwipe();
        }
        _start.reset();
        _dragging = false;
    }

private:
    RouteStack* _stack;
    std::optional<double> _start;
    bool _dragging = false;
};

RouteStack::RouteStack(QWidget* parent)
    : QWidget(parent)
    , _layer(new RouteTransitionLayer(this))
    , _edge(new BackSwipeEdge(this))
{
    _layer->hide();
    _edge->hide();
    connect(this, &RouteStack::transitionFinished, this, [this] { _updateSwipeEdge(); });
}

bool RouteStack::backSwipeAvailable() const
{
    return _routes.size() >= 2 && !_transition && !_swipe && top()->_options.transition == RouteTransition::page;
}

void RouteStack::_updateSwipeEdge()
{
    const bool on = backSwipeAvailable() || _swipe.has_value();
    _edge->setGeometry(0, 0, kBackSwipeEdge, height());
    _edge->setVisible(on);
    if (on) {
        _edge->raise();
    }
}

void RouteStack::_beginSwipe()
{
    if (!backSwipeAvailable()) {
        return;
    }
    Route* moving = top();
    Route* beneath = _routes[_routes.size() - 2].get();
    beneath->_setCovered(false);
    _layer->options = moving->_options;
    _layer->moving = _grab(moving->_page);
    _layer->beneath = _grab(beneath->_host);
    moving->_host->hide();
    beneath->_host->hide();
    _moving = moving;
    _beneath = beneath;
    _pushing = false;
    _swipe = 1.0;
    moving->_setActive(false);
    _layer->setGeometry(rect());
    _layer->raise();
    _layer->show();
    _edge->raise();
}

void RouteStack::_swipeTo(double dx)
{
    if (!_swipe) {
        return;
    }
    _swipe = std::clamp(1.0 - dx / std::max(1, width()), 0.0, 1.0);
    _layer->update();
}

void RouteStack::_endSwipe()
{
    if (!_swipe) {
        return;
    }
    const double from = *_swipe;
    const bool popping = from < 0.5;
    if (popping) {
        // Popped by the gesture: the pusher gets no value.
        _leaving = std::move(_routes.back());
        _routes.pop_back();
        _leaving->_result->value = QVariant();
        _moving = _leaving.get();
        _pushing = false;
    } else {
        // Settles back: finishing as a push shows the page and covers the one beneath.
        _pushing = true;
    }
    const double to = popping ? 0.0 : 1.0;
    _swipe.reset();
    _settle = std::make_pair(from, to);
    const int64_t ms = UiEnvironment::duration(this, static_cast<int64_t>(std::abs(to - from) * 500));
    _transition
        = std::make_unique<AnimationController>(*UiEnvironment::of(this).frameClock, this, std::max<int64_t>(ms, 1));
    connect(_transition.get(), &AnimationController::valueChanged, _layer, qOverload<>(&QWidget::update));
    const uint64_t generation = ++_generation;
    connect(_transition.get(), &AnimationController::statusChanged, this, [this, generation](AnimationStatus s) {
        if (s == AnimationStatus::completed) {
            QMetaObject::invokeMethod(
                this,
                [this, generation] {
                    if (generation == _generation) {
                        _settle.reset();
                        _finishTransition();
                    }
                },
                Qt::QueuedConnection);
        }
    });
    _transition->forward();
}

RouteStack::~RouteStack()
{
    // Waiters still suspended get none, on a later turn (never from here).
    std::vector<std::shared_ptr<Route::Result>> pending;
    for (auto& r : _routes) {
        pending.push_back(r->_result);
    }
    if (_leaving) {
        pending.push_back(_leaving->_result);
    }
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [pending] {
            for (const auto& r : pending) {
                if (!r->done) {
                    r->done = true;
                    if (r->waiter) {
                        r->waiter.resume();
                    }
                }
            }
        },
        Qt::QueuedConnection);
}

RouteStack* RouteStack::of(const QWidget* widget)
{
    for (QWidget* w = widget != nullptr ? widget->parentWidget() : nullptr; w != nullptr; w = w->parentWidget()) {
        if (auto* s = qobject_cast<RouteStack*>(w)) {
            return s;
        }
    }
    return nullptr;
}

double RouteStack::transitionProgress() const
{
    if (_swipe) {
        return *_swipe; // the finger decides
    }
    if (!_transition) {
        return 1.0;
    }
    if (_settle) {
        const double v = curves::emphasizedDecelerate()(std::clamp(_transition->value(), 0.0, 1.0));
        return _settle->first + (_settle->second - _settle->first) * v;
    }
    const double v = std::clamp(_transition->value(), 0.0, 1.0);
    // In along emphasized decelerate; out along emphasized accelerate, the
    // moving page going from shown (1) to gone (0).
    return _pushing ? curves::emphasizedDecelerate()(v) : 1.0 - curves::emphasizedAccelerate()(v);
}

QCoro::Task<QVariant> RouteStack::push(QWidget* page, RouteOptions options)
{
    Route* route = pushRoute(page, options);
    auto result = route->_result;
    co_await Awaiter{result.get()};
    QVariant value = result->value;
    co_return value;
}

Route* RouteStack::pushRoute(QWidget* page, RouteOptions options)
{
    auto route = std::make_unique<Route>();
    route->_options = options;
    route->_page = page;
    if (options.opaque) {
        page->setParent(this);
        route->_host = page;
    } else {
        auto* host = new BarrierHost(this, route.get(), this);
        page->setParent(host);
        page->show();
        route->_host = host;
    }
    Route* beneath = top();
    Route* raw = route.get();
    _routes.push_back(std::move(route));
    _layout(raw);
    if (beneath == nullptr) {
        raw->_host->show();
        raw->_setActive(true);
        return raw;
    }
    if (_transition) {
        _finishTransition(); // a push during a transition ends the running one
    }
    beneath->_setActive(false);
    _startTransition(raw, beneath, true);
    _updateSwipeEdge();
    return raw;
}

bool RouteStack::pop(QVariant result)
{
    if (_routes.size() < 2 || _transition || _swipe) {
        return false;
    }
    std::unique_ptr<Route> leaving = std::move(_routes.back());
    _routes.pop_back();
    leaving->_result->value = std::move(result);
    leaving->_setActive(false);
    Route* beneath = top();
    beneath->_setCovered(false);
    _leaving = std::move(leaving);
    _startTransition(_leaving.get(), beneath, false);
    return true;
}

void RouteStack::_layout(Route* route)
{
    if (!route->_host) {
        return;
    }
    route->_host->setGeometry(rect());
    if (!route->_options.opaque && route->_page) {
        QWidget* page = route->_page;
        if (page->layout() != nullptr) {
            page->layout()->activate();
        }
        const QSize s = page->sizeHint().boundedTo(size());
        page->setGeometry(QRect(QPoint((width() - s.width()) / 2, (height() - s.height()) / 2), s));
    }
}

QPixmap RouteStack::_grab(QWidget* w)
{
    if (w->layout() != nullptr) {
        w->layout()->activate();
    }
    return w->grab(QRect(QPoint(0, 0), size()));
}

void RouteStack::_startTransition(Route* moving, Route* beneath, bool pushing)
{
    const RouteOptions& o = moving->_options;
    int64_t ms = pushing ? o.durationMs : o.reverseDurationMs;
    if (!o.keepsMotionWhenReduced) {
        ms = UiEnvironment::duration(this, ms);
    }
    if (o.transition == RouteTransition::none) {
        ms = 0;
    }
    _pushing = pushing;
    _moving = moving;
    _beneath = beneath;
    if (ms > 0) {
        _layer->options = o;
        if (!o.opaque && moving->_page) {
            // A dialog moves alone, over the live page beneath.
            QPixmap full(size());
            full.fill(Qt::transparent);
            QPainter p(&full);
            p.drawPixmap(moving->_page->geometry().topLeft(), moving->_page->grab());
            p.end();
            _layer->moving = full;
            _layer->beneath = QPixmap();
        } else {
            _layer->moving = _grab(moving->_page);
            _layer->beneath = _grab(beneath->_host);
        }
        moving->_host->hide();
        if (o.opaque) {
            beneath->_host->hide();
        }
        _layer->setGeometry(rect());
        _layer->raise();
        _layer->show();
    }
    _transition = std::make_unique<AnimationController>(*UiEnvironment::of(this).frameClock, this, ms);
    if (ms == 0) {
        _transition->forward(); // lands at once
        _finishTransition();
        return;
    }
    connect(_transition.get(), &AnimationController::valueChanged, _layer, qOverload<>(&QWidget::update));
    const uint64_t generation = ++_generation;
    connect(_transition.get(), &AnimationController::statusChanged, this, [this, generation](AnimationStatus s) {
        if (s == AnimationStatus::completed) {
            // Finished on a later turn: the controller is still inside its tick.
            QMetaObject::invokeMethod(
                this,
                [this, generation] {
                    if (generation == _generation) {
                        _finishTransition();
                    }
                },
                Qt::QueuedConnection);
        }
    });
    _transition->forward();
}

void RouteStack::_finishTransition()
{
    if (!_transition) {
        return;
    }
    _transition.reset();
    _layer->hide();
    _layer->moving = QPixmap();
    _layer->beneath = QPixmap();
    if (_pushing) {
        if (_moving && _moving->_host) {
            _moving->_host->show();
            _moving->_host->raise();
            _moving->_setActive(true);
        }
        if (_beneath && _moving && _moving->_options.opaque) {
            _beneath->_setCovered(true);
        } else if (_beneath && _beneath->_host) {
            _beneath->_host->show();
        }
    } else {
        if (_beneath && _beneath->_host) {
            _beneath->_host->show();
            _beneath->_setActive(true);
        }
        if (_leaving) {
            auto result = _leaving->_result;
            delete _leaving->_host.data();
            _leaving.reset();
            // The pusher resumes on a later turn, never inside pop().
            QMetaObject::invokeMethod(
                this,
                [result] {
                    result->done = true;
                    if (result->waiter) {
                        result->waiter.resume();
                    }
                },
                Qt::QueuedConnection);
        }
    }
    _moving.clear();
    _beneath.clear();
    Q_EMIT transitionFinished();
}

void RouteStack::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    for (auto& r : _routes) {
        _layout(r.get());
    }
    _layer->setGeometry(rect());
    _updateSwipeEdge();
}

} // namespace quorvell
