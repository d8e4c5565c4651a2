#include "design/colors.h"

#include "design/type.h"

#include <QApplication>
#include <QGuiApplication>

#include <algorithm>
#include <cmath>

namespace quorvell {

const DColorSetPtr& DColorSet::builtinDark()
{
    static const DColorSetPtr set = std::make_shared<const DColorSet>(DColorSet{
        .bg = 0xFF121212,
        .sidebar = 0xFF0E0E0E,
        .titleBar = 0xFF181818,
        .floatingBar = 0xFF262626,
        .accentText = 0xFF9AC5FA,
        .chatList = 0xFF121212,
        .detailsPanel = 0xFF121212,
        .sidebarIcon = 0xFF8E8E8E,
        .thread = 0xFF151515,
        .threadGlow = 0xFF1B1B1B,
        .threadEdge = 0xFF0F0F0F,
        .elevated = 0xFF1C1C1C,
        .hover = 0x12FFFFFF,
        .pressed = 0x1AFFFFFF,
        .selected = 0x264C8DF6,
        .borderHairline = 0x0DFFFFFF,
        .borderSubtle = 0x12FFFFFF,
        .borderMenu = 0x1FFFFFFF,
        .borderDivider = 0x1AFFFFFF,
        .textPrimary = 0xFFEDEDED,
        .textSecondary = 0xFFA3A3A3,
        .textTertiary = 0xFF8C8C8C,
        .textDisabled = 0xFF737373,
        .textFaint = 0xFF555555,
        .accentPrimary = 0xFF4C8DF6,
        .accentPrimaryAlt = 0xFF7C5CE0,
        .success = 0xFF34D399,
        .callLive = 0xFF22C55E,
        .successText = 0xFF6EE7B7,
        .warning = 0xFFF59E0B,
        .danger = 0xFFF43F5E,
        .bubbleSelfStart = 0xFF4C8DF6,
        .bubbleSelfEnd = 0xFF7C5CE0,
        .bubbleSelfMid = std::nullopt,
        .bubbleSelfMid2 = std::nullopt,
        .bubblePeer = 0xFF242424,
        .unreadDot = 0xFF4C8DF6,
        .unreadRoom = 0xFF7C5CE0,
        .unreadChannel = 0xFFA78BFA,
        .unreadRail = 0xFFF43F5E,
        .avatarFill = 0xFF2E2E2E,
        .mutedInk = 0xFFCFCFCF,
        .deliveryIndicator = 0xFF6FA8F7,
        .mentionBg = 0x2D7C5CE0,
        .scrim = 0x8C000000,
    });
    return set;
}

const DColorSetPtr& DColorSet::builtinLight()
{
    static const DColorSetPtr set = std::make_shared<const DColorSet>(DColorSet{
        .bg = 0xFFF6F7FA,
        .sidebar = 0xFFEDEEF2,
        .titleBar = 0xFFF2F3F7,
        .floatingBar = 0xFFFFFFFF,
        .accentText = 0xFF2B6CD4,
        .chatList = 0xFFFFFFFF,
        .detailsPanel = 0xFFFAFBFD,
        .sidebarIcon = 0xFF6B7A8D,
        .thread = 0xFFFFFFFF,
        .threadGlow = 0xFFFFFFFF,
        .threadEdge = 0xFFF2F4F8,
        .elevated = 0xFFFFFFFF,
        .hover = 0x0F000000,
        .pressed = 0x14000000,
        .selected = 0x1F2563EB,
        .borderHairline = 0x0D000000,
        .borderSubtle = 0x14000000,
        .borderMenu = 0x24000000,
        .borderDivider = 0x1F000000,
        .textPrimary = 0xFF14151A,
        .textSecondary = 0xFF5A5E66,
        .textTertiary = 0xFF767B84,
        .textDisabled = 0xFFA0A4AB,
        .textFaint = 0xFFB6BBC3,
        .accentPrimary = 0xFF2563EB,
        .accentPrimaryAlt = 0xFF6D35CF,
        .success = 0xFF059669,
        .callLive = 0xFF16A34A,
        .successText = 0xFF059669,
        .warning = 0xFFD97706,
        .danger = 0xFFDC2626,
        .bubbleSelfStart = 0xFF2563EB,
        .bubbleSelfEnd = 0xFF6D35CF,
        .bubbleSelfMid = std::nullopt,
        .bubbleSelfMid2 = std::nullopt,
        .bubblePeer = 0xFFEDEEF2,
        .unreadDot = 0xFF2563EB,
        .unreadRoom = 0xFF7C3AED,
        .unreadChannel = 0xFF8B5CF6,
        .unreadRail = 0xFFDC2626,
        .avatarFill = 0xFFDCE1E8,
        .mutedInk = 0xFF4A5462,
        .deliveryIndicator = 0xFF2563EB,
        .mentionBg = 0x1F6D35CF,
        .scrim = 0x59000000,
    });
    return set;
}

DColorSetPtr DColorSet::copyWith(const Changes& c) const
{
    DColorSet s = *this;
    auto put = [](QRgb& slot, const std::optional<QRgb>& v) {
        if (v) {
            slot = *v;
        }
    };
    auto putOpt = [](std::optional<QRgb>& slot, const std::optional<QRgb>& v) {
        if (v) {
            slot = *v;
        }
    };
    put(s.accentPrimary, c.accentPrimary);
    put(s.accentPrimaryAlt, c.accentPrimaryAlt);
    put(s.bg, c.bg);
    put(s.borderDivider, c.borderDivider);
    put(s.borderHairline, c.borderHairline);
    put(s.borderMenu, c.borderMenu);
    put(s.borderSubtle, c.borderSubtle);
    put(s.bubbleSelfEnd, c.bubbleSelfEnd);
    putOpt(s.bubbleSelfMid, c.bubbleSelfMid);
    putOpt(s.bubbleSelfMid2, c.bubbleSelfMid2);
    put(s.bubbleSelfStart, c.bubbleSelfStart);
    put(s.chatList, c.chatList);
    put(s.danger, c.danger);
    put(s.deliveryIndicator, c.deliveryIndicator);
    put(s.detailsPanel, c.detailsPanel);
    put(s.elevated, c.elevated);
    put(s.hover, c.hover);
    put(s.mentionBg, c.mentionBg);
    put(s.pressed, c.pressed);
    put(s.selected, c.selected);
    put(s.sidebar, c.sidebar);
    put(s.textDisabled, c.textDisabled);
    put(s.textFaint, c.textFaint);
    put(s.textPrimary, c.textPrimary);
    put(s.textSecondary, c.textSecondary);
    put(s.textTertiary, c.textTertiary);
    put(s.titleBar, c.titleBar);
    put(s.unreadChannel, c.unreadChannel);
    put(s.unreadDot, c.unreadDot);
    put(s.unreadRail, c.unreadRail);
    put(s.unreadRoom, c.unreadRoom);
    return std::make_shared<const DColorSet>(s);
}

double relativeLuminance(QRgb argb)
{
    auto lin = [](int c8) {
        const double c = c8 / 255.0;
        return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * lin(qRed(argb)) + 0.7152 * lin(qGreen(argb)) + 0.0722 * lin(qBlue(argb));
}

bool DColorSet::isDark() const
{
    return relativeLuminance(bg) < 0.5;
}

QRgb withAlpha(QRgb argb, double alpha)
{
    const int a = static_cast<int>(std::lround(std::clamp(alpha, 0.0, 1.0) * 255.0));
    return qRgba(qRed(argb), qGreen(argb), qBlue(argb), a);
}

QRgb blendOver(QRgb top, QRgb bottom)
{
    const double ta = qAlpha(top) / 255.0;
    const double ba = qAlpha(bottom) / 255.0;
    const double oa = ta + ba * (1 - ta);
    if (oa <= 0) {
        return 0;
    }
    auto ch = [&](int t, int b) { return static_cast<int>(std::lround((t * ta + b * ba * (1 - ta)) / oa)); };
    return qRgba(ch(qRed(top), qRed(bottom)), ch(qGreen(top), qGreen(bottom)), ch(qBlue(top), qBlue(bottom)),
        static_cast<int>(std::lround(oa * 255)));
}

QRgb lerpColor(QRgb a, QRgb b, double t)
{
    auto ch = [t](int x, int y) { return static_cast<int>(std::lround(x + (y - x) * t)); };
    return qRgba(ch(qRed(a), qRed(b)), ch(qGreen(a), qGreen(b)), ch(qBlue(a), qBlue(b)), ch(qAlpha(a), qAlpha(b)));
}

// ---- carrier

bool DColors::platformIsDark()
{
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

DColorSetPtr DColors::maybeOf(const QWidget* widget)
{
    return scope::lookup(widget, kDColors).value_or(nullptr);
}

DColorSetPtr DColors::ptrOf(const QWidget* widget)
{
    if (auto set = maybeOf(widget)) {
        return set;
    }
    return platformIsDark() ? DColorSet::builtinDark() : DColorSet::builtinLight();
}

const DColorSet& DColors::of(const QWidget* widget)
{
    if (const std::any* v = scope_detail::find(widget, &kDColors)) {
        if (const auto& set = std::any_cast<const DColorSetPtr&>(*v)) {
            return *set;
        }
    }
    return platformIsDark() ? *DColorSet::builtinDark() : *DColorSet::builtinLight();
}

void DColors::carry(const DColorSetPtr& set, QWidget* at)
{
    if (set) {
        scope::provide(at, kDColors, set);
    }
}

void DColors::follow(QWidget* widget, std::function<void()> onChange)
{
    QPointer<QWidget> w(widget);
    scope::watch<DColorSetPtr>(widget, kDColors, [w, onChange](const std::optional<DColorSetPtr>&) {
        if (onChange) {
            onChange();
        } else if (w) {
            w->update();
        }
    });
}

// ---- HSV

Hsv toHsv(QRgb argb)
{
    const double r = qRed(argb) / 255.0, g = qGreen(argb) / 255.0, b = qBlue(argb) / 255.0;
    const double mx = std::max({r, g, b}), mn = std::min({r, g, b});
    const double d = mx - mn;
    double h = 0;
    if (d > 0) {
        if (mx == r) {
            h = 60 * std::fmod((g - b) / d, 6.0);
        } else if (mx == g) {
            h = 60 * ((b - r) / d + 2);
        } else {
            h = 60 * ((r - g) / d + 4);
        }
    }
    if (h < 0) {
        h += 360;
    }
    return {h, mx > 0 ? d / mx : 0.0, mx, qAlpha(argb) / 255.0};
}

QRgb fromHsv(const Hsv& c)
{
    const double h = std::fmod(std::fmod(c.h, 360.0) + 360.0, 360.0);
    const double chroma = c.v * c.s;
    const double x = chroma * (1 - std::fabs(std::fmod(h / 60.0, 2.0) - 1));
    const double m = c.v - chroma;
    double r = 0, g = 0, b = 0;
    if (h < 60) {
        r = chroma, g = x;
    } else if (h < 120) {
        r = x, g = chroma;
    } else if (h < 180) {
        g = chroma, b = x;
    } else if (h < 240) {
        g = x, b = chroma;
    } else if (h < 300) {
        r = x, b = chroma;
    } else {
        r = chroma, b = x;
    }
    auto to8 = [](double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); };
    return qRgba(to8(r + m), to8(g + m), to8(b + m), to8(c.a));
}

QRgb legibleAccent(QRgb color, bool dark)
{
    Hsv hsv = toHsv(color);
    hsv.v = dark ? std::clamp(hsv.v, 0.45, 1.0) : std::clamp(hsv.v, 0.3, 0.9);
    return fromHsv(hsv);
}

QRgb desktopAccentAlt(QRgb color)
{
    Hsv hsv = toHsv(color);
    hsv.h = std::fmod(hsv.h + 16, 360.0);
    hsv.s = std::clamp(hsv.s * 0.9, 0.0, 1.0);
    hsv.v = std::clamp(hsv.v + 0.1, 0.0, 1.0);
    return fromHsv(hsv);
}

QRgb resolveIndicatorColor(
    const ThemePresetCatalog& catalog, QRgb accent, bool dark, const std::optional<QString>& indicatorId)
{
    const IndicatorColorPreset preset = catalog.resolveIndicatorColorPreset(indicatorId.value_or(QString()));
    if (preset.followsTheme) {
        return accent;
    }
    return dark ? preset.dark : preset.light;
}

DColorSetPtr applyThemePreset(const ThemePresetCatalog& catalog, const DColorSet& base, const QString& themeId,
    const std::optional<QString>& bubbleId, std::optional<QRgb> customAccent, bool dark,
    const std::optional<QString>& indicatorId)
{
    const AppThemePreset theme = catalog.resolveAppThemePreset(themeId);
    const QRgb accent
        = customAccent ? legibleAccent(*customAccent, dark) : (dark ? theme.accentDark : theme.accentLight);
    const QRgb alt = customAccent ? desktopAccentAlt(accent) : (dark ? theme.accentAltDark : theme.accentAltLight);

    DColorSet s = base;
    s.bubbleSelfStart = accent;
    s.bubbleSelfEnd = alt;
    s.bubbleSelfMid = std::nullopt;
    s.bubbleSelfMid2 = std::nullopt;
    if (bubbleId && !bubbleId->isEmpty()) {
        const ChatBubbleStylePreset bubble = catalog.resolveChatBubbleStylePreset(*bubbleId);
        const BubbleStops& stops = dark ? bubble.dark : bubble.light;
        s.bubbleSelfStart = stops.start;
        s.bubbleSelfEnd = stops.end;
        // A middle stop the preset lacks keeps the base set's.
        s.bubbleSelfMid = stops.mid ? stops.mid : base.bubbleSelfMid;
        s.bubbleSelfMid2 = stops.mid2 ? stops.mid2 : base.bubbleSelfMid2;
    }
    s.accentPrimary = accent;
    s.accentPrimaryAlt = alt;
    s.deliveryIndicator = resolveIndicatorColor(catalog, accent, dark, indicatorId);
    s.selected = withAlpha(accent, 0.16);
    s.mentionBg = withAlpha(accent, 0.18);
    return std::make_shared<const DColorSet>(s);
}

DesktopMaterialTheme desktopMaterialTheme(const DColorSet& set, bool dark)
{
    QPalette p;
    const QColor text = qc(set.textPrimary);
    p.setColor(QPalette::Window, qc(set.bg));
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, qc(set.elevated));
    p.setColor(QPalette::AlternateBase, qc(blendOver(set.hover, set.elevated)));
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::PlaceholderText, qc(set.textSecondary));
    p.setColor(QPalette::Button, qc(set.elevated));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, Qt::white);
    p.setColor(QPalette::ToolTipBase, qc(set.elevated));
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::Highlight, qc(blendOver(set.selected, set.elevated)));
    p.setColor(QPalette::HighlightedText, text);
    p.setColor(QPalette::Link, qc(set.accentPrimary));
    p.setColor(QPalette::Mid, qc(set.borderSubtle));
    p.setColor(QPalette::Dark, qc(set.borderDivider));
    p.setColor(QPalette::Light, dark ? QColor(0xFF2A2A2A) : QColor(Qt::white));
    p.setColor(QPalette::Disabled, QPalette::Text, qc(set.textDisabled));
    p.setColor(QPalette::Disabled, QPalette::WindowText, qc(set.textDisabled));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, qc(set.textDisabled));
    return DesktopMaterialTheme{p, DType::body().font(), dark};
}

void applyDesktopTheme(const DColorSetPtr& set, bool dark, QWidget* widget)
{
    const DesktopMaterialTheme theme = desktopMaterialTheme(*set, dark);
    const QPalette& palette = theme.palette;
    const QFont& font = theme.font;
    if (widget != nullptr) {
        widget->setPalette(palette);
        widget->setFont(font);
        DColors::carry(set, widget);
    } else {
        QApplication::setPalette(palette);
        QApplication::setFont(font);
    }
}

} // namespace quorvell
