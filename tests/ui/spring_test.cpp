#include "ui/spring.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace quorvell;

namespace {

// The spring equation m x'' = -k (x - end) - c x', integrated numerically
// (fourth-order Runge-Kutta), as an independent check of the closed forms.
double integrate(SpringDescription s, double x, double v, double end, double until)
{
    const double h = 1e-4;
    auto acc = [&](double px, double pv) { return (-s.stiffness * (px - end) - s.damping * pv) / s.mass; };
    for (double t = 0; t < until - h / 2; t += h) {
        const double k1x = v, k1v = acc(x, v);
        const double k2x = v + h / 2 * k1v, k2v = acc(x + h / 2 * k1x, v + h / 2 * k1v);
        const double k3x = v + h / 2 * k2v, k3v = acc(x + h / 2 * k2x, v + h / 2 * k2v);
        const double k4x = v + h * k3v, k4v = acc(x + h * k3x, v + h * k3v);
        x += h / 6 * (k1x + 2 * k2x + 2 * k3x + k4x);
        v += h / 6 * (k1v + 2 * k2v + 2 * k3v + k4v);
    }
    return x;
}

} // namespace

TEST(Spring, ClosedFormsFollowTheEquation)
{
    struct Case {
        const char* name;
        SpringDescription spring;
        double velocity;
    };
    const Case cases[] = {
        {"under-damped", {1, 180, 12}, 0},
        {"critically damped", SpringDescription::withDampingRatio(1, 100, 1.0), 3},
        {"over-damped", {2, 100, 60}, -4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SpringSimulation sim(c.spring, 0, 1, c.velocity);
        for (double t : {0.0, 0.05, 0.2, 0.5, 1.0}) {
            EXPECT_NEAR(sim.x(t), integrate(c.spring, 0, c.velocity, 1, t), 1e-6) << "t=" << t;
        }
        EXPECT_NEAR(sim.dx(0), c.velocity, 1e-9);
    }
}

// An under-damped spring overshoots, then settles within its tolerance and
// stays there.
TEST(Spring, SettlesWithinTolerance)
{
    SpringSimulation sim({1, 180, 12}, 0, 1, 0, {0.001, 0.01});
    double peak = 0;
    double settled = -1;
    for (int frame = 0; frame < 600; ++frame) {
        const double t = frame / 60.0;
        peak = std::max(peak, sim.x(t));
        if (settled < 0 && sim.isDone(t)) {
            settled = t;
        }
    }
    EXPECT_GT(peak, 1.0);
    ASSERT_GT(settled, 0.0);
    EXPECT_LT(settled, 2.0);
    for (double t = settled; t < 10; t += 0.1) {
        EXPECT_NEAR(sim.x(t), 1.0, 0.001);
    }
}
