#pragma once

#include <functional>

namespace quorvell {

// A curve maps animation progress t in [0, 1] to an eased value; curves
// start at 0 and end at 1 (a spring's overshoot is the controller's, not
// the curve's).
using Curve = std::function<double(double)>;

namespace curves {

Curve linear();
// A cubic Bézier from (0, 0) to (1, 1) with control points (x1, y1) and
// (x2, y2), as CSS and the design tables write them.
Curve cubic(double x1, double y1, double x2, double y2);
// f'(t) = 1 - f(1 - t): the mirror of a curve, for reversing motion.
Curve flipped(Curve curve);
// 0 below a, 1 above b, curve((t - a) / (b - a)) between.
Curve interval(double a, double b, Curve curve = linear());

// The named curves of the design system.
Curve emphasizedDecelerate(); // 0.05, 0.7, 0.1, 1.0: entering motion
Curve emphasizedAccelerate(); // 0.3, 0.0, 0.8, 0.15: leaving motion
Curve standard(); // 0.2, 0.0, 0.0, 1.0: size and colour changes, scrims
Curve easeOut(); // 0.0, 0.0, 0.58, 1.0: fades of pop-ins and snackbars
Curve screenWindow(); // 0.33, 1.0, 0.68, 1.0
Curve selectionSlide(); // 0.32, 0.72, 0.0, 1.0

} // namespace curves

} // namespace quorvell
