#include "ui/curves.h"

#include <QEasingCurve>
#include <QPointF>

#include <gtest/gtest.h>

#include <cmath>

using namespace quorvell;

// Each named curve against Qt's own cubic Bézier easing (an independent
// implementation) and the curve's end points.
TEST(Curves, NamedCurvesMatchAReferenceBezier)
{
    struct Case {
        const char* name;
        Curve curve;
        double x1, y1, x2, y2;
    };
    const Case cases[] = {
        {"emphasized decelerate", curves::emphasizedDecelerate(), 0.05, 0.7, 0.1, 1.0},
        {"emphasized accelerate", curves::emphasizedAccelerate(), 0.3, 0.0, 0.8, 0.15},
        {"standard", curves::standard(), 0.2, 0.0, 0.0, 1.0},
        {"ease-out", curves::easeOut(), 0.0, 0.0, 0.58, 1.0},
        {"screen window", curves::screenWindow(), 0.33, 1.0, 0.68, 1.0},
        {"selection slide", curves::selectionSlide(), 0.32, 0.72, 0.0, 1.0},
        {"css ease", curves::cubic(0.25, 0.1, 0.25, 1.0), 0.25, 0.1, 0.25, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QEasingCurve reference(QEasingCurve::BezierSpline);
        reference.addCubicBezierSegment(QPointF(c.x1, c.y1), QPointF(c.x2, c.y2), QPointF(1, 1));
        EXPECT_EQ(c.curve(0), 0.0);
        EXPECT_EQ(c.curve(1), 1.0);
        for (int i = 1; i < 20; ++i) {
            const double t = i / 20.0;
            EXPECT_NEAR(c.curve(t), reference.valueForProgress(t), 2e-3) << "t=" << t;
        }
    }
    // A published value: CSS "ease" at one half.
    EXPECT_NEAR(curves::cubic(0.25, 0.1, 0.25, 1.0)(0.5), 0.8024033877399112, 1e-6);
    // The straight Bézier is the identity.
    EXPECT_NEAR(curves::cubic(1.0 / 3, 1.0 / 3, 2.0 / 3, 2.0 / 3)(0.37), 0.37, 1e-9);
}

TEST(Curves, FlippedAndInterval)
{
    const Curve acc = curves::emphasizedAccelerate();
    const Curve flipped = curves::flipped(acc);
    for (double t : {0.0, 0.1, 0.5, 0.9, 1.0}) {
        EXPECT_NEAR(flipped(t), 1 - acc(1 - t), 1e-12);
    }
    // The fade-through pair of the page switcher.
    const Curve in = curves::interval(0.3, 1.0, curves::emphasizedDecelerate());
    const Curve out = curves::interval(0.0, 0.35, curves::emphasizedAccelerate());
    EXPECT_EQ(in(0.29), 0.0);
    EXPECT_EQ(out(0.36), 1.0);
    EXPECT_NEAR(in(0.65), curves::emphasizedDecelerate()(0.5), 1e-12);
    EXPECT_EQ(curves::interval(0.5, 0.5)(0.5), 1.0);
}
