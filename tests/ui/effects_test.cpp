// Image effects: the blur spreads like a Gaussian, matrices and tints act
// per pixel, shadows are made once.

#include "ui/effects.h"

#include <QPainter>

#include <gtest/gtest.h>

#include <cmath>

using namespace quorvell;

TEST(Effects, BlurSpreadsADotLikeAGaussianAndKeepsFlatAreas)
{
    QImage dot(61, 61, QImage::Format_ARGB32_Premultiplied);
    dot.fill(Qt::transparent);
    dot.setPixel(30, 30, qRgba(255, 255, 255, 255));
    const QImage out = gaussianBlur(dot, 3);
    // Mass is kept and the profile falls off as exp(-x^2 / 2 sigma^2).
    double total = 0;
    for (int y = 0; y < 61; ++y) {
        for (int x = 0; x < 61; ++x) {
            total += qAlpha(out.pixel(x, y));
        }
    }
    EXPECT_NEAR(total, 255, 255 * 0.1) << "eight-bit rounding loses a little";
    const double centre = qAlpha(out.pixel(30, 30));
    const double at3 = qAlpha(out.pixel(33, 30));
    EXPECT_NEAR(at3 / centre, std::exp(-0.5), 0.12);
    EXPECT_EQ(qAlpha(out.pixel(45, 30)), 0) << "nothing beyond five deviations";

    QImage flat(40, 30, QImage::Format_RGB32);
    flat.fill(qRgb(40, 80, 120));
    for (const double sigma : {2.0, 20.0}) {
        const QImage f = gaussianBlur(flat, sigma);
        EXPECT_EQ(f.size(), flat.size());
        EXPECT_EQ(f.pixel(0, 0), qRgb(40, 80, 120)) << "clamped edges: no dark rim at " << sigma;
        EXPECT_EQ(f.pixel(39, 29), qRgb(40, 80, 120)) << sigma;
    }
    EXPECT_EQ(gaussianBlur(flat, 0), flat);
}

TEST(Effects, ColourMatrixAndTint)
{
    QImage img(2, 1, QImage::Format_ARGB32);
    img.setPixel(0, 0, qRgba(255, 0, 0, 255));
    img.setPixel(1, 0, qRgba(10, 200, 30, 128));
    EXPECT_EQ(applyColorMatrix(img, identityColorMatrix()), img);
    const QImage grey = applyColorMatrix(img, saturationMatrix(0));
    const QRgb g = grey.pixel(0, 0);
    EXPECT_EQ(qRed(g), qGreen(g));
    EXPECT_EQ(qGreen(g), qBlue(g));
    EXPECT_EQ(qRed(g), qRound(0.2126 * 255));
    EXPECT_EQ(qAlpha(grey.pixel(1, 0)), 128);
    const QImage t = tinted(img, QColor(0, 0, 255));
    EXPECT_EQ(t.pixel(0, 0), qRgba(0, 0, 255, 255));
    EXPECT_NEAR(qAlpha(t.pixel(1, 0)), 128, 1);
}

TEST(Effects, ShadowsAreMadeOncePerShapeWithinCapacity)
{
    ShadowCache cache(2);
    const QImage& a = cache.shadow({40, 20}, 8, 10, 0x40000000);
    EXPECT_EQ(a.size(), QSize(80, 60));
    cache.shadow({40, 20}, 8, 10, 0x40000000);
    EXPECT_EQ(cache.misses(), 1);
    cache.shadow({41, 20}, 8, 10, 0x40000000);
    cache.shadow({42, 20}, 8, 10, 0x40000000);
    EXPECT_EQ(cache.size(), 2);
    cache.shadow({40, 20}, 8, 10, 0x40000000);
    EXPECT_EQ(cache.misses(), 4) << "the least recently used left";

    SeededRandom r1(42), r2(42);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(r1.nextInt(1000), r2.nextInt(1000));
    }
}
