// Buttons: text buttons in their kinds and sizes, icon buttons and the
// island's icon buttons.

#include "design/controls.h"
#include "design/controls_p.h"
#include "design/feedback.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace quorvell {

namespace {

using control_ink::kBlack;
using control_ink::kClear;
using control_ink::kWhite;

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
    const QTransform base = p.transform();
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
    p.setTransform(base);
    paintFocusRing(p, box, 6);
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
    const QTransform base = p.transform();
    scaleAbout(p, box.center(), _press.scale());
    const double r = std::min(_o.radius.value_or(999), _o.size / 2);
    p.setPen(Qt::NoPen);
    p.setBrush(qc(shownFill()));
    p.drawRoundedRect(box, r, r);
    _morph.paint(p, box, _o.iconSize);
    p.setTransform(base);
    paintFocusRing(p, box, r);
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
    syncFocusPolicy(static_cast<bool>(_onTap));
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
    const QTransform base = p.transform();
    scaleAbout(p, box.center(), _press.scale());
    p.setPen(Qt::NoPen);
    p.setBrush(qc(_fill.value()));
    p.drawEllipse(box);
    p.translate(box.center());
    p.rotate(_turns.value() * 360);
    p.translate(-box.center());
    _morph.paint(p, box, _iconSize);
    p.setTransform(base);
    paintFocusRing(p, box, _size / 2);
}

} // namespace quorvell
