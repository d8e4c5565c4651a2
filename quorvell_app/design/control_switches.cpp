// Value pickers: the switch and the segmented control.

#include "design/controls.h"
#include "design/controls_p.h"

#include <QAccessible>
#include <QKeyEvent>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace quorvell {

namespace {

using control_ink::kBlack;
using control_ink::kClear;
using control_ink::kWhite;

} // namespace

// ---- switch

DesktopSwitch::DesktopSwitch(
    bool value, std::function<void(bool)> onChanged, const QString& label, double width, double height, QWidget* parent)
    : DControl(parent)
    , _value(value)
    , _w(width)
    , _h(height)
    , _track(this, 220)
    , _position(this, 220, curves::selectionSlide())
    , _stretch(this, 220)
{
    setFixedSize(sizeHint());
    setAccessibleName(label);
    _position.jump(value ? 1 : 0);
    _stretch.jump(1);
    connect(_hover, &HoverListener::changed, this, [this] { _refresh(); });
    setOnChanged(std::move(onChanged));
}

void DesktopSwitch::setOnChanged(std::function<void(bool)> onChanged)
{
    _onChanged = std::move(onChanged);
    _hover->setOnTap(_onChanged ? std::function<void()>([this] {
        auto cb = _onChanged;
        cb(!_value);
    })
                                : std::function<void()>());
    setCursor(_onChanged ? Qt::PointingHandCursor : Qt::ArrowCursor);
    _refresh();
}

void DesktopSwitch::setValue(bool value)
{
    if (value == _value) {
        return;
    }
    _value = value;
    _position.set(value ? 1 : 0);
    _refresh();
    QAccessible::State changed;
    changed.checked = true;
    QAccessibleStateChangeEvent ev(this, changed);
    QAccessible::updateAccessibility(&ev);
}

void DesktopSwitch::setOffColors(std::optional<QRgb> track, std::optional<QRgb> thumb)
{
    _trackOff = track;
    _thumbOff = thumb;
    _refresh();
}

QRgb DesktopSwitch::trackTarget() const
{
    const auto& c = colors();
    const bool light = lightBackground();
    const QRgb ink = light ? kBlack : kWhite;
    const QRgb off = _trackOff.value_or(withAlpha(ink, light ? 0.14 : 0.12));
    if (_value) {
        return c.accentPrimary;
    }
    if (_hover->hovered() && _onChanged) {
        return _trackOff ? lerpColor(*_trackOff, c.textPrimary, 0.12) : withAlpha(ink, light ? 0.22 : 0.18);
    }
    return off;
}

void DesktopSwitch::_refresh()
{
    _track.set(trackTarget());
    const bool pressed = _onChanged && _hover->pressed();
    _stretch.set(pressed ? 1.28 : 1.0, DMotion::of(this, pressed ? 90 : 220));
    update();
}

QRectF DesktopSwitch::thumbRect() const
{
    const double m = margin();
    const double th = _h - 2 * m;
    const double tw = th * _stretch.value();
    const double x = m + _position.value() * (_w - 2 * m - tw);
    return QRectF(x, m, tw, th);
}

QSize DesktopSwitch::sizeHint() const
{
    return QSize(static_cast<int>(std::ceil(_w)), static_cast<int>(std::ceil(_h)));
}

void DesktopSwitch::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!_onChanged) {
        p.setOpacity(0.45);
    }
    p.setPen(Qt::NoPen);
    p.setBrush(qc(_track.value()));
    p.drawRoundedRect(QRectF(0, 0, _w, _h), _h / 2, _h / 2);
    const QRectF thumb = thumbRect();
    const double r = thumb.height() / 2;
    if (!_value && _thumbOff) {
        p.setBrush(qc(0x4D000000));
        p.drawRoundedRect(thumb.translated(0, 1).adjusted(-0.5, -0.5, 0.5, 0.5), r + 0.5, r + 0.5);
    }
    p.setBrush(qc(_value ? kWhite : _thumbOff.value_or(colors().textSecondary)));
    p.drawRoundedRect(thumb, r, r);
    p.setOpacity(1);
    paintFocusRing(p, QRectF(0, 0, _w, _h), _h / 2);
}

// ---- segmented

namespace {
DTextStyle segmentStyle()
{
    return DType::tiny().withWeight(700);
}
constexpr double kStripPad = 3;
constexpr double kSegmentH = 22;
} // namespace

DesktopSegmented::DesktopSegmented(QVariantList values, QStringList labels, QVariant current,
    std::function<void(const QVariant&)> onChanged, QWidget* parent)
    : DControl(parent)
    , _values(std::move(values))
    , _labels(std::move(labels))
    , _current(std::move(current))
    , _onChanged(std::move(onChanged))
    , _slide(this, dmotion::kSelectionSlide)
{
    setMouseTracking(true);
    setFixedSize(sizeHint());
    setCursor(Qt::PointingHandCursor);
    _slide.setInitial(1.0);
    syncFocusPolicy(static_cast<bool>(_onChanged));
    for (int i = 0; i < _values.size(); ++i) {
        _labelColors.push_back(std::make_unique<DColorTween>(this, 180)); // the label's style change
    }
}

QList<QRectF> DesktopSegmented::_layoutSegments() const
{
    const QFontMetricsF fm(segmentStyle().font());
    QList<QRectF> out;
    double x = kStripPad;
    for (int i = 0; i < _values.size(); ++i) {
        const double w = std::ceil(fm.horizontalAdvance(_labels.value(i)) + 20);
        out << QRectF(x, kStripPad, w, kSegmentH);
        x += w;
    }
    return out;
}

QRectF DesktopSegmented::segmentRect(int index) const
{
    return _layoutSegments().value(index);
}

QSize DesktopSegmented::sizeHint() const
{
    const auto segs = _layoutSegments();
    const double w = (segs.isEmpty() ? kStripPad : segs.last().right()) + kStripPad;
    return QSize(static_cast<int>(std::ceil(w)), static_cast<int>(kSegmentH + 2 * kStripPad));
}

void DesktopSegmented::setCurrent(const QVariant& current)
{
    if (current == _current) {
        return;
    }
    const auto before = thumbRect();
    _current = current;
    const int idx = _values.indexOf(current);
    if (_rects && idx >= 0) {
        _thumbFrom = before.value_or(_rects->at(idx));
        _thumbTo = _rects->at(idx);
        _thumbKnown = true;
        auto& c = _slide.get();
        c.setDuration(DMotion::of(this, dmotion::kSelectionSlide));
        c.forward(0.0);
    }
    update();
}

std::optional<QRectF> DesktopSegmented::thumbRect() const
{
    const int idx = _values.indexOf(_current);
    if (!_rects || idx < 0 || !_thumbKnown) {
        return std::nullopt;
    }
    const double t = curves::selectionSlide()(std::clamp(_slide.value(), 0.0, 1.0));
    const QRectF& a = _thumbFrom;
    const QRectF& b = _thumbTo;
    return QRectF(a.left() + (b.left() - a.left()) * t, a.top() + (b.top() - a.top()) * t,
        a.width() + (b.width() - a.width()) * t, a.height() + (b.height() - a.height()) * t);
}

void DesktopSegmented::_measure()
{
    _measureQueued = false;
    const QList<QRectF> now = _layoutSegments();
    bool differs = !_rects || _rects->size() != now.size();
    for (int i = 0; !differs && i < now.size(); ++i) {
        differs = std::abs(now[i].left() - (*_rects)[i].left()) >= 0.5
            || std::abs(now[i].width() - (*_rects)[i].width()) >= 0.5;
    }
    if (!differs) {
        return;
    }
    _rects = now;
    const int idx = _values.indexOf(_current);
    if (idx >= 0) {
        _thumbFrom = _thumbTo = now[idx];
        _thumbKnown = true;
    }
    update();
}

int DesktopSegmented::_indexAt(QPointF pos) const
{
    const auto segs = _layoutSegments();
    for (int i = 0; i < segs.size(); ++i) {
        if (segs[i].contains(pos)) {
            return i;
        }
    }
    return -1;
}

bool DesktopSegmented::event(QEvent* e)
{
    switch (e->type()) {
    case QEvent::HoverMove:
    case QEvent::HoverEnter: {
        const int i = _indexAt(static_cast<QHoverEvent*>(e)->position());
        if (i != _hoverIndex) {
            _hoverIndex = i;
            update();
        }
        break;
    }
    case QEvent::HoverLeave:
    case QEvent::Leave:
        _hoverIndex = -1;
        _pressIndex = -1;
        update();
        break;
    case QEvent::MouseButtonPress: {
        auto* m = static_cast<QMouseEvent*>(e);
        if (m->button() == Qt::LeftButton) {
            _pressIndex = _indexAt(m->position());
            return true;
        }
        break;
    }
    case QEvent::MouseButtonRelease: {
        auto* m = static_cast<QMouseEvent*>(e);
        if (m->button() == Qt::LeftButton) {
            const int i = _indexAt(m->position());
            const int pressed = _pressIndex;
            _pressIndex = -1;
            if (i >= 0 && i == pressed && _onChanged) {
                auto cb = _onChanged;
                cb(_values.at(i));
            }
            return true;
        }
        break;
    }
    default:
        break;
    }
    return DControl::event(e);
}

void DesktopSegmented::keyPressEvent(QKeyEvent* event)
{
    int step = 0;
    switch (event->key()) {
    case Qt::Key_Left:
    case Qt::Key_Up:
        step = layoutDirection() == Qt::RightToLeft && event->key() == Qt::Key_Left ? 1 : -1;
        break;
    case Qt::Key_Right:
    case Qt::Key_Down:
        step = layoutDirection() == Qt::RightToLeft && event->key() == Qt::Key_Right ? -1 : 1;
        break;
    default:
        DControl::keyPressEvent(event);
        return;
    }
    event->accept();
    if (!_onChanged || _values.isEmpty()) {
        return;
    }
    // Stops at either end: the selection never wraps round.
    const int from = std::max(0, static_cast<int>(_values.indexOf(_current)));
    const int to = std::clamp(from + step, 0, static_cast<int>(_values.size()) - 1);
    if (to != _values.indexOf(_current)) {
        auto cb = _onChanged;
        cb(_values.at(to));
    }
}

void DesktopSegmented::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const auto& c = colors();
    const bool light = lightBackground();
    const QRgb ink = light ? kBlack : kWhite;
    const QRgb thumbColor = withAlpha(ink, light ? 0.10 : 0.12);
    p.setPen(Qt::NoPen);
    p.setBrush(qc(withAlpha(ink, 0.05)));
    p.drawRoundedRect(QRectF(rect()), 9, 9);
    if (const auto thumb = thumbRect()) {
        p.setBrush(qc(thumbColor));
        p.drawRoundedRect(*thumb, 7, 7);
    }
    const auto segs = _layoutSegments();
    const int selected = _values.indexOf(_current);
    p.setFont(segmentStyle().font());
    for (int i = 0; i < segs.size(); ++i) {
        QRgb fill = kClear;
        if (i == selected && !_rects) {
            fill = thumbColor; // before the first measurement
        } else if (i != selected && i == _hoverIndex) {
            fill = withAlpha(ink, 0.06);
        }
        if (fill != kClear) {
            p.setPen(Qt::NoPen);
            p.setBrush(qc(fill));
            p.drawRoundedRect(segs[i], 7, 7);
        }
        auto& label = *_labelColors[static_cast<size_t>(i)];
        label.set(i == selected ? c.textPrimary : c.textSecondary);
        p.setPen(qc(label.value()));
        p.drawText(segs[i], Qt::AlignCenter, _labels.value(i));
    }
    paintFocusRing(p, QRectF(rect()), 9);
    if (!_measureQueued) {
        // Measured after the frame; a changed layout repaints.
        _measureQueued = true;
        QMetaObject::invokeMethod(
            this, [this] { _measure(); }, Qt::QueuedConnection);
    }
}

} // namespace quorvell
