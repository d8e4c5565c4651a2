// The three-member motion curve and the combinations the screens use.

#include "motion/motion_curve.h"

#include <cmath>
#include <numbers>

namespace quorvell {

MotionCurve::MotionCurve(Member first, Member second, Member fallback)
    : _first(std::move(first))
    , _second(std::move(second))
    , _fallback(std::move(fallback))
{
}

double MotionCurve::transform(double t) const
{
    if (t <= 0) {
        return 0;
    }
    if (t >= 1) {
        return 1;
    }
    return _fallback.curve(t);
}

QString MotionCurve::toString() const
{
    return QStringLiteral("MotionCurve(") + _fallback.text + QLatin1Char(')');
}

Curve MotionCurve::asCurve() const
{
    return [self = *this](double t) { return self.transform(t); };
}

namespace motion_curves {

MotionCurve::Member cubic(double x1, double y1, double x2, double y2)
{
    return {curves::cubic(x1, y1, x2, y2),
        QStringLiteral("Cubic(%1, %2, %3, %4)")
            .arg(x1, 0, 'f', 2)
            .arg(y1, 0, 'f', 2)
            .arg(x2, 0, 'f', 2)
            .arg(y2, 0, 'f', 2)};
}

MotionCurve::Member elasticOut(double period)
{
    return {[period](double t) {
                return std::pow(2.0, -10.0 * t) * std::sin((t - period / 4) * 2 * std::numbers::pi / period) + 1;
            },
        QStringLiteral("ElasticOutCurve(%1)").arg(period)};
}

namespace {
MotionCurve::Member firstMember()
{
    return cubic(0.38, 0.7, 0.125, 1.0);
}
MotionCurve::Member overshoot()
{
    return cubic(0.34, 1.56, 0.64, 1.0);
}
MotionCurve::Member quint()
{
    return cubic(0.23, 1.0, 0.32, 1.0);
}
MotionCurve::Member outCubic()
{
    return cubic(0.215, 0.61, 0.355, 1.0);
}
} // namespace

MotionCurve quintToCubic()
{
    return {firstMember(), quint(), outCubic()};
}
MotionCurve easeToEaseOut()
{
    return {firstMember(), cubic(0.25, 0.1, 0.25, 1.0), cubic(0.0, 0.0, 0.58, 1.0)};
}
MotionCurve overshootToElastic()
{
    return {firstMember(), overshoot(), elasticOut(0.4)};
}
MotionCurve overshootToBack()
{
    return {firstMember(), overshoot(), cubic(0.175, 0.885, 0.32, 1.275)};
}
MotionCurve quintToQuart()
{
    return {firstMember(), quint(), cubic(0.165, 0.84, 0.44, 1.0)};
}
MotionCurve decelerateToCubic()
{
    return {firstMember(), cubic(0.05, 0.7, 0.1, 1.0), outCubic()};
}

} // namespace motion_curves

} // namespace quorvell
