// Widgets that animate their content: the transform host and its pop-ins,
// the switchers and the expanding section.

#include "design/motion.h"

#include "ui/curves.h"

#include <QLayout>
#include <QMetaObject>
#include <QPainter>
#include <QResizeEvent>

#include <algorithm>
#include <cmath>

namespace quorvell {

// ---- transform host

namespace {
// Lays out a widget tree that has not been shown yet, so a snapshot of it
// shows its children where they belong.
void activateLayouts(QWidget* w)
{
    for (QWidget* child : w->findChildren<QWidget*>()) {
        if (child->layout() != nullptr) {
            child->layout()->activate();
        }
    }
    if (w->layout() != nullptr) {
        w->layout()->activate();
    }
}
} // namespace

DTransformHost::DTransformHost(QWidget* content, QWidget* parent)
    : QWidget(parent)
    , _content(content)
{
    content->setParent(this);
    content->show();
}

bool DTransformHost::showsLive() const
{
    return _frame.opacity >= 1.0 && _frame.scale == 1.0 && _frame.offset.isNull();
}

void DTransformHost::setFrame(const DPopFrame& frame, QPointF alignment)
{
    _frame = frame;
    _alignment = alignment;
    if (!_content) {
        return;
    }
    if (showsLive()) {
        _snapshot = QPixmap();
        _content->show();
    } else {
        if (_snapshot.isNull()) {
            _content->setGeometry(rect());
            activateLayouts(_content);
            _snapshot = _content->grab();
        }
        _content->hide();
    }
    update();
}

QSize DTransformHost::sizeHint() const
{
    return _content ? _content->sizeHint() : QSize();
}

void DTransformHost::resizeEvent(QResizeEvent*)
{
    if (_content) {
        _content->setGeometry(rect());
    }
    if (!_snapshot.isNull() && _content) {
        activateLayouts(_content);
        _snapshot = _content->grab();
    }
}

void DTransformHost::paintEvent(QPaintEvent*)
{
    if (showsLive() || _snapshot.isNull()) {
        return;
    }
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    applyPopFrame(p, QRectF(rect()), _alignment, _frame);
    p.drawPixmap(0, 0, _snapshot);
}

DAppear::DAppear(
    QWidget* content, int64_t durationMs, QPointF startOffset, double startScale, QPointF alignment, QWidget* parent)
    : DTransformHost(content, parent)
    , _durationMs(durationMs)
    , _startOffset(startOffset)
    , _startScale(startScale)
    , _alignment(alignment)
    , _anim(this, durationMs)
{
}

void DAppear::showEvent(QShowEvent* event)
{
    DTransformHost::showEvent(event);
    if (_played) {
        return;
    }
    _played = true;
    auto& c = _anim.get();
    QObject::connect(&c, &AnimationController::valueChanged, this, [this] { _apply(); });
    c.setDuration(DMotion::of(this, _durationMs));
    _apply();
    c.forward(0.0);
    _apply();
}

void DAppear::_apply()
{
    const double v = _anim.value();
    const double t = curves::emphasizedDecelerate()(v);
    DPopFrame f;
    f.opacity = curves::easeOut()(std::min(1.0, 1.6 * v));
    f.offset = _startOffset * (1 - t);
    f.scale = _startScale + (1 - _startScale) * t;
    setFrame(f, _alignment);
}

DPopTransition::DPopTransition(QWidget* content, AnimationController* animation, QPointF alignment, double startScale,
    QPointF startOffset, QWidget* parent)
    : DTransformHost(content, parent)
    , _animation(animation)
    , _alignment(alignment)
    , _startScale(startScale)
    , _startOffset(startOffset)
{
    connect(animation, &AnimationController::valueChanged, this, [this] { _apply(); });
    connect(animation, &AnimationController::statusChanged, this, [this] { _apply(); });
    _apply();
}

void DPopTransition::setAlignment(QPointF alignment)
{
    _alignment = alignment;
    _apply();
}

void DPopTransition::_apply()
{
    if (_animation) {
        setFrame(dPopFrame(_animation->value(), _animation->status(), _startOffset, _startScale), _alignment);
    }
}

DZoomFromPoint::DZoomFromPoint(
    QWidget* content, AnimationController* animation, std::optional<QPointF> origin, double startScale, QWidget* parent)
    : DPopTransition(content, animation, {0, 0}, startScale, {}, parent)
    , _origin(origin)
{
    setAlignment(zoomAlignment(_origin, window() != nullptr ? QSizeF(window()->size()) : QSizeF()));
}

void DZoomFromPoint::resizeEvent(QResizeEvent* event)
{
    DPopTransition::resizeEvent(event);
    setAlignment(zoomAlignment(_origin, window() != nullptr ? QSizeF(window()->size()) : QSizeF()));
}

// ---- switcher

DSwitcher::DSwitcher(DSwitchKind kind, QWidget* parent, double slideFraction, double startScale, bool animateSize)
    : QWidget(parent)
    , _kind(kind)
    , _slide(slideFraction)
    , _startScale(startScale)
    , _animateSize(animateSize)
    , _size(this, kind == DSwitchKind::pop ? dmotion::kPop : dmotion::kSwitch)
    , _layers(this,
          kind == DSwitchKind::pop        ? dmotion::kPop
              : kind == DSwitchKind::page ? dmotion::kPage
                                          : dmotion::kSwitch,
          kind == DSwitchKind::pop        ? dmotion::kPopOut
              : kind == DSwitchKind::page ? dmotion::kPage
                                          : dmotion::kSwitch * 6 / 10)
{
    _size.setInitial(1.0);
    _layers.onSettled = [this] {
        // Queued: the controller is inside its tick.
        QMetaObject::invokeMethod(
            this, [this] { _settle(); }, Qt::QueuedConnection);
    };
}

void DSwitcher::_settle()
{
    const auto layers = _layers.layers();
    const bool settled = layers.size() <= 1 && (layers.empty() || layers.back().a >= 1.0);
    if (!settled) {
        return;
    }
    if (_child && !_child->isVisible()) {
        _child->setGeometry(rect());
        _child->show();
    }
    _snapshots.clear();
    update();
}

void DSwitcher::setChild(QWidget* child)
{
    if (child == _child && _layers.hasCurrent()) {
        return;
    }
    const bool first = !_layers.hasCurrent();
    // The leaving child is drawn from its snapshot from now on.
    if (_child) {
        _child->setGeometry(rect());
        _snapshots[_childKey] = _child->grab();
        _child->hide();
        if (!_keepChildren) {
            _child->deleteLater();
        }
    }
    _fromSize = first ? QSize() : size();
    _child = child;
    _childKey = child != nullptr ? _nextKey++ : 0;
    if (child != nullptr) {
        child->setParent(this);
        child->setGeometry(rect());
    }
    _toSize = child != nullptr ? child->sizeHint() : QSize(width(), 0);
    if (child != nullptr && !first) {
        child->resize(child->sizeHint().expandedTo(size()));
        _snapshots[_childKey] = child->grab();
        child->hide();
    } else if (child != nullptr) {
        child->show();
    }
    _layers.set(QVariant::fromValue(_childKey));
    if (!first && (_animateSize || _kind == DSwitchKind::expand)) {
        auto& c = _size.get();
        c.setDuration(DMotion::of(this, _kind == DSwitchKind::pop ? dmotion::kPop : dmotion::kSwitch));
        c.forward(0.0);
        connect(&c, &AnimationController::valueChanged, this, &QWidget::updateGeometry, Qt::UniqueConnection);
    }
    connect(
        &_size.get(), &AnimationController::valueChanged, this, [this] { update(); }, Qt::UniqueConnection);
    updateGeometry();
    update();
}

int DSwitcher::leavingCount() const
{
    int n = 0;
    for (const auto& l : _layers.layers()) {
        n += l.leaving ? 1 : 0;
    }
    return n;
}

QSize DSwitcher::sizeHint() const
{
    if (_fromSize.isEmpty() && _toSize.isEmpty()) {
        return _child ? _child->sizeHint() : QSize(0, 0);
    }
    if (!_animateSize && _kind != DSwitchKind::expand) {
        return _toSize;
    }
    const double t = curves::standard()(std::clamp(_size.value(), 0.0, 1.0));
    return QSize(qRound(_fromSize.width() + (_toSize.width() - _fromSize.width()) * t),
        qRound(_fromSize.height() + (_toSize.height() - _fromSize.height()) * t));
}

void DSwitcher::resizeEvent(QResizeEvent*)
{
    _layoutChild();
}

void DSwitcher::_layoutChild()
{
    if (_child) {
        _child->setGeometry(rect());
    }
}

void DSwitcher::paintEvent(QPaintEvent*)
{
    const auto layers = _layers.layers();
    if (_child && _child->isVisible()) {
        return; // the live child paints itself
    }
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF box(rect());
    for (const auto& layer : layers) {
        const quint64 key = layer.key.value<quint64>();
        const QPixmap pix = _snapshots.value(key);
        if (pix.isNull()) {
            continue;
        }
        const double a = layer.a;
        p.save();
        switch (_kind) {
        case DSwitchKind::expand:
            p.setOpacity(a);
            break;
        case DSwitchKind::swap:
            p.setOpacity(a);
            p.translate(0, (layer.leaving ? -1 : 1) * (1 - a) * _slide * pix.height());
            break;
        case DSwitchKind::pop: {
            p.setOpacity(a);
            const double s = 0.4 + 0.6 * a;
            p.translate(box.center());
            p.scale(s, s);
            p.translate(-box.center());
            break;
        }
        case DSwitchKind::page: {
            // Fade-through: the old page is gone after 35 %, the new one
            // shows from 30 % and settles from a slight scale.
            if (layer.leaving) {
                const double q = 1 - layer.t;
                p.setOpacity(std::clamp(1 - curves::interval(0.0, 0.35, curves::emphasizedAccelerate())(q), 0.0, 1.0));
            } else {
                p.setOpacity(std::clamp(curves::interval(0.3, 1.0, curves::emphasizedDecelerate())(layer.t), 0.0, 1.0));
                const double s = _startScale + (1 - _startScale) * a;
                p.translate(box.center());
                p.scale(s, s);
                p.translate(-box.center());
            }
            break;
        }
        }
        p.drawPixmap(0, 0, pix);
        p.restore();
    }
}

DExpand::DExpand(QWidget* child, bool expanded, QWidget* parent)
    : DSwitcher(DSwitchKind::expand, parent)
    , _section(child)
    , _expanded(expanded)
{
    setKeepsChildren(true);
    child->setParent(this);
    child->hide();
    setChild(expanded ? child : nullptr);
}

void DExpand::setExpanded(bool expanded)
{
    if (expanded == _expanded) {
        return;
    }
    _expanded = expanded;
    setChild(expanded ? _section.data() : nullptr);
}

} // namespace quorvell
