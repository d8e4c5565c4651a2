// The sliding selection highlight and the small layout aids: size reports
// after layout and the edge shade over scrolling content.

#include "design/motion.h"

#include "ui/curves.h"

#include <QLinearGradient>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>

#include <algorithm>
#include <cmath>

namespace quorvell {

// ---- selection group

namespace {
QString idKey(const QVariant& id)
{
    return id.toString();
}
} // namespace

DSelectionGroup::DSelectionGroup(Painter highlight, QWidget* parent)
    : QWidget(parent)
    , _paint(std::move(highlight))
    , _slide(this, dmotion::kSelectionSlide)
{
    _slide.setInitial(1.0);
}

void DSelectionGroup::addTarget(const QVariant& id, QWidget* widget)
{
    _targets[idKey(id)] = widget;
    widget->installEventFilter(this);
    _scheduleMeasure();
}

void DSelectionGroup::select(const std::optional<QVariant>& id)
{
    _selected = id;
    _scheduleMeasure();
}

bool DSelectionGroup::eventFilter(QObject*, QEvent* event)
{
    switch (event->type()) {
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::Hide:
        _scheduleMeasure();
        break;
    default:
        break;
    }
    return false;
}

void DSelectionGroup::_scheduleMeasure()
{
    if (_measureQueued) {
        return;
    }
    _measureQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            _measureQueued = false;
            _measure();
        },
        Qt::QueuedConnection);
}

void DSelectionGroup::_measure()
{
    std::optional<QRectF> now;
    if (_selected) {
        QWidget* t = _targets.value(idKey(*_selected));
        if (t != nullptr && t->isVisible() && isAncestorOf(t) && !t->size().isEmpty()) {
            now = QRectF(QPointF(t->mapTo(this, QPoint(0, 0))), QSizeF(t->size()));
        }
    }
    if (!now && !_rect) {
        return;
    }
    if (now && _rect) {
        const bool still = std::abs(now->left() - _rect->left()) < 0.5 && std::abs(now->top() - _rect->top()) < 0.5
            && std::abs(now->width() - _rect->width()) < 0.5 && std::abs(now->height() - _rect->height()) < 0.5;
        if (still) {
            return;
        }
    }
    const bool hadOne = _rect.has_value();
    _from = hadOne ? *highlight() : (now ? *now : QRectF());
    _rect = now;
    if (now && hadOne) {
        auto& c = _slide.get();
        c.setDuration(DMotion::of(this, dmotion::kSelectionSlide));
        c.forward(0.0);
    } else if (_slide.exists()) {
        _slide.get().setValue(1.0);
    }
    // Rows under the group follow whether the highlight is drawn.
    for (QWidget* w : findChildren<QWidget*>()) {
        w->update();
    }
    update();
}

std::optional<QRectF> DSelectionGroup::highlight() const
{
    if (!_rect) {
        return std::nullopt;
    }
    const double t = curves::selectionSlide()(std::clamp(_slide.value(), 0.0, 1.0));
    const QRectF& a = _from;
    const QRectF& b = *_rect;
    return QRectF(a.left() + (b.left() - a.left()) * t, a.top() + (b.top() - a.top()) * t,
        a.width() + (b.width() - a.width()) * t, a.height() + (b.height() - a.height()) * t);
}

bool DSelectionGroup::slides(const QWidget* widget)
{
    for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
        if (auto* g = qobject_cast<const DSelectionGroup*>(w)) {
            return g->_rect.has_value();
        }
    }
    return false;
}

void DSelectionGroup::paintEvent(QPaintEvent*)
{
    if (const auto r = highlight(); r && _paint) {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        _paint(p, *r);
    }
}

// ---- layout aids

DesktopSizeReporter::DesktopSizeReporter(QWidget* watched, std::function<void(QSize)> onSize)
    : QObject(watched)
    , _watched(watched)
    , _onSize(std::move(onSize))
{
    watched->installEventFilter(this);
}

bool DesktopSizeReporter::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == _watched && event->type() == QEvent::Resize) {
        const QSize s = static_cast<QResizeEvent*>(event)->size();
        if (!_last || *_last != s) {
            _last = s;
            // After the frame, if the widget is still there.
            QMetaObject::invokeMethod(
                this,
                [this, s] {
                    if (_watched && _onSize) {
                        _onSize(s);
                    }
                },
                Qt::QueuedConnection);
        }
    }
    return false;
}

DesktopEdgeShade::DesktopEdgeShade(QRgb color, bool atTop, QWidget* parent)
    : QWidget(parent)
    , _color(color)
    , _atTop(atTop)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void DesktopEdgeShade::setColor(QRgb color)
{
    _color = color;
    update();
}

void DesktopEdgeShade::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    QLinearGradient g(0, _atTop ? 0 : height(), 0, _atTop ? height() : 0);
    g.setColorAt(0.0, qc(withAlpha(_color, 1.0)));
    g.setColorAt(0.35, qc(withAlpha(_color, 0.82)));
    g.setColorAt(0.72, qc(withAlpha(_color, 0.35)));
    g.setColorAt(1.0, qc(withAlpha(_color, 0.0)));
    p.fillRect(rect(), g);
}

} // namespace quorvell
