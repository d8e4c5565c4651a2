#pragma once

// Screenshot tests: a widget rendered at device pixel ratio 1 and compared
// with a committed PNG, allowing small per-channel differences (font
// rasterisation varies a little between machines). QUORVELL_UPDATE_GOLDEN=1
// rewrites the golden instead of comparing.

#include <QImage>
#include <QString>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

namespace quorvell::test {

// The share of pixels where any channel differs by more than maxDiff.
inline double differingShare(const QImage& a, const QImage& b, int maxDiff)
{
    int64_t bad = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y);
            const QRgb q = b.pixel(x, y);
            if (std::abs(qRed(p) - qRed(q)) > maxDiff || std::abs(qGreen(p) - qGreen(q)) > maxDiff
                || std::abs(qBlue(p) - qBlue(q)) > maxDiff || std::abs(qAlpha(p) - qAlpha(q)) > maxDiff) {
                ++bad;
            }
        }
    }
    return double(bad) / (a.width() * a.height());
}

// Compares shot with the golden at goldenPath; on a mismatch the shot is
// saved at actualPath for a look.
inline void compareImageWithGolden(QImage shot, const QString& goldenPath, const QString& actualPath)
{
    shot = shot.convertToFormat(QImage::Format_ARGB32);
    if (qEnvironmentVariableIntValue("QUORVELL_UPDATE_GOLDEN") == 1) {
        ASSERT_TRUE(shot.save(goldenPath, "PNG"));
        GTEST_SKIP() << "golden written to " << goldenPath.toStdString();
    }
    QImage golden(goldenPath);
    ASSERT_FALSE(golden.isNull()) << "missing golden " << goldenPath.toStdString();
    golden = golden.convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(golden.size(), shot.size());
    const double share = differingShare(shot, golden, 48);
    if (share > 0.01) {
        shot.save(actualPath, "PNG");
    }
    EXPECT_LE(share, 0.01) << "differs from " << goldenPath.toStdString() << "; the shot is in "
                           << actualPath.toStdString();
}

// The widget rendered at device pixel ratio 1.
inline QImage renderWidget(QWidget& widget)
{
    QImage shot(widget.size(), QImage::Format_ARGB32_Premultiplied);
    shot.setDevicePixelRatio(1);
    shot.fill(Qt::transparent);
    widget.render(&shot);
    return shot.convertToFormat(QImage::Format_ARGB32);
}

// Compares the window's rendering with the golden at goldenPath; on a
// mismatch the shot is saved at actualPath for a look.
inline void compareWithGolden(QWidget& window, const QString& goldenPath, const QString& actualPath)
{
    compareImageWithGolden(renderWidget(window), goldenPath, actualPath);
}

} // namespace quorvell::test
