#include "ui/curves.h"

#include <algorithm>
#include <cmath>

namespace quorvell::curves {

namespace {

double bezier(double p1, double p2, double s)
{
    // B(s) with end points 0 and 1.
    const double u = 1 - s;
    return 3 * u * u * s * p1 + 3 * u * s * s * p2 + s * s * s;
}

double bezierSlope(double p1, double p2, double s)
{
    const double u = 1 - s;
    return 3 * u * u * p1 + 6 * u * s * (p2 - p1) + 3 * s * s * (1 - p2);
}

} // namespace

Curve linear()
{
    return [](double t) { return t; };
}

Curve cubic(double x1, double y1, double x2, double y2)
{
    return [=](double t) {
        if (t <= 0) {
            return 0.0;
        }
        if (t >= 1) {
            return 1.0;
        }
        // Solve x(s) = t: Newton steps from s = t, then bisection when the
        // slope is too flat to trust (x is monotonic for x1, x2 in [0, 1]).
        double s = t;
        for (int i = 0; i < 8; ++i) {
            const double err = bezier(x1, x2, s) - t;
            if (std::abs(err) < 1e-9) {
                return bezier(y1, y2, s);
            }
            const double slope = bezierSlope(x1, x2, s);
            if (std::abs(slope) < 1e-6) {
                break;
            }
            s = std::clamp(s - err / slope, 0.0, 1.0);
        }
        double lo = 0;
        double hi = 1;
        s = t;
        for (int i = 0; i < 60; ++i) {
            const double x = bezier(x1, x2, s);
            if (std::abs(x - t) < 1e-9) {
                break;
            }
            (x < t ? lo : hi) = s;
            s = (lo + hi) / 2;
        }
        return bezier(y1, y2, s);
    };
}

Curve flipped(Curve curve)
{
    return [curve = std::move(curve)](double t) { return 1.0 - curve(1.0 - t); };
}

Curve interval(double a, double b, Curve curve)
{
    return [=, curve = std::move(curve)](double t) {
        if (t < a) {
            return 0.0;
        }
        if (t > b) {
            return 1.0;
        }
        return b > a ? curve((t - a) / (b - a)) : 1.0;
    };
}

Curve emphasizedDecelerate()
{
    return cubic(0.05, 0.7, 0.1, 1.0);
}

Curve emphasizedAccelerate()
{
    return cubic(0.3, 0.0, 0.8, 0.15);
}

Curve standard()
{
    return cubic(0.2, 0.0, 0.0, 1.0);
}

Curve easeOut()
{
    return cubic(0.0, 0.0, 0.58, 1.0);
}

Curve screenWindow()
{
    return cubic(0.33, 1.0, 0.68, 1.0);
}

Curve selectionSlide()
{
    return cubic(0.32, 0.72, 0.0, 1.0);
}

} // namespace quorvell::curves
