#include "design/motion.h"

#include "ui/curves.h"
#include "ui/ui_environment.h"

#include <QApplication>
#include <QLayout>
#include <QLinearGradient>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>

#include <algorithm>
#include <cmath>

namespace quorvell {

void paintGlyph(QPainter& painter, const QRectF& rect, DGlyph glyph, double size, const QColor& color)
{
    painter.save();
    painter.setFont(iconFont(size));
    painter.setPen(color);
    painter.drawText(rect, Qt::AlignCenter, glyph.text());
    painter.restore();
}

// ---- pop-in

DPopFrame dPopFrame(double value, AnimationStatus status, QPointF startOffset, double startScale)
{
    const double v = std::clamp(value, 0.0, 1.0);
    const double e = DMotion::eased(value, status);
    const double fade = curves::easeOut()(std::min(1.0, std::max(0.0, 1.8 * v)));
    DPopFrame f;
    f.opacity = status == AnimationStatus::reverse ? e : fade;
    f.offset = startOffset * (1 - e);
    f.scale = startScale + (1 - startScale) * e;
    return f;
}

QPointF alignmentPoint(const QRectF& box, QPointF alignment)
{
    return box.center() + QPointF(alignment.x() * box.width() / 2, alignment.y() * box.height() / 2);
}

void applyPopFrame(QPainter& painter, const QRectF& box, QPointF alignment, const DPopFrame& frame)
{
    painter.setOpacity(painter.opacity() * std::clamp(frame.opacity, 0.0, 1.0));
    painter.translate(frame.offset);
    const QPointF origin = alignmentPoint(box, alignment);
    painter.translate(origin);
    painter.scale(frame.scale, frame.scale);
    painter.translate(-origin);
}

QPointF zoomAlignment(std::optional<QPointF> origin, QSizeF window)
{
    if (!origin || window.width() <= 0 || window.height() <= 0) {
        return {0, 0};
    }
    return {std::clamp(origin->x() / window.width() * 2 - 1, -1.0, 1.0),
        std::clamp(origin->y() / window.height() * 2 - 1, -1.0, 1.0)};
}

QPointF pointerAlignment(QPointF pointer, const QRectF& box)
{
    if (box.width() <= 0 || box.height() <= 0) {
        return {0, 0};
    }
    return {std::clamp((pointer.x() - box.left()) / box.width() * 2 - 1, -1.0, 1.0),
        std::clamp((pointer.y() - box.top()) / box.height() * 2 - 1, -1.0, 1.0)};
}

// ---- lazily made controllers

DLazyAnimation::DLazyAnimation(QWidget* owner, int64_t durationMs, std::optional<int64_t> reverseMs)
    : _owner(owner)
    , _durationMs(durationMs)
    , _reverseMs(reverseMs)
{
}

AnimationController& DLazyAnimation::get()
{
    if (!_c) {
        _c = std::make_unique<AnimationController>(
            *UiEnvironment::of(_owner).frameClock, _owner, _durationMs, _reverseMs);
        _c->setValue(_initial);
        QObject::connect(_c.get(), &AnimationController::valueChanged, _owner, qOverload<>(&QWidget::update));
    }
    return *_c;
}

DPressScale::DPressScale(QWidget* owner, double pressedScale)
    : _owner(owner)
    , _pressedScale(pressedScale)
    , _anim(owner, dmotion::kPressIn)
{
    _anim.setInitial(1.0);
}

DPressScale::DPressScale(
    QWidget* owner, double pressedScale, int64_t pressMs, Curve pressCurve, int64_t releaseMs, Curve releaseCurve)
    : _owner(owner)
    , _pressedScale(pressedScale)
    , _pressMs(pressMs)
    , _pressCurve(std::move(pressCurve))
    , _releaseMs(releaseMs)
    , _releaseCurve(std::move(releaseCurve))
    , _anim(owner, pressMs)
{
    _anim.setInitial(1.0);
}

void DPressScale::setPressed(bool pressed)
{
    if (pressed == _pressed) {
        return;
    }
    _pressed = pressed;
    auto& c = _anim.get();
    // Overshooting curves may leave 0..1 for a moment.
    c.setBounds(-AnimationController::kUnbounded, AnimationController::kUnbounded);
    if (pressed) {
        c.animateTo(_pressedScale, DMotion::of(_owner, _pressMs), _pressCurve);
    } else {
        c.animateTo(1.0, DMotion::of(_owner, _releaseMs), _releaseCurve);
    }
}

DColorTween::DColorTween(QWidget* owner, int64_t durationMs, Curve curve)
    : _owner(owner)
    , _durationMs(durationMs)
    , _curve(std::move(curve))
    , _anim(owner, durationMs)
{
    _anim.setInitial(1.0);
}

void DColorTween::set(QRgb target)
{
    if (!_has) {
        _has = true;
        _from = _to = target;
        return;
    }
    if (target == _to) {
        return;
    }
    _from = value();
    _to = target;
    auto& c = _anim.get();
    c.setDuration(DMotion::of(_owner, _durationMs));
    c.forward(0.0);
}

void DColorTween::jump(QRgb target)
{
    _has = true;
    _from = _to = target;
    if (_anim.exists()) {
        _anim.get().setValue(1.0);
    }
}

QRgb DColorTween::value() const
{
    return lerpColor(_from, _to, _curve(std::clamp(_anim.value(), 0.0, 1.0)));
}

DValueTween::DValueTween(QWidget* owner, int64_t durationMs, Curve curve)
    : _owner(owner)
    , _durationMs(durationMs)
    , _curve(std::move(curve))
    , _anim(owner, durationMs)
{
    _anim.setInitial(1.0);
}

void DValueTween::set(double target, std::optional<int64_t> durationMs)
{
    if (!_has) {
        jump(target);
        return;
    }
    if (target == _to) {
        return;
    }
    _from = value();
    _to = target;
    auto& c = _anim.get();
    c.setDuration(DMotion::of(_owner, durationMs.value_or(_durationMs)));
    c.forward(0.0);
}

void DValueTween::jump(double target)
{
    _has = true;
    _from = _to = target;
    if (_anim.exists()) {
        _anim.get().setValue(1.0);
    }
}

double DValueTween::value() const
{
    return _from + (_to - _from) * _curve(std::clamp(_anim.value(), 0.0, 1.0));
}

// ---- switch layers

DSwitchLayers::DSwitchLayers(QWidget* owner, int64_t forwardMs, int64_t reverseMs)
    : _owner(owner)
    , _forwardMs(forwardMs)
    , _reverseMs(reverseMs)
{
}

DSwitchLayers::~DSwitchLayers() = default;

bool DSwitchLayers::set(const QVariant& key)
{
    if (_hasCurrent && key == _current) {
        return false;
    }
    _prune();
    auto entry = std::make_unique<Entry>();
    entry->key = key;
    if (_hasCurrent) {
        const auto& env = UiEnvironment::of(_owner);
        const int64_t fwd = DMotion::of(_owner, _forwardMs);
        const int64_t rev = DMotion::of(_owner, _reverseMs);
        for (auto& e : _entries) {
            if (e->leaving) {
                continue;
            }
            e->leaving = true;
            if (!e->anim) {
                e->anim = std::make_unique<AnimationController>(*env.frameClock, _owner, fwd, rev);
                e->anim->setValue(1.0);
                QObject::connect(
                    e->anim.get(), &AnimationController::valueChanged, _owner, qOverload<>(&QWidget::update));
                QObject::connect(
                    e->anim.get(), &AnimationController::statusChanged, _owner, [this](AnimationStatus st) {
                        if (st == AnimationStatus::dismissed && onSettled) {
                            onSettled();
                        }
                    });
            }
            e->anim->setDuration(fwd);
            e->anim->setReverseDuration(rev);
            e->anim->reverse();
        }
        entry->anim = std::make_unique<AnimationController>(*env.frameClock, _owner, fwd, rev);
        QObject::connect(entry->anim.get(), &AnimationController::valueChanged, _owner, qOverload<>(&QWidget::update));
        QObject::connect(entry->anim.get(), &AnimationController::statusChanged, _owner, [this](AnimationStatus st) {
            if ((st == AnimationStatus::completed || st == AnimationStatus::dismissed) && onSettled) {
                onSettled();
            }
        });
        entry->anim->forward(0.0);
    }
    _current = key;
    _hasCurrent = true;
    _entries.push_back(std::move(entry));
    _prune();
    _owner->update();
    return true;
}

void DSwitchLayers::_prune()
{
    _entries.erase(std::remove_if(_entries.begin(), _entries.end(),
                       [](const std::unique_ptr<Entry>& e) {
                           return e->leaving && e->anim && e->anim->status() == AnimationStatus::dismissed;
                       }),
        _entries.end());
}

std::vector<DSwitchLayers::Layer> DSwitchLayers::layers() const
{
    std::vector<Layer> out;
    const Curve in = curves::emphasizedDecelerate();
    const Curve outCurve = curves::emphasizedAccelerate();
    for (const auto& e : _entries) {
        if (e->leaving && e->anim && e->anim->status() == AnimationStatus::dismissed) {
            continue;
        }
        const double v = e->anim ? std::clamp(e->anim->value(), 0.0, 1.0) : 1.0;
        out.push_back({e->key, e->leaving ? outCurve(v) : in(v), v, e->leaving});
    }
    std::stable_partition(out.begin(), out.end(), [](const Layer& l) { return l.leaving; });
    return out;
}

// ---- morphing icon and text

DMorphIcon::DMorphIcon(QWidget* owner, DMorphStyle style)
    : _style(style)
    , _layers(owner, dmotion::kSwitch, dmotion::kSwitch * 7 / 10)
    , _color(owner, dmotion::kColorMorph)
{
}

void DMorphIcon::set(DGlyph glyph, QRgb color)
{
    const bool first = !_layers.hasCurrent();
    const QVariant old = _layers.current();
    const bool switched = _layers.set(QVariant::fromValue(static_cast<uint>(glyph.codePoint)));
    if (first || !switched) {
        _color.set(color); // same icon: the colour tweens
        return;
    }
    // The leaving icon keeps the colour it had; the new one arrives in its own.
    _leavingColors[old.toUInt()] = _color.value();
    _color.jump(color);
}

void DMorphIcon::paint(QPainter& painter, const QRectF& rect, double size) const
{
    for (const auto& layer : _layers.layers()) {
        const double a = layer.a;
        const QColor color
            = qc(layer.leaving ? _leavingColors.value(layer.key.toUInt(), _color.value()) : _color.value());
        painter.save();
        painter.setOpacity(painter.opacity() * std::clamp(a, 0.0, 1.0));
        const QPointF c = rect.center();
        painter.translate(c);
        if (_style != DMorphStyle::fade) {
            const double s = 0.55 + 0.45 * a;
            painter.scale(s, s);
        }
        if (_style == DMorphStyle::spin) {
            const double turns = layer.leaving ? 0.25 * (1 - a) : -0.25 * (1 - a);
            painter.rotate(turns * 360);
        }
        painter.translate(-c);
        paintGlyph(painter, rect, DGlyph{static_cast<char32_t>(layer.key.toUInt())}, size, color);
        painter.restore();
    }
}

DMorphText::DMorphText(QWidget* owner)
    : _layers(owner, dmotion::kSwitch, dmotion::kSwitch * 6 / 10)
{
}

void DMorphText::set(const QString& text)
{
    _text = text;
    _layers.set(text);
}

void DMorphText::paint(QPainter& painter, const QRectF& rect, int flags) const
{
    const double h = painter.fontMetrics().height();
    for (const auto& layer : _layers.layers()) {
        painter.save();
        painter.setOpacity(painter.opacity() * std::clamp(layer.a, 0.0, 1.0));
        const double dy = (layer.leaving ? -1 : 1) * (1 - layer.a) * 0.35 * h;
        painter.drawText(rect.translated(0, dy), flags, layer.key.toString());
        painter.restore();
    }
}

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
