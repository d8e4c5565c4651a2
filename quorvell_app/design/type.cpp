#include "design/type.h"

#include "ui/reduced_motion.h"
#include "ui/ui_environment.h"

#include <algorithm>
#include <cmath>

namespace quorvell {

namespace {

const QStringList& sansFamilies()
{
    static const QStringList f{QStringLiteral("Manrope"), QStringLiteral("Inter"), QStringLiteral("Noto Color Emoji")};
    return f;
}

const QStringList& monoFamilies()
{
    static const QStringList f{QStringLiteral("Menlo"), QStringLiteral("JetBrains Mono"), QStringLiteral("SF Mono"),
        QStringLiteral("Consolas"), QStringLiteral("Roboto Mono"), QStringLiteral("monospace"),
        QStringLiteral("Noto Color Emoji")};
    return f;
}

DTextStyle sans(double size, int weight, double line, double spacing = 0)
{
    return DTextStyle{sansFamilies(), size, weight, line, spacing};
}

} // namespace

QFont DTextStyle::font() const
{
    QFont f;
    f.setFamilies(families);
    // Pixel sizes may be fractional (13.5): points at the 96 dpi the
    // interface is laid out for.
    f.setPointSizeF(size * 72.0 / 96.0);
    f.setWeight(static_cast<QFont::Weight>(weight));
    f.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
    f.setHintingPreference(QFont::PreferNoHinting);
    f.setStyleStrategy(QFont::PreferAntialias);
    return f;
}

#define QV_STYLE(name, expr)                                                                                           \
    const DTextStyle& DType::name()                                                                                    \
    {                                                                                                                  \
        static const DTextStyle s = expr;                                                                              \
        return s;                                                                                                      \
    }

QV_STYLE(display, sans(22, 800, 28, -0.44))
QV_STYLE(threadTitle, sans(19, 800, 24, -0.29))
QV_STYLE(title, sans(16, 800, 22, -0.24))
QV_STYLE(body, sans(14, 400, 20))
QV_STYLE(bodyStrong, sans(14, 600, 20))
QV_STYLE(rowName, sans(13.5, 600, 18))
QV_STYLE(label, sans(13, 600, 18))
QV_STYLE(caption, sans(12, 400, 16))
QV_STYLE(tiny, sans(11, 600, 14))
QV_STYLE(timeSmall, sans(11, 400, 14))
QV_STYLE(mono, (DTextStyle{monoFamilies(), 11, 400, 15, 0}))

#undef QV_STYLE

bool DMotion::reduced(const QWidget* widget)
{
    const auto env = scope::lookup(widget, kUiEnvironment);
    return env && env->motion != nullptr && env->motion->isReduced();
}

int64_t DMotion::of(const QWidget* widget, int64_t ms)
{
    return reduced(widget) ? 0 : ms;
}

double DMotion::eased(double value, AnimationStatus status, const Curve& inCurve)
{
    const double v = std::clamp(value, 0.0, 1.0);
    if (status == AnimationStatus::reverse || status == AnimationStatus::dismissed) {
        return curves::flipped(curves::emphasizedAccelerate())(v);
    }
    return inCurve(v);
}

double DMotion::eased(const AnimationController& animation, const Curve& inCurve)
{
    return eased(animation.value(), animation.status(), inCurve);
}

} // namespace quorvell
