#pragma once

#include "ui/scoped_value.h"

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

namespace quorvell {

// The one immutable colour set of the desktop interface. Every value is
// 32-bit ARGB (alpha in the top byte). A changed set is a new object.
struct DColorSet {
    QRgb bg;
    QRgb sidebar;
    QRgb titleBar;
    QRgb floatingBar;
    QRgb accentText;
    QRgb chatList;
    QRgb detailsPanel;
    QRgb sidebarIcon;
    QRgb thread;
    QRgb threadGlow;
    QRgb threadEdge;
    QRgb elevated;
    QRgb hover;
    QRgb pressed;
    QRgb selected;
    QRgb borderHairline;
    QRgb borderSubtle;
    QRgb borderMenu;
    QRgb borderDivider;
    QRgb textPrimary;
    QRgb textSecondary;
    QRgb textTertiary;
    QRgb textDisabled;
    QRgb textFaint;
    QRgb accentPrimary;
    QRgb accentPrimaryAlt;
    QRgb success;
    QRgb callLive;
    QRgb successText;
    QRgb warning;
    QRgb danger;
    QRgb bubbleSelfStart;
    QRgb bubbleSelfEnd;
    std::optional<QRgb> bubbleSelfMid;
    std::optional<QRgb> bubbleSelfMid2;
    QRgb bubblePeer;
    QRgb unreadDot;
    QRgb unreadRoom;
    QRgb unreadChannel;
    QRgb unreadRail;
    QRgb avatarFill;
    QRgb mutedInk;
    QRgb deliveryIndicator;
    QRgb mentionBg;
    QRgb scrim;

    bool operator==(const DColorSet&) const = default;

    // The 31 tokens a theme may replace; a replacement left empty keeps the
    // old value, so copyWith never clears a token.
    struct Changes {
        std::optional<QRgb> accentPrimary, accentPrimaryAlt, bg, borderDivider, borderHairline, borderMenu,
            borderSubtle, bubbleSelfEnd, bubbleSelfMid, bubbleSelfMid2, bubbleSelfStart, chatList, danger,
            deliveryIndicator, detailsPanel, elevated, hover, mentionBg, pressed, selected, sidebar, textDisabled,
            textFaint, textPrimary, textSecondary, textTertiary, titleBar, unreadChannel, unreadDot, unreadRail,
            unreadRoom;
    };
    std::shared_ptr<const DColorSet> copyWith(const Changes& changes) const;

    // The background's WCAG relative luminance is below 0.5.
    bool isDark() const;

    static const std::shared_ptr<const DColorSet>& builtinDark();
    static const std::shared_ptr<const DColorSet>& builtinLight();
};

using DColorSetPtr = std::shared_ptr<const DColorSet>;

inline QColor qc(QRgb argb)
{
    return QColor::fromRgba(argb);
}
// The colour with its alpha replaced (0..1, rounded to 8 bits).
QRgb withAlpha(QRgb argb, double alpha);
// a blended over b (source-over), as one opaque-or-not colour.
QRgb blendOver(QRgb top, QRgb bottom);
// a moved toward b by t (0..1), every channel alpha included.
QRgb lerpColor(QRgb a, QRgb b, double t);
// WCAG 2 relative luminance of the colour's RGB.
double relativeLuminance(QRgb argb);

// Shared elevation of the overlays: shadows, corner radii.
struct DShadow {
    QRgb color;
    double dx, dy, blur;
};
inline constexpr DShadow kFloatingShadow{0x94000000, 0, 26, 64};
inline constexpr DShadow kModalShadow{0xA6000000, 0, 50, 130};
inline constexpr double kMenuRadius = 10;
inline constexpr double kDialogRadius = 14;
inline constexpr double kTooltipRadius = 6;

// The colour set carried down the widget tree. Carriers compare sets by
// identity, so a rebuilt but equal set still reaches every dependant.
inline const ScopeKey<DColorSetPtr> kDColors{"desktop_colors"};

struct DColors {
    // The nearest carrier's set; without one the built-in set of the
    // platform's brightness (never a themed set).
    static const DColorSet& of(const QWidget* widget);
    static DColorSetPtr ptrOf(const QWidget* widget);
    // The nearest carrier's set, or none.
    static DColorSetPtr maybeOf(const QWidget* widget);
    // Makes `at` carry `set` for its subtree; none leaves it as it is.
    static void carry(const DColorSetPtr& set, QWidget* at);
    // Repaints `widget` whenever the set it resolves to is replaced (the
    // dependency a view takes by reading its colours).
    static void follow(QWidget* widget, std::function<void()> onChange = {});
    // Whether the platform's own palette is dark.
    static bool platformIsDark();
};

// HSV rules of the appearance settings.
struct Hsv {
    double h; // degrees 0..360
    double s; // 0..1
    double v; // 0..1
    double a; // 0..1
};
Hsv toHsv(QRgb argb);
QRgb fromHsv(const Hsv& hsv);

// Only the value changes: clamped to 0.45..1 when dark, to 0.3..0.9 otherwise.
QRgb legibleAccent(QRgb color, bool dark);
// Hue + 16 degrees, saturation x 0.9, value + 0.1.
QRgb desktopAccentAlt(QRgb color);

// The preset records the appearance settings own; their tables live with
// those settings, which hand their lookups over in a ThemePresetCatalog.
struct AppThemePreset {
    QString id;
    QRgb accentLight;
    QRgb accentAltLight;
    QRgb accentDark;
    QRgb accentAltDark;
};

struct BubbleStops {
    QRgb start;
    QRgb end;
    std::optional<QRgb> mid;
    std::optional<QRgb> mid2;
};

struct ChatBubbleStylePreset {
    QString id;
    BubbleStops dark;
    BubbleStops light;
};

struct IndicatorColorPreset {
    QString id;
    bool followsTheme = false;
    QRgb light = 0;
    QRgb dark = 0;
};

struct ThemePresetCatalog {
    // Each answers a preset for any id (its own fallback for unknown ones).
    std::function<AppThemePreset(const QString& id)> resolveAppThemePreset;
    std::function<ChatBubbleStylePreset(const QString& id)> resolveChatBubbleStylePreset;
    std::function<IndicatorColorPreset(const QString& id)> resolveIndicatorColorPreset;
};

QRgb resolveIndicatorColor(
    const ThemePresetCatalog& catalog, QRgb accent, bool dark, const std::optional<QString>& indicatorId);

DColorSetPtr applyThemePreset(const ThemePresetCatalog& catalog, const DColorSet& base, const QString& themeId,
    const std::optional<QString>& bubbleId, std::optional<QRgb> customAccent, bool dark,
    const std::optional<QString>& indicatorId);

// The theme of the stock Qt widgets that remain (text fields, scroll bars):
// a palette from the tokens and the design's body font.
struct DesktopMaterialTheme {
    QPalette palette;
    QFont font;
    bool dark;
};
DesktopMaterialTheme desktopMaterialTheme(const DColorSet& set, bool dark);
// Installs the palette and the body font on `widget` (or the application
// when none), and the set as the colour carrier on `widget`.
void applyDesktopTheme(const DColorSetPtr& set, bool dark, QWidget* widget);

} // namespace quorvell
