// The overlay route every overlay family builds on (its animation, barrier,
// Escape, focus and result) and the plain page route.

#include "design/overlays.h"
#include "design/overlays_p.h"

#include "ui/overlay_layer.h"
#include "ui/route_stack.h"
#include "ui/ui_environment.h"

#include <QApplication>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

namespace quorvell {

namespace {

constexpr int kRouteZ = 100;

using overlay_util::rootOf;

} // namespace

QString modalBarrierDismissLabel()
{
    return QCoreApplication::translate("QDesignBarrier", "Dismiss");
}

// ---- the route

struct DesktopOverlayRoute::Awaiter {
    Result* result;
    bool await_ready() const noexcept { return result->done; }
    void await_suspend(std::coroutine_handle<> h) noexcept { result->waiter = h; }
    void await_resume() const noexcept { }
};

DesktopOverlayRoute::DesktopOverlayRoute(QWidget* host, DOverlayOptions options)
    : QWidget(nullptr)
    , _o(std::move(options))
    , _host(host)
{
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(_o.barrierLabel);
    const int64_t fwd = _o.keepsMotionWhenReduced ? _o.durationMs : DMotion::of(host, _o.durationMs);
    const int64_t rev = _o.keepsMotionWhenReduced ? _o.reverseDurationMs : DMotion::of(host, _o.reverseDurationMs);
    _anim = std::make_unique<AnimationController>(*UiEnvironment::of(host).frameClock, this, fwd, rev);
    connect(_anim.get(), &AnimationController::valueChanged, this, [this] {
        frameChanged();
        update();
    });
    connect(_anim.get(), &AnimationController::statusChanged, this, [this](AnimationStatus s) {
        frameChanged();
        if (s == AnimationStatus::dismissed && _closing) {
            // Removed on a later turn: the controller is inside its tick.
            QMetaObject::invokeMethod(
                this, [this] { _finish(); }, Qt::QueuedConnection);
        }
    });
}

DesktopOverlayRoute::~DesktopOverlayRoute()
{
    if (!_result->done) {
        auto result = _result;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [result] {
                if (!result->done) {
                    result->done = true;
                    if (result->waiter) {
                        result->waiter.resume();
                    }
                }
            },
            Qt::QueuedConnection);
    }
}

double DesktopOverlayRoute::fade() const
{
    return std::clamp(_anim->value(), 0.0, 1.0);
}

void DesktopOverlayRoute::open()
{
    _previousFocus = QApplication::focusWidget();
    if (_host->isWindow() || qobject_cast<RouteStack*>(_host.data()) == nullptr) {
        QWidget* window = _host->window();
        _host = window;
        OverlayLayer::of(window)->insert(this, kRouteZ, false, true);
        _inOverlayLayer = true;
    } else {
        setParent(_host);
        setGeometry(_host->rect());
        _host->installEventFilter(this);
        show();
        raise();
    }
    layoutPage();
    frameChanged();
    setFocus(Qt::OtherFocusReason);
    _anim->forward();
}

bool DesktopOverlayRoute::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == _host && event->type() == QEvent::Resize && !_inOverlayLayer) {
        setGeometry(_host->rect());
    }
    return QWidget::eventFilter(watched, event);
}

void DesktopOverlayRoute::pop(QVariant result)
{
    if (_closing) {
        return;
    }
    _closing = true;
    _result->value = std::move(result);
    if (_anim->status() == AnimationStatus::dismissed) {
        QMetaObject::invokeMethod(
            this, [this] { _finish(); }, Qt::QueuedConnection);
        return;
    }
    _anim->reverse();
}

void DesktopOverlayRoute::dismissIntent()
{
    if (_o.barrierDismissible) {
        pop();
    }
}

void DesktopOverlayRoute::_finish()
{
    if (_finished) {
        return;
    }
    _finished = true;
    hide();
    if (_previousFocus) {
        _previousFocus->setFocus(Qt::OtherFocusReason);
    }
    auto result = _result;
    Q_EMIT closed(result->value);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [result] {
            if (!result->done) {
                result->done = true;
                if (result->waiter) {
                    result->waiter.resume();
                }
            }
        },
        Qt::QueuedConnection);
    // Deleted from outside its own event handling, on a later turn.
    QPointer<DesktopOverlayRoute> self(this);
    QPointer<QWidget> host = _inOverlayLayer ? _host : QPointer<QWidget>();
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, host] {
            if (!self) {
                return;
            }
            if (host) {
                OverlayLayer::of(host)->remove(self.data());
            } else {
                delete self.data();
            }
        },
        Qt::QueuedConnection);
}

QCoro::Task<QVariant> DesktopOverlayRoute::result()
{
    auto result = _result;
    co_await Awaiter{result.get()};
    QVariant value = result->value;
    co_return value;
}

QList<DesktopOverlayRoute*> DesktopOverlayRoute::openRoutes(QWidget* anyWidget)
{
    QList<DesktopOverlayRoute*> out;
    for (auto* r : anyWidget->window()->findChildren<DesktopOverlayRoute*>()) {
        if (!r->_finished) {
            out << r;
        }
    }
    return out;
}

void DesktopOverlayRoute::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paintBarrier(p);
}

void DesktopOverlayRoute::paintBarrier(QPainter& p)
{
    if (qAlpha(_o.barrierColor) > 0) {
        p.fillRect(rect(), qc(withAlpha(_o.barrierColor, qAlpha(_o.barrierColor) / 255.0 * fade())));
    }
}

void DesktopOverlayRoute::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        if (!_closing) {
            dismissIntent();
        }
        return;
    }
    QWidget::keyPressEvent(event);
}

void DesktopOverlayRoute::mousePressEvent(QMouseEvent* event)
{
    event->accept(); // never through to what lies beneath
    for (const QRectF& card : cardRects()) {
        if (card.contains(event->position())) {
            return;
        }
    }
    if (!_closing) {
        dismissIntent();
    }
}

void DesktopOverlayRoute::resizeEvent(QResizeEvent*)
{
    layoutPage();
    frameChanged();
}

// ---- a page built by the caller

DesktopPageRoute::DesktopPageRoute(
    QWidget* host, DOverlayOptions options, std::function<QWidget*(DesktopPageRoute&)> builder)
    : DesktopOverlayRoute(host, std::move(options))
{
    DColors::carry(DColors::maybeOf(host), this);
    QWidget* page = builder(*this);
    _page = new DTransformHost(page, this);
}

QList<QRectF> DesktopPageRoute::cardRects() const
{
    return {QRectF(_page->geometry())};
}

void DesktopPageRoute::layoutPage()
{
    const QSize s = _page->sizeHint().boundedTo(size());
    _page->setGeometry(QRect(QPoint((width() - s.width()) / 2, (height() - s.height()) / 2), s));
}

void DesktopPageRoute::frameChanged()
{
    if (options().transition) {
        // The caller's transition replaces the route's fade.
        _page->setFrame(options().transition(animation().value(), animation().status()), {0, 0});
        return;
    }
    DPopFrame f;
    if (_bodyPop) {
        f = dPopFrame(animation().value(), animation().status(), QPointF(0, 14), 0.95);
    }
    // The linear fade of the whole page, on top of the body's pop-in.
    f.opacity *= fade();
    _page->setFrame(f, {0, 0});
}

DesktopOverlayRoute* openDesktopOverlay(QWidget* context, bool barrierDismissible,
    std::function<QWidget*(DesktopPageRoute&)> pageBuilder, DOverlayOptions options)
{
    options.barrierDismissible = barrierDismissible;
    auto* route = new DesktopPageRoute(rootOf(context), options, std::move(pageBuilder));
    DColors::carry(DColors::maybeOf(context), route);
    route->open();
    return route;
}

QCoro::Task<QVariant> showDesktopOverlay(QWidget* context, bool barrierDismissible,
    std::function<QWidget*(DesktopPageRoute&)> pageBuilder, DOverlayOptions options)
{
    auto* route = openDesktopOverlay(context, barrierDismissible, std::move(pageBuilder), std::move(options));
    co_return co_await route->result();
}

} // namespace quorvell
