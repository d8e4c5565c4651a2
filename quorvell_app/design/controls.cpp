#include "design/controls.h"

#include "design/feedback.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEnterEvent>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace quorvell {

namespace {

constexpr QRgb kWhite = 0xFFFFFFFF;
constexpr QRgb kBlack = 0xFF000000;
constexpr QRgb kClear = 0x00000000;
constexpr QRgb kLightOnFill = 0x14FFFFFF; // white at 8 %
constexpr QRgb kDarkOnFill = 0x29000000; // black at 16 %

Curve buttonCurve()
{
    return curves::cubic(0.33, 1.0, 0.68, 1.0);
}

Curve overshoot()
{
    return curves::cubic(0.34, 1.56, 0.64, 1.0);
}

void scaleAbout(QPainter& p, QPointF centre, double s)
{
    p.translate(centre);
    p.scale(s, s);
    p.translate(-centre);
}

} // namespace

QString toString(DButtonKind kind)
{
    static const char* names[] = {"filled", "tonal", "ghost", "danger"};
    return QStringLiteral("DButtonKind.") + QLatin1String(names[static_cast<int>(kind)]);
}

QString toString(DButtonSize size)
{
    return size == DButtonSize::small ? QStringLiteral("DButtonSize.small") : QStringLiteral("DButtonSize.medium");
}

// ---- hover listener

HoverListener::HoverListener(QWidget* target)
    : QObject(target)
    , _target(target)
{
    target->setAttribute(Qt::WA_Hover);
    target->installEventFilter(this);
}

void HoverListener::setOnTap(std::function<void()> onTap)
{
    _onTap = std::move(onTap);
    if (!_onTap && _pressed) {
        _set(_hovered, false);
    }
}

void HoverListener::_set(bool hovered, bool pressed)
{
    if (hovered == _hovered && pressed == _pressed) {
        return;
    }
    _hovered = hovered;
    _pressed = pressed;
    Q_EMIT changed();
}

bool HoverListener::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != _target) {
        return false;
    }
    switch (event->type()) {
    case QEvent::Enter:
        _set(true, _pressed);
        break;
    case QEvent::Leave:
        _set(false, false);
        break;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
        auto* e = static_cast<QMouseEvent*>(event);
        if (e->button() == Qt::RightButton && _onSecondary) {
            _onSecondary(_target->mapTo(_target->window(), e->position()));
            return true;
        }
        if (e->button() == Qt::LeftButton && _onTap) {
            _set(true, true);
            return true;
        }
        break;
    }
    case QEvent::MouseButtonRelease: {
        auto* e = static_cast<QMouseEvent*>(event);
        if (e->button() == Qt::LeftButton && _pressed) {
            const bool inside = _target->rect().contains(e->position().toPoint());
            _set(inside, false);
            if (inside && _onTap) {
                auto tap = _onTap; // the handler may delete the control
                tap();
            }
            return true;
        }
        break;
    }
    default:
        break;
    }
    return false;
}

// ---- base

DControl::DControl(QWidget* parent)
    : QWidget(parent)
    , _hover(new HoverListener(this))
{
    DColors::follow(this, [this] { update(); });
    setFocusPolicy(Qt::NoFocus);
}

// ---- button

DesktopButton::DesktopButton(const QString& label, std::function<void()> onTap, DButtonKind kind, DButtonSize size,
    std::optional<DGlyph> icon, bool expand, QWidget* parent)
    : DControl(parent)
    , _label(label)
    , _kind(kind)
    , _size(size)
    , _icon(icon)
    , _press(this, 0.97)
    , _overlay(this, 120, buttonCurve())
    , _morphIcon(this, DMorphStyle::scale)
    , _morphText(this)
{
    setSizePolicy(expand ? QSizePolicy::Expanding : QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(label);
    _morphText.set(label);
    connect(_hover, &HoverListener::changed, this, [this] { _refresh(); });
    setOnTap(std::move(onTap));
}

void DesktopButton::setLabel(const QString& label)
{
    _label = label;
    setAccessibleName(label);
    _morphText.set(label);
    updateGeometry();
    update();
}

void DesktopButton::setOnTap(std::function<void()> onTap)
{
    _onTap = std::move(onTap);
    _hover->setOnTap(_onTap ? std::function<void()>([this] {
        auto tap = _onTap;
        tap();
    })
                            : std::function<void()>());
    setCursor(_onTap ? Qt::PointingHandCursor : Qt::ArrowCursor);
    _refresh();
}

void DesktopButton::setKind(DButtonKind kind)
{
    _kind = kind;
    _refresh();
}

QRgb DesktopButton::ink() const
{
    const auto& c = colors();
    const bool on = enabledByTap();
    switch (_kind) {
    case DButtonKind::filled:
    case DButtonKind::danger:
        return on ? kWhite : c.textDisabled;
    case DButtonKind::tonal:
        return on ? c.accentPrimary : c.textDisabled;
    case DButtonKind::ghost:
        return on ? c.textPrimary : c.textDisabled;
    }
    return c.textPrimary;
}

QRgb DesktopButton::shownFill() const
{
    const auto& c = colors();
    const bool on = enabledByTap();
    QRgb fill = kClear;
    switch (_kind) {
    case DButtonKind::filled:
        fill = on ? c.accentPrimary : c.borderDivider;
        break;
    case DButtonKind::tonal:
        fill = c.selected;
        break;
    case DButtonKind::ghost:
        fill = kClear;
        break;
    case DButtonKind::danger:
        fill = on ? c.danger : c.borderDivider;
        break;
    }
    return blendOver(_overlay.value(), fill);
}

void DesktopButton::_refresh()
{
    const auto& c = colors();
    const bool on = enabledByTap();
    const bool solid = _kind == DButtonKind::filled || _kind == DButtonKind::danger;
    QRgb overlay = kClear;
    if (on && _hover->pressed()) {
        overlay = solid ? kDarkOnFill : c.pressed;
    } else if (on && _hover->hovered()) {
        overlay = solid ? kLightOnFill : c.hover;
    }
    _overlay.set(overlay);
    _press.setPressed(on && _hover->pressed());
    if (_icon) {
        _morphIcon.set(*_icon, ink());
    }
    update();
}

QSize DesktopButton::sizeHint() const
{
    const bool small = _size == DButtonSize::small;
    const DTextStyle style = DType::label().withSize(small ? 12 : 13, small ? 16 : 18);
    const QFontMetricsF fm(style.font());
    const double padX = small ? 12 : 16;
    const double padY = small ? 6 : 9;
    const double iconSize = small ? 14 : 16;
    double w = 2 * padX + fm.horizontalAdvance(_label);
    if (_icon) {
        w += iconSize + 8;
    }
    return QSize(static_cast<int>(std::ceil(w)), static_cast<int>(std::ceil(2 * padY + style.lineHeight)));
}

void DesktopButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const QRectF box(rect());
    scaleAbout(p, box.center(), _press.scale());
    p.setPen(Qt::NoPen);
    p.setBrush(qc(shownFill()));
    p.drawRoundedRect(box, 6, 6);

    const bool small = _size == DButtonSize::small;
    const DTextStyle style = DType::label().withSize(small ? 12 : 13, small ? 16 : 18);
    const QFont font = style.font();
    const QFontMetricsF fm(font);
    const double iconSize = small ? 14 : 16;
    const double textW = fm.horizontalAdvance(_label);
    const double contentW = textW + (_icon ? iconSize + 8 : 0);
    double x = box.center().x() - contentW / 2;
    if (_icon) {
        _morphIcon.paint(p, QRectF(x, box.center().y() - iconSize / 2, iconSize, iconSize), iconSize);
        x += iconSize + 8;
    }
    p.setFont(font);
    p.setPen(qc(ink()));
    _morphText.paint(p, QRectF(x, 0, textW + 1, box.height()), Qt::AlignLeft | Qt::AlignVCenter);
}

// ---- icon button

DesktopIconButton::DesktopIconButton(DGlyph icon, std::function<void()> onTap, Options options, QWidget* parent)
    : DControl(parent)
    , _icon(icon)
    , _o(std::move(options))
    , _press(this, 0.9)
    , _fill(this, 120)
    , _morph(this, DMorphStyle::scale)
{
    setFixedSize(sizeHint());
    if (!_o.tooltip.isEmpty()) {
        _tooltip = new DesktopTooltip(this, _o.tooltip);
        setAccessibleName(_o.tooltip);
    }
    connect(_hover, &HoverListener::changed, this, [this] { _refresh(); });
    setOnTap(std::move(onTap));
}

void DesktopIconButton::setIcon(DGlyph icon)
{
    _icon = icon;
    _refresh();
}

void DesktopIconButton::setOnTap(std::function<void()> onTap)
{
    _onTap = std::move(onTap);
    _hover->setOnTap(_onTap ? std::function<void()>([this] {
        auto tap = _onTap;
        tap();
    })
                            : std::function<void()>());
    setCursor(_onTap ? Qt::PointingHandCursor : Qt::ArrowCursor);
    _refresh();
}

QRgb DesktopIconButton::iconColor() const
{
    if (_o.color) {
        return *_o.color;
    }
    const auto& c = colors();
    if (!_onTap) {
        return c.textDisabled;
    }
    return _hover->hovered() || _hover->pressed() ? c.textPrimary : c.textSecondary;
}

QRgb DesktopIconButton::shownFill() const
{
    return blendOver(_fill.value(), _o.background.value_or(kClear));
}

void DesktopIconButton::_refresh()
{
    const auto& c = colors();
    QRgb overlay = kClear;
    if (_onTap && _hover->pressed()) {
        overlay = c.pressed;
    } else if (_onTap && _hover->hovered()) {
        overlay = c.hover;
    }
    _fill.set(overlay);
    _press.setPressed(_onTap && _hover->pressed());
    _morph.set(_icon, iconColor());
    update();
}

QSize DesktopIconButton::sizeHint() const
{
    const int s = static_cast<int>(std::ceil(_o.size));
    return {s, s};
}

void DesktopIconButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box(0, 0, _o.size, _o.size);
    scaleAbout(p, box.center(), _press.scale());
    const double r = std::min(_o.radius.value_or(999), _o.size / 2);
    p.setPen(Qt::NoPen);
    p.setBrush(qc(shownFill()));
    p.drawRoundedRect(box, r, r);
    _morph.paint(p, box, _o.iconSize);
}

// ---- island button

IslandIconButton::IslandIconButton(DGlyph icon, std::optional<DGlyph> activeIcon, const QString& tooltip,
    std::function<void(QPointF)> onTap, double size, double iconSize, QWidget* parent)
    : DControl(parent)
    , _icon(icon)
    , _activeIcon(activeIcon)
    , _onTap(std::move(onTap))
    , _size(size)
    , _iconSize(iconSize)
    , _press(this, 0.84, dmotion::kPressIn, curves::standard(), 380, overshoot())
    , _fill(this, 220)
    , _turns(this, 420, overshoot())
    , _morph(this, DMorphStyle::scale)
{
    setFixedSize(sizeHint());
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(tooltip);
    _tooltip = new DesktopTooltip(this, tooltip);
    _turns.jump(0);
    _hover->setOnTap([this] {
        const QPointF anchor = QPointF(mapTo(window(), QPoint(0, height())));
        auto tap = _onTap;
        if (tap) {
            tap(anchor);
        }
    });
    connect(_hover, &HoverListener::changed, this, [this] { _refresh(); });
    _refresh();
}

void IslandIconButton::setActive(bool active)
{
    _active = active;
    _refresh();
}

void IslandIconButton::setTurns(double turns)
{
    _turns.set(turns);
    update();
}

QRgb IslandIconButton::shownFill() const
{
    return _fill.value();
}

void IslandIconButton::_refresh()
{
    const auto& c = colors();
    const bool light = lightBackground();
    QRgb fill = kClear;
    if (_active) {
        fill = withAlpha(c.accentPrimary, light ? 0.14 : 0.20);
    } else if (_hover->hovered()) {
        fill = light ? withAlpha(kBlack, 0.05) : withAlpha(kWhite, 0.08);
    }
    _fill.set(fill);
    _press.setPressed(_hover->pressed());
    const DGlyph glyph = (_active || _hover->pressed()) ? _activeIcon.value_or(_icon) : _icon;
    _morph.set(glyph, _active ? c.accentPrimary : c.textPrimary);
    update();
}

QSize IslandIconButton::sizeHint() const
{
    const int s = static_cast<int>(std::ceil(_size));
    return {s, s};
}

void IslandIconButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box(0, 0, _size, _size);
    scaleAbout(p, box.center(), _press.scale());
    p.setPen(Qt::NoPen);
    p.setBrush(qc(_fill.value()));
    p.drawEllipse(box);
    p.translate(box.center());
    p.rotate(_turns.value() * 360);
    p.translate(-box.center());
    _morph.paint(p, box, _iconSize);
}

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
    if (!_measureQueued) {
        // Measured after the frame; a changed layout repaints.
        _measureQueued = true;
        QMetaObject::invokeMethod(
            this, [this] { _measure(); }, Qt::QueuedConnection);
    }
}

// ---- text field

DesktopTextField::DesktopTextField(Options options, QWidget* parent)
    : DControl(parent)
    , _o(std::move(options))
    , _focus(this, 180)
{
    _focus.jump(0);
    setCursor(Qt::IBeamCursor);
    if (_o.maxLines == 1) {
        _line = new QLineEdit(this);
        _line->setFrame(false);
        _line->setPlaceholderText(_o.hint);
        if (_o.maxLength) {
            _line->setMaxLength(*_o.maxLength);
        }
        if (_o.obscure) {
            _line->setEchoMode(QLineEdit::Password);
        }
        _line->setContextMenuPolicy(Qt::DefaultContextMenu);
        _line->installEventFilter(this);
        connect(_line, &QLineEdit::textChanged, this, [this](const QString& t) {
            if (_o.onChanged) {
                _o.onChanged(t);
            }
        });
        connect(_line, &QLineEdit::returnPressed, this, [this] {
            if (_o.onSubmitted) {
                _o.onSubmitted(_line->text());
            }
        });
        _line->setAccessibleName(_o.hint);
    } else {
        _multi = new QPlainTextEdit(this);
        _multi->setFrameShape(QFrame::NoFrame);
        _multi->setPlaceholderText(_o.hint);
        _multi->installEventFilter(this);
        _multi->setAccessibleName(_o.hint);
        connect(_multi, &QPlainTextEdit::textChanged, this, [this] {
            QString t = _multi->toPlainText();
            if (_o.maxLength && t.size() > *_o.maxLength) {
                t.truncate(*_o.maxLength);
                _multi->setPlainText(t);
                _multi->moveCursor(QTextCursor::End);
                return;
            }
            if (_o.onChanged) {
                _o.onChanged(t);
            }
        });
    }
    DColors::follow(this, [this] {
        _style();
        update();
    });
    _style();
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QWidget* DesktopTextField::input() const
{
    return _line != nullptr ? static_cast<QWidget*>(_line) : static_cast<QWidget*>(_multi);
}

QString DesktopTextField::text() const
{
    return _line != nullptr ? _line->text() : _multi->toPlainText();
}

void DesktopTextField::setText(const QString& text)
{
    if (_line != nullptr) {
        _line->setText(text);
    } else {
        _multi->setPlainText(text);
    }
}

void DesktopTextField::_style()
{
    const auto& c = colors();
    const QString sheet
        = QStringLiteral("background: transparent; border: none; color: %1; selection-background-color: %2; "
                         "selection-color: %1; lineedit-password-character: 8226;")
              .arg(
                  qc(c.textPrimary).name(QColor::HexArgb), qc(blendOver(c.selected, c.elevated)).name(QColor::HexArgb));
    QWidget* in = input();
    in->setStyleSheet(sheet);
    QPalette pal = in->palette();
    pal.setColor(QPalette::Text, qc(c.textPrimary));
    pal.setColor(QPalette::PlaceholderText, qc(c.textSecondary));
    in->setPalette(pal);
    QFont f = DType::body().font();
    in->setFont(f);
}

QSize DesktopTextField::sizeHint() const
{
    const int lines = _line != nullptr ? 1 : std::max(_o.minLines.value_or(1), 1);
    return QSize(240, 8 * 2 + 20 * lines + 2);
}

void DesktopTextField::resizeEvent(QResizeEvent*)
{
    const double left = 12 + (_o.icon ? 16 + 8 : 0);
    input()->setGeometry(QRect(
        static_cast<int>(left), 8, std::max(0, width() - static_cast<int>(left) - 12), std::max(0, height() - 16)));
}

void DesktopTextField::showEvent(QShowEvent* event)
{
    DControl::showEvent(event);
    if (_o.autofocus && !_autofocusDone) {
        _autofocusDone = true;
        input()->setFocus(Qt::OtherFocusReason);
    }
}

bool DesktopTextField::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == input()) {
        if (event->type() == QEvent::FocusIn) {
            _setFocused(true);
        } else if (event->type() == QEvent::FocusOut) {
            _setFocused(false);
        }
    }
    return DControl::eventFilter(watched, event);
}

void DesktopTextField::_setFocused(bool on)
{
    if (on == _focused) {
        return;
    }
    _focused = on;
    _focus.set(on ? 1 : 0);
    update();
}

void DesktopTextField::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const auto& c = colors();
    const double f = std::clamp(_focus.value(), 0.0, 1.0);
    const QRectF box = QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75);
    if (f > 0) {
        // The glow: the accent at 18 % spreading 3 px.
        p.setPen(Qt::NoPen);
        p.setBrush(qc(withAlpha(c.accentPrimary, 0.18 * f)));
        QPainterPath glow;
        glow.addRoundedRect(QRectF(rect()), 6, 6);
        p.drawPath(glow);
    }
    const QRectF frame = box.adjusted(2.25, 2.25, -2.25, -2.25);
    p.setBrush(qc(c.elevated));
    QPen pen(qc(lerpColor(c.borderSubtle, c.accentPrimary, f)), 1.0 + 0.5 * f);
    p.setPen(pen);
    p.drawRoundedRect(frame, 6, 6);
    if (_o.icon) {
        paintGlyph(p, QRectF(12, (height() - 16) / 2.0, 16, 16), *_o.icon, 16, qc(c.textSecondary));
    }
}

// ---- secondary click

SecondaryClickArea::SecondaryClickArea(QWidget* child, std::function<void(QPointF)> onSecondaryClick)
    : QObject(child)
    , _child(child)
    , _onClick(std::move(onSecondaryClick))
{
    if (_onClick) {
        child->installEventFilter(this);
    }
}

bool SecondaryClickArea::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == _child && event->type() == QEvent::MouseButtonPress) {
        auto* e = static_cast<QMouseEvent*>(event);
        if (e->button() == Qt::RightButton) {
            // Claimed at the press, so it wins over the row's own gestures.
            const QPointF pos = _child->mapTo(_child->window(), e->position());
            auto cb = _onClick;
            cb(pos);
            return true;
        }
    }
    return false;
}

// ---- accessibility

namespace {

class DAccessibleControl : public QAccessibleWidget {
public:
    DAccessibleControl(QWidget* w, QAccessible::Role role)
        : QAccessibleWidget(w, role)
    {
    }
    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        if (auto* sw = qobject_cast<DesktopSwitch*>(widget())) {
            s.checkable = true;
            s.checked = sw->value();
            s.disabled = !sw->hover().hasTap();
        } else if (auto* b = qobject_cast<DControl*>(widget())) {
            s.disabled = !b->hover().hasTap();
        }
        return s;
    }
};

QAccessibleInterface* designAccessibleFactory(const QString& className, QObject* object)
{
    auto* w = qobject_cast<QWidget*>(object);
    if (w == nullptr) {
        return nullptr;
    }
    if (className == QLatin1String("quorvell::DesktopSwitch")) {
        return new DAccessibleControl(w, QAccessible::CheckBox);
    }
    if (className == QLatin1String("quorvell::DesktopButton")
        || className == QLatin1String("quorvell::DesktopIconButton")
        || className == QLatin1String("quorvell::IslandIconButton")) {
        return new DAccessibleControl(w, QAccessible::Button);
    }
    return nullptr;
}

} // namespace

void installDesignAccessibility()
{
    static bool installed = false;
    if (!installed) {
        installed = true;
        QAccessible::installFactory(designAccessibleFactory);
    }
}

} // namespace quorvell
