#include "channels/channel_bus.h"
#include "channels/host_channels.h"
#include "image_prep_bridge.h"
#include "support/coro_test.h"

#include <QBuffer>
#include <QColorSpace>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QTemporaryDir>
#include <QtEndian>

#include <libheif/heif.h>

#include <gtest/gtest.h>

using namespace quorvell;
using quorvell::test::runTask;

namespace {

ChannelResult callImagePrep(ChannelBus& bus, const char* method, ChannelValue args = {})
{
    return runTask(bus.invokeMethod(ChannelSide::host, host_channels::kImagePrep, method, std::move(args)));
}

QByteArray bigEndian32(quint32 v)
{
    QByteArray b(4, '\0');
    qToBigEndian(v, b.data());
    return b;
}

quint32 crc32Of(const QByteArray& data)
{
    quint32 crc = 0xFFFFFFFFu;
    for (const char ch : data) {
        crc ^= quint8(ch);
        for (int k = 0; k < 8; ++k) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

QByteArray pngChunk(const char* type, const QByteArray& body)
{
    const QByteArray typed = QByteArray(type) + body;
    return bigEndian32(quint32(body.size())) + typed + bigEndian32(crc32Of(typed));
}

// A 1-bit grey PNG of side by side pixels whose rows are all zero: a few
// kilobytes on disk, `side`² pixels once decoded.
QByteArray compressedBombPng(quint32 side)
{
    QByteArray ihdr = bigEndian32(side) + bigEndian32(side);
    ihdr += QByteArray("\x01\x00\x00\x00\x00", 5); // depth 1, grey, deflate, no filter, no interlace
    const QByteArray raw(qsizetype(side) * (1 + (side + 7) / 8), '\0');
    const QByteArray zlib = qCompress(raw, 9).mid(4); // Qt puts the length in front
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr) + pngChunk("IDAT", zlib) + pngChunk("IEND", {});
}

// An APP1 Exif segment holding only an orientation tag.
QByteArray exifOrientation(quint16 orientation)
{
    QByteArray tiff("MM\x00\x2a\x00\x00\x00\x08", 8);
    tiff += QByteArray("\x00\x01", 2); // one entry
    tiff += QByteArray("\x01\x12\x00\x03\x00\x00\x00\x01", 8); // Orientation, SHORT, 1
    tiff += char(orientation >> 8);
    tiff += char(orientation & 0xff);
    tiff += QByteArray(2, '\0');
    tiff += QByteArray(4, '\0'); // no next directory
    const QByteArray body = QByteArray("Exif\0\0", 6) + tiff;
    QByteArray segment("\xff\xe1", 2);
    segment += char((body.size() + 2) >> 8);
    segment += char((body.size() + 2) & 0xff);
    return segment + body;
}

// 1200×800, blue with a red top-left quarter, a comment and a Display P3
// profile, stored turned: its Exif orientation 6 says "turn a quarter clockwise".
QByteArray rotatedJpegWithMetadata()
{
    QImage image(1200, 800, QImage::Format_RGB32);
    image.fill(Qt::blue);
    QPainter(&image).fillRect(0, 0, 600, 400, Qt::red);
    image.setColorSpace(QColorSpace(QColorSpace::DisplayP3));
    image.setText(QStringLiteral("Description"), QStringLiteral("taken at a secret place"));
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(90);
    EXPECT_TRUE(writer.write(image));
    // After the JFIF segment (SOI, then APP0 and its length).
    const int app0End = 2 + 2 + (quint8(jpeg[4]) << 8 | quint8(jpeg[5]));
    return jpeg.left(app0End) + exifOrientation(6) + jpeg.mid(app0End);
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class ImagePrep : public ::testing::Test {
protected:
    QString path(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }
    QTemporaryDir dir;
    std::shared_ptr<MediaModule> media = std::make_shared<MediaModule>(MediaModule::programFolder());
};

} // namespace

// Upright, shrunk to the longer side, sRGB and only pixels: no Exif, no
// comment, no colour profile.
TEST_F(ImagePrep, RotatedJpegComesOutUprightWithoutMetadata)
{
    writeFile(path("in.jpg"), rotatedJpegWithMetadata());
    const auto result = transcodeImage(*media, path("in.jpg"), path("out"), 600, 0.87, ImagePrepBridge::kMaxPixels);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->mime, QStringLiteral("image/jpeg"));
    EXPECT_EQ(QSize(result->width, result->height), QSize(400, 600));
    const QByteArray out = readFile(path("out"));
    ASSERT_TRUE(out.startsWith("\xff\xd8"));
    for (const char* leak : {"Exif", "ICC_PROFILE", "secret place"}) {
        EXPECT_FALSE(out.contains(leak)) << leak;
    }
    QImage image = QImage::fromData(out);
    ASSERT_EQ(image.size(), QSize(400, 600));
    EXPECT_FALSE(image.colorSpace().isValid());
    // The red quarter was top-left as stored; turned, it is top-right.
    const QColor topRight = image.pixelColor(390, 10);
    const QColor topLeft = image.pixelColor(10, 10);
    EXPECT_GT(topRight.red(), 200);
    EXPECT_LT(topRight.blue(), 60);
    EXPECT_GT(topLeft.blue(), 200);
    EXPECT_LT(topLeft.red(), 60);
}

TEST_F(ImagePrep, SizesFormatsAndAlpha)
{
    // Opaque and alpha pictures through Qt's plugins.
    QImage opaque(1000, 800, QImage::Format_RGB32);
    opaque.fill(QColor(30, 120, 200));
    QImage alpha(64, 48, QImage::Format_ARGB32);
    alpha.fill(QColor(200, 30, 30, 100));
    alpha.setText(QStringLiteral("Comment"), QStringLiteral("secret note"));
    ASSERT_TRUE(opaque.save(path("opaque.png")));
    ASSERT_TRUE(opaque.save(path("opaque.tif"), "tiff"));
    ASSERT_TRUE(opaque.save(path("opaque.bmp"), "bmp"));
    ASSERT_TRUE(alpha.save(path("alpha.png")));
    ASSERT_TRUE(alpha.save(path("alpha.webp"), "webp", 100));
    struct Case {
        const char* file;
        int64_t maxSide;
        QSize size;
        const char* mime;
    };
    const Case cases[] = {
        {"opaque.png", 2560, {1000, 800}, "image/jpeg"}, // never enlarged
        {"opaque.png", 500, {500, 400}, "image/jpeg"},
        {"opaque.tif", 250, {250, 200}, "image/jpeg"},
        {"opaque.bmp", 800, {800, 640}, "image/jpeg"},
        {"alpha.png", 2560, {64, 48}, "image/png"},
        {"alpha.webp", 32, {32, 24}, "image/png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const QString out = path("out");
        const auto result = transcodeImage(*media, path(c.file), out, c.maxSide, 0.87, ImagePrepBridge::kMaxPixels);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->path, out);
        EXPECT_EQ(QSize(result->width, result->height), c.size);
        EXPECT_EQ(result->mime, QString::fromLatin1(c.mime));
        const QByteArray bytes = readFile(out);
        const QImage image = QImage::fromData(bytes);
        EXPECT_EQ(image.size(), c.size);
        if (result->mime == QLatin1String("image/png")) {
            EXPECT_TRUE(image.hasAlphaChannel());
            EXPECT_NEAR(image.pixelColor(5, 5).alpha(), 100, 2);
            for (const char* chunk : {"tEXt", "iTXt", "zTXt", "iCCP", "secret note"}) {
                EXPECT_FALSE(bytes.contains(chunk)) << chunk;
            }
        }
    }
}

TEST_F(ImagePrep, HeicWithoutAlphaComesOutAsJpeg)
{
    heif_context* ctx = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    if (heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder).code != heif_error_Ok) {
        heif_context_free(ctx);
        GTEST_SKIP() << "libheif has no HEVC encoder here";
    }
    heif_image* image = nullptr;
    ASSERT_EQ(
        heif_image_create(320, 240, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image).code, heif_error_Ok);
    ASSERT_EQ(heif_image_add_plane(image, heif_channel_interleaved, 320, 240, 8).code, heif_error_Ok);
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    for (int y = 0; y < 240; ++y) {
        for (int x = 0; x < 320; ++x) {
            uint8_t* p = plane + y * stride + x * 3;
            p[0] = 20;
            p[1] = 180;
            p[2] = 60;
        }
    }
    heif_encoder_set_lossy_quality(encoder, 80);
    ASSERT_EQ(heif_context_encode_image(ctx, image, encoder, nullptr, nullptr).code, heif_error_Ok);
    ASSERT_EQ(heif_context_write_to_file(ctx, QFile::encodeName(path("photo.heic")).constData()).code, heif_error_Ok);
    heif_encoder_release(encoder);
    heif_image_release(image);
    heif_context_free(ctx);

    const auto result
        = transcodeImage(*media, path("photo.heic"), path("out"), 2560, 0.87, ImagePrepBridge::kMaxPixels);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->mime, QStringLiteral("image/jpeg"));
    EXPECT_EQ(QSize(result->width, result->height), QSize(320, 240));
    const QColor c = QImage::fromData(readFile(path("out"))).pixelColor(160, 120);
    EXPECT_NEAR(c.green(), 180, 12);
    EXPECT_NEAR(c.red(), 20, 12);
    // Above the cap it is refused from its header.
    EXPECT_FALSE(transcodeImage(*media, path("photo.heic"), path("out2"), 2560, 0.87, 320 * 240 - 1));
    EXPECT_FALSE(QFile::exists(path("out2")));
}

// A small file announcing a huge picture is refused before decoding.
TEST_F(ImagePrep, DecompressionBombIsRefusedFromItsHeader)
{
    const QByteArray bomb = compressedBombPng(12000); // 144 million pixels
    ASSERT_LT(bomb.size(), 100'000);
    writeFile(path("bomb.png"), bomb);
    ASSERT_EQ(QImageReader(path("bomb.png")).size(), QSize(12000, 12000));
    EXPECT_FALSE(transcodeImage(*media, path("bomb.png"), path("out"), 2560, 0.87, ImagePrepBridge::kMaxPixels));
    EXPECT_FALSE(QFile::exists(path("out")));
    // The same check on ordinary pictures with a lower cap; JPEG, which
    // decodes scaled, takes four times the cap.
    writeFile(path("in.jpg"), rotatedJpegWithMetadata());
    QImage png(1000, 500, QImage::Format_RGB32);
    png.fill(Qt::gray);
    ASSERT_TRUE(png.save(path("in.png")));
    EXPECT_FALSE(transcodeImage(*media, path("in.png"), path("out"), 2560, 0.87, 1000 * 500 - 1));
    EXPECT_TRUE(transcodeImage(*media, path("in.png"), path("out"), 2560, 0.87, 1000 * 500));
    EXPECT_FALSE(transcodeImage(*media, path("in.jpg"), path("out"), 2560, 0.87, 1200 * 800 / 4 - 1));
    EXPECT_TRUE(transcodeImage(*media, path("in.jpg"), path("out"), 2560, 0.87, 1200 * 800 / 4));
}

TEST_F(ImagePrep, ChannelContract)
{
    QImage opaque(300, 200, QImage::Format_RGB32);
    opaque.fill(Qt::darkGreen);
    ASSERT_TRUE(opaque.save(path("ok.png")));
    writeFile(path("text.txt"), "not a picture at all");
    writeFile(path("existing"), "old bytes");

    ChannelBus bus;
    ImagePrepBridge bridge(media);
    bridge.attach(bus);
    const ChannelMap written{{"path", path("existing")}, {"width", 300}, {"height", 200}, {"mime", "image/jpeg"}};
    struct Case {
        const char* name;
        const char* method;
        ChannelValue args;
        ChannelResult::Kind kind;
        ChannelValue value;
    };
    const Case cases[] = {
        {"existing output replaced", "transcode", ChannelMap{{"path", path("ok.png")}, {"outPath", path("existing")}},
            ChannelResult::Kind::success, written},
        {"not an image", "transcode", ChannelMap{{"path", path("text.txt")}, {"outPath", path("o1")}},
            ChannelResult::Kind::success, {}},
        {"missing file", "transcode", ChannelMap{{"path", path("nope.jpg")}, {"outPath", path("o2")}},
            ChannelResult::Kind::success, {}},
        {"no outPath", "transcode", ChannelMap{{"path", path("ok.png")}}, ChannelResult::Kind::error, {}},
        {"path not a text", "transcode", ChannelMap{{"path", 5}, {"outPath", path("o3")}}, ChannelResult::Kind::error,
            {}},
        {"no arguments", "transcode", {}, ChannelResult::Kind::error, {}},
        {"other method", "resize", ChannelMap{{"path", path("ok.png")}, {"outPath", path("o4")}},
            ChannelResult::Kind::notImplemented, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = callImagePrep(bus, c.method, c.args);
        EXPECT_EQ(r.kind, c.kind);
        if (r.isSuccess()) {
            EXPECT_EQ(r.value, c.value) << r.value.debugText().toStdString();
        } else if (r.isError()) {
            EXPECT_EQ(r.error, (ChannelError{"bad_args", std::nullopt, {}}));
        }
    }
    EXPECT_EQ(QImage::fromData(readFile(path("existing"))).size(), QSize(300, 200));
    for (const char* name : {"o1", "o2", "o3", "o4"}) {
        EXPECT_FALSE(QFile::exists(path(name))) << name;
    }
}
