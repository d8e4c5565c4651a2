// Motion values: glyph painting, the pop-in frame, lazily made controllers,
// tweens, switch layers and the morphing icon and text.

#include "design/motion.h"

#include "ui/curves.h"
#include "ui/ui_environment.h"

#include <QPainter>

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

} // namespace quorvell
