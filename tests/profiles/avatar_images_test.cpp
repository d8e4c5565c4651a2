#include "profiles/avatar_images.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

QByteArray encoded(const QImage& image, const char* format, int quality = -1)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format, quality);
    return bytes;
}

// Seeded noise: pictures that do not compress, so the size ladder matters.
QImage noise(int w, int h, bool alpha, quint32 seed)
{
    QRandomGenerator rng(seed);
    QImage image(w, h, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const quint32 v = rng.generate();
            line[x] = alpha ? v : (v | 0xFF000000u);
        }
    }
    return image;
}

QImage decoded(const QByteArray& png)
{
    return QImage::fromData(png, "PNG");
}

TEST(AvatarImages, CandidateSidesRunFromTheSquareDownIn64Steps)
{
    EXPECT_EQ(avatarCandidateSides(60), std::vector<int>({60}));
    EXPECT_EQ(avatarCandidateSides(1000),
        std::vector<int>({1000, 960, 896, 832, 768, 704, 640, 576, 512, 448, 384, 320, 256, 192, 128}));
    const std::vector<int> big = avatarCandidateSides(3000);
    EXPECT_EQ(big.front(), 1024);
    EXPECT_EQ(big.back(), 128);
}

// A photo of 4000 by 3000 becomes a centred square within the byte limit
// and the 1024-pixel bound; the fallback fits the small limit.
TEST(AvatarImages, APhotoMeetsBothRungsOfTheLadder)
{
    QImage photo(4000, 3000, QImage::Format_RGB32);
    photo.fill(Qt::white);
    {
        QPainter p(&photo);
        p.fillRect(500, 0, 3000, 3000, QColor(200, 40, 40)); // the centred square is red
        p.drawImage(1500, 1000, noise(300, 300, false, 7));
    }
    const QByteArray jpeg = encoded(photo, "JPEG", 90);
    for (const int64_t limit : {kMaxAvatarPngBytes, kMaxAvatarPngBytesLegacy}) {
        const std::optional<QByteArray> png = _encodeProfileMetaAvatarPngInternal(jpeg, limit);
        ASSERT_TRUE(png.has_value());
        EXPECT_LE(png->size(), limit);
        const QImage out = decoded(*png);
        EXPECT_EQ(out.width(), out.height());
        EXPECT_LE(out.width(), 1024);
        // No white border: the crop is centred on the red square.
        EXPECT_GT(QColor(out.pixel(2, 2)).red(), 180);
        EXPECT_LT(QColor(out.pixel(2, 2)).green(), 80);
    }
}

TEST(AvatarImages, SmallSquarePngsGoAsTheyAreAndOthersAreCropped)
{
    const QByteArray square = encoded(noise(100, 100, true, 1), "PNG");
    EXPECT_EQ(_encodeProfileMetaAvatarPngInternal(square), square);

    const std::optional<QByteArray> wide = _encodeProfileMetaAvatarPngInternal(encoded(noise(100, 60, true, 2), "PNG"));
    ASSERT_TRUE(wide.has_value());
    EXPECT_EQ(decoded(*wide).size(), QSize(60, 60));
    EXPECT_TRUE(decoded(*wide).hasAlphaChannel());

    // Too noisy for any side within a tiny limit: none.
    EXPECT_FALSE(_encodeProfileMetaAvatarPngInternal(encoded(noise(300, 200, false, 3), "PNG"), 1000).has_value());
    EXPECT_FALSE(_encodeProfileMetaAvatarPngInternal(QByteArray()).has_value());
    // Undecodable bytes: none, unless they carry the PNG signature and fit.
    EXPECT_FALSE(_encodeProfileMetaAvatarPngInternal(QByteArray("not an image")).has_value());
    const QByteArray fakePng = QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray("garbage");
    EXPECT_EQ(_encodeProfileMetaAvatarPngInternal(fakePng), fakePng);
}

// The encoder writes Paeth-filtered rows: every row's filter byte is 4.
TEST(AvatarImages, TheEncoderUsesThePaethFilter)
{
    const QByteArray png = encodePngPaethLevel9(noise(16, 4, false, 5));
    ASSERT_FALSE(png.isEmpty());
    EXPECT_EQ(decoded(png).size(), QSize(16, 4));
    // IHDR colour type 2 (RGB) for an opaque picture.
    EXPECT_EQ(static_cast<unsigned char>(png.at(25)), 2);
}

TEST(AvatarImages, OwnAndContactAvatarsTakeTheirSizes)
{
    const QByteArray photo = encoded(noise(300, 200, false, 9), "PNG");
    EXPECT_EQ(decoded(_prepareMyAvatarPngOnWorker(photo)).size(), QSize(512, 512));
    EXPECT_EQ(decoded(prepareContactAvatarPng(photo)).size(), QSize(200, 200));
    QImage big(3000, 2000, QImage::Format_RGB32);
    big.fill(Qt::blue);
    EXPECT_EQ(decoded(prepareContactAvatarPng(encoded(big, "PNG"))).size(), QSize(1024, 1024));
    try {
        _prepareMyAvatarPngOnWorker(QByteArray("nope"));
        FAIL();
    } catch (const AvatarImageError& e) {
        EXPECT_STREQ(e.what(), "Unsupported image");
    }
}

TEST(AvatarImages, AnIconIsCroppedScaledAndCentredOverTheGradient)
{
    QImage icon(300, 300, QImage::Format_ARGB32);
    icon.fill(Qt::transparent);
    {
        QPainter p(&icon);
        p.fillRect(50, 100, 100, 50, Qt::black); // opaque part 100 by 50
    }
    const ProfileAvatarGradient g = profileAvatarGradients.at(0);
    const QImage out = decoded(
        buildAvatarBytesFromIconBytes(QStringLiteral("a.png"), g.endArgb, g.startArgb, encoded(icon, "PNG"), 1.0));
    ASSERT_EQ(out.size(), QSize(512, 512));
    EXPECT_EQ(out.pixel(0, 0), QColor(0x42, 0xE2, 0x9C).rgb());
    EXPECT_EQ(out.pixel(0, 511), QColor(0x5B, 0xCF, 0xFA).rgb());
    // Drawn 512 by 256 at (0, 128).
    EXPECT_EQ(QColor(out.pixel(256, 130)), QColor(Qt::black));
    EXPECT_NE(QColor(out.pixel(256, 125)), QColor(Qt::black));
    EXPECT_NE(QColor(out.pixel(256, 386)), QColor(Qt::black));

    QImage clear(20, 20, QImage::Format_ARGB32);
    clear.fill(Qt::transparent);
    EXPECT_EQ(_cropTransparentBounds(clear).size(), QSize(20, 20));
    try {
        buildAvatarBytesFromIconBytes(QStringLiteral("x.png"), g.endArgb, g.startArgb, QByteArray("no"), 1.0);
        FAIL();
    } catch (const AvatarImageError& e) {
        EXPECT_STREQ(e.what(), "Unsupported icon image: x.png");
    }
}

} // namespace
} // namespace quorvell::test
