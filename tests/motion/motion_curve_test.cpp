// The three-member motion curve eases by its fallback alone.

#include "motion/motion_curve.h"

#include <gtest/gtest.h>

using namespace quorvell;

TEST(MotionCurve, EndsAreExactAndTheFallbackDecides)
{
    struct Case {
        const char* name;
        MotionCurve curve;
        Curve fallback;
        bool overshoots;
    } cases[] = {
        {"quint/cubic", motion_curves::quintToCubic(), curves::cubic(0.215, 0.61, 0.355, 1.0), false},
        {"ease/ease-out", motion_curves::easeToEaseOut(), curves::cubic(0.0, 0.0, 0.58, 1.0), false},
        {"elastic", motion_curves::overshootToElastic(), motion_curves::elasticOut(0.4).curve, true},
        {"back", motion_curves::overshootToBack(), curves::cubic(0.175, 0.885, 0.32, 1.275), true},
        {"quart", motion_curves::quintToQuart(), curves::cubic(0.165, 0.84, 0.44, 1.0), false},
        {"decelerate/cubic", motion_curves::decelerateToCubic(), curves::cubic(0.215, 0.61, 0.355, 1.0), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.curve.transform(0), 0.0) << c.name;
        EXPECT_EQ(c.curve.transform(1), 1.0) << c.name;
        double peak = 0;
        for (double t = 0.05; t < 1; t += 0.05) {
            EXPECT_DOUBLE_EQ(c.curve.transform(t), c.fallback(t)) << c.name << " at " << t;
            peak = std::max(peak, c.curve.transform(t));
        }
        EXPECT_EQ(peak > 1.0, c.overshoots) << c.name;
    }
    // The elastic formula itself: 2^(-10t) sin((t - p/4) 2pi/p) + 1 at t = 0.2.
    EXPECT_NEAR(motion_curves::elasticOut(0.4).curve(0.2), 1.25, 1e-9);
    EXPECT_TRUE(
        motion_curves::overshootToElastic().toString().startsWith(QStringLiteral("MotionCurve(ElasticOutCurve(")));
}
