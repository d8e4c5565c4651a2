#pragma once

#include "ui/curves.h"

#include <QString>

namespace quorvell {

// An easing curve that carries three member curves and eases by the last
// one alone; the other two ride along for callers that pick by platform.
// Exactly 0 at t = 0 and 1 at t = 1, whatever the fallback does between.
class MotionCurve {
public:
    struct Member {
        Curve curve;
        QString text; // its text form, e.g. "Cubic(0.22, 1.00, 0.36, 1.00)"
    };
    MotionCurve(Member first, Member second, Member fallback);

    double transform(double t) const;
    double operator()(double t) const { return transform(t); }
    QString toString() const;
    // As a plain curve for the animation controller.
    Curve asCurve() const;

private:
    Member _first;
    Member _second;
    Member _fallback;
};

namespace motion_curves {

MotionCurve::Member cubic(double x1, double y1, double x2, double y2);
// 2^(-10 t) sin((t - p/4) 2 pi / p) + 1.
MotionCurve::Member elasticOut(double period = 0.4);

// The combinations the screens use (the first member is always
// (0.38, 0.7, 0.125, 1.0)).
MotionCurve quintToCubic(); // ease-out-quint / ease-out-cubic
MotionCurve easeToEaseOut(); // ease / ease-out
MotionCurve overshootToElastic(); // (0.34, 1.56, 0.64, 1.0) / elastic out, period 0.4
MotionCurve overshootToBack(); // (0.34, 1.56, 0.64, 1.0) / ease-out-back
MotionCurve quintToQuart(); // ease-out-quint / ease-out-quart
MotionCurve decelerateToCubic(); // emphasized decelerate / ease-out-cubic

} // namespace motion_curves

} // namespace quorvell
