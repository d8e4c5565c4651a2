#pragma once

#include "ui/animation_controller.h"
#include "ui/curves.h"

#include <QFont>
#include <QStringList>
#include <QWidget>

#include <cstdint>

namespace quorvell {

// One text style of the design's type scale: no colour (callers add a text
// token), no decoration. Sizes and line heights are pixels.
struct DTextStyle {
    QStringList families;
    double size;
    int weight; // 100..900
    double lineHeight;
    double letterSpacing;

    bool operator==(const DTextStyle&) const = default;
    // The line height as a factor of the size.
    double height() const { return lineHeight / size; }
    QFont font() const;
    DTextStyle withWeight(int w) const
    {
        DTextStyle s = *this;
        s.weight = w;
        return s;
    }
    DTextStyle withSize(double px, double line) const
    {
        DTextStyle s = *this;
        s.size = px;
        s.lineHeight = line;
        return s;
    }
};

// The type scale. "Manrope" comes from Debian's fonts-manrope; Inter and the
// emoji font stand behind it for glyphs it lacks. "Menlo" is not packaged
// for Debian: the mono style falls through to JetBrains Mono
// (fonts-jetbrains-mono).
struct DType {
    static const DTextStyle& display();
    static const DTextStyle& threadTitle();
    static const DTextStyle& title();
    static const DTextStyle& body();
    static const DTextStyle& bodyStrong();
    static const DTextStyle& rowName();
    static const DTextStyle& label();
    static const DTextStyle& caption();
    static const DTextStyle& tiny();
    static const DTextStyle& timeSmall();
    static const DTextStyle& mono();
};

// The design's timing rules.
struct DMotion {
    // Whether motion must be reduced for this widget (the window's
    // reduced-motion setting). Read at every call, never cached.
    static bool reduced(const QWidget* widget);
    // The duration, or zero while motion is reduced.
    static int64_t of(const QWidget* widget, int64_t ms);
    // The eased value of an animation: the value clamped to 0..1, through
    // the in-curve while running forward or completed, through the flipped
    // emphasized accelerate curve while reversing or dismissed.
    static double eased(double value, AnimationStatus status, const Curve& inCurve = curves::emphasizedDecelerate());
    static double eased(const AnimationController& animation, const Curve& inCurve = curves::emphasizedDecelerate());
};

// The durations of the design's overlays and motion views (milliseconds).
namespace dmotion {
inline constexpr int64_t kOverlayIn = 280;
inline constexpr int64_t kOverlayOut = 170;
inline constexpr int64_t kPopoverIn = 200;
inline constexpr int64_t kPopoverOut = 130;
inline constexpr int64_t kScreenWindowIn = 220;
inline constexpr int64_t kScreenWindowOut = 120;
inline constexpr int64_t kSnackIn = 280;
inline constexpr int64_t kSnackOut = 180;
inline constexpr int64_t kTooltipWait = 500;
inline constexpr int64_t kSwitch = 220;
inline constexpr int64_t kColorMorph = 120;
inline constexpr int64_t kPop = 200;
inline constexpr int64_t kPopOut = 130;
inline constexpr int64_t kPage = 300;
inline constexpr int64_t kPressIn = 90;
inline constexpr int64_t kPressOut = 240;
inline constexpr int64_t kSelectionSlide = 320;
} // namespace dmotion

} // namespace quorvell
