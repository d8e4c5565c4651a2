#include "media/media_metadata_scrub.h"

#include "media_test_util.h"

#include "support/test_runtime.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QtEndian>

#include <gtest/gtest.h>

using namespace quorvell;
using namespace quorvell::test;
using ScrubKind = ImageScrubResult::Kind;

namespace {

QByteArray be32(uint32_t v)
{
    QByteArray b(4, '\0');
    qToBigEndian<quint32>(v, b.data());
    return b;
}

QByteArray le32(uint32_t v)
{
    QByteArray b(4, '\0');
    qToLittleEndian<quint32>(v, b.data());
    return b;
}

QByteArray be16(uint16_t v)
{
    QByteArray b(2, '\0');
    qToBigEndian<quint16>(v, b.data());
    return b;
}

uint32_t crc32Of(const QByteArray& data)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (const char ch : data) {
        crc ^= static_cast<uint8_t>(ch);
        for (int k = 0; k < 8; ++k) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

QImage testPicture()
{
    QImage image(24, 16, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    p.fillRect(0, 0, 12, 8, Qt::red);
    p.fillRect(12, 8, 12, 8, Qt::blue);
    return image;
}

QByteArray encode(const QImage& image, const char* format)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (QByteArray(format) == "webp") {
        writer.setQuality(100);
    }
    EXPECT_TRUE(writer.write(image)) << format;
    return out;
}

QImage decode(const QByteArray& bytes)
{
    return QImage::fromData(bytes).convertToFormat(QImage::Format_RGB32);
}

QByteArray jpegSegment(uint8_t marker, const QByteArray& payload)
{
    return QByteArray("\xFF", 1) + char(marker) + be16(static_cast<uint16_t>(payload.size() + 2)) + payload;
}

// A big-endian TIFF block: orientation first, then a GPS directory pointer
// whose directory holds a recognisable secret.
QByteArray exifWithGps(uint16_t orientation)
{
    QByteArray t("MM\x00\x2A", 4);
    t += be32(8);
    t += be16(2);
    t += be16(274) + be16(3) + be32(1) + be16(orientation) + be16(0);
    t += be16(0x8825) + be16(4) + be32(1) + be32(38);
    t += be32(0);
    t += "GPSDATA-SECRET-52.5200N";
    return QByteArray("Exif\0\0", 6) + t;
}

QByteArray pngChunk(const char* type, const QByteArray& data)
{
    const QByteArray body = QByteArray(type) + data;
    return be32(static_cast<uint32_t>(data.size())) + body + be32(crc32Of(body));
}

QByteArray riffChunk(const char* type, const QByteArray& data)
{
    QByteArray c = QByteArray(type) + le32(static_cast<uint32_t>(data.size())) + data;
    if (data.size() % 2) {
        c += '\0';
    }
    return c;
}

QByteArray isoBox(const char* type, const QByteArray& body)
{
    return be32(static_cast<uint32_t>(body.size() + 8)) + QByteArray(type) + body;
}

} // namespace

TEST(ImageMetadataScrub, JpegKeepsOnlyOrientationAndPixels)
{
    const QByteArray plain = encode(testPicture(), "jpeg");
    ASSERT_EQ(sniffImageFormat(plain), ScrubImageFormat::jpeg);
    // Qt's own JPEG carries nothing to remove.
    EXPECT_EQ(scrubImageMetadata(plain).kind, ScrubKind::unchanged);

    const QByteArray dirty = plain.left(2) + jpegSegment(0xE1, exifWithGps(6))
        + jpegSegment(0xE1, "http://ns.adobe.com/xap/1.0/\0<x:xmpmeta>secret-xmp</x:xmpmeta>")
        + jpegSegment(0xE1, exifWithGps(3)) + jpegSegment(0xFE, "camera comment") + jpegSegment(0xE5, "vendor")
        + plain.mid(2) + QByteArray("trailing junk");
    const auto r = scrubImageMetadata(dirty);
    ASSERT_EQ(r.kind, ScrubKind::cleaned);
    for (const char* gone : {"GPSDATA", "secret-xmp", "camera comment", "vendor", "trailing junk"}) {
        EXPECT_FALSE(r.bytes.contains(gone)) << gone;
    }
    const QByteArray orientationSegment = QByteArray("\xFF\xE1\x00\x22"
                                                     "Exif\0\0",
                                              10)
        + minimalOrientationTiff(6);
    EXPECT_EQ(r.bytes.count(QByteArray("Exif\0\0", 6)), 1);
    EXPECT_TRUE(r.bytes.contains(orientationSegment));
    EXPECT_TRUE(r.bytes.endsWith("\xFF\xD9"));
    QBuffer turned;
    turned.setData(r.bytes);
    QImageReader turnedReader(&turned);
    turnedReader.setAutoTransform(true);
    EXPECT_EQ(turnedReader.read().size(), QSize(16, 24)); // orientation 6 still applies
    QBuffer a;
    a.setData(r.bytes);
    QImageReader readerA(&a);
    readerA.setAutoTransform(false);
    QBuffer b;
    b.setData(plain);
    QImageReader readerB(&b);
    readerB.setAutoTransform(false);
    EXPECT_EQ(
        readerA.read().convertToFormat(QImage::Format_RGB32), readerB.read().convertToFormat(QImage::Format_RGB32));

    // Already minimal: the input itself.
    const QByteArray minimal = plain.left(2) + orientationSegment + plain.mid(2);
    EXPECT_EQ(scrubImageMetadata(minimal).kind, ScrubKind::unchanged);
    // No orientation (or one out of range): the whole EXIF segment goes.
    for (uint16_t bad : {0, 9}) {
        const auto noOrientation
            = scrubImageMetadata(plain.left(2) + jpegSegment(0xE1, exifWithGps(bad)) + plain.mid(2));
        ASSERT_EQ(noOrientation.kind, ScrubKind::cleaned);
        EXPECT_FALSE(noOrientation.bytes.contains("Exif"));
    }
    // Damaged: no end marker, or a scan running to the last byte.
    EXPECT_EQ(scrubImageMetadata(plain.left(plain.size() - 2)).kind, ScrubKind::unscrubbable);
    EXPECT_EQ(scrubImageMetadata(plain.left(plain.size() / 2)).kind, ScrubKind::unscrubbable);
}

TEST(ImageMetadataScrub, PngWebpGifLoseTextAndForeignBlocks)
{
    const QImage picture = testPicture();
    const QByteArray png = encode(picture, "png");
    const qsizetype afterHeader = 8 + 25;
    const QByteArray dirtyPng = png.left(afterHeader) + pngChunk("tEXt", "GPS\0secret-place") + pngChunk("eXIf", "MM")
        + pngChunk("prVt", "private") + pngChunk("BLOB", "critical-unknown") + png.mid(afterHeader);
    const auto p = scrubImageMetadata(dirtyPng);
    ASSERT_EQ(p.kind, ScrubKind::cleaned);
    EXPECT_EQ(p.bytes, png.left(afterHeader) + pngChunk("BLOB", "critical-unknown") + png.mid(afterHeader));
    EXPECT_EQ(scrubImageMetadata(png).kind, ScrubKind::unchanged);
    EXPECT_EQ(scrubImageMetadata(png.left(png.size() - 12)).kind, ScrubKind::unscrubbable);

    const QByteArray simpleWebp = encode(picture, "webp");
    ASSERT_EQ(sniffImageFormat(simpleWebp), ScrubImageFormat::webp);
    const QByteArray image = simpleWebp.mid(12);
    QByteArray vp8x("\x0C\0\0\0", 4);
    vp8x += QByteArray("\x17\0\0\x0F\0\0", 6); // 24 x 16, less one
    const QByteArray chunks
        = riffChunk("VP8X", vp8x) + image + riffChunk("EXIF", "GPS-secret") + riffChunk("XMP ", "odd");
    const QByteArray webp = QByteArray("RIFF") + le32(static_cast<uint32_t>(chunks.size() + 4)) + "WEBP" + chunks;
    const auto w = scrubImageMetadata(webp);
    ASSERT_EQ(w.kind, ScrubKind::cleaned);
    EXPECT_FALSE(w.bytes.contains("GPS-secret"));
    EXPECT_EQ(static_cast<uint8_t>(w.bytes[20]), 0x00);
    EXPECT_EQ(qFromLittleEndian<quint32>(w.bytes.constData() + 4), static_cast<uint32_t>(w.bytes.size() - 8));
    EXPECT_EQ(decode(w.bytes), decode(simpleWebp));

    // 1 x 1 GIF with a loop extension, a comment and an XMP application block.
    const QByteArray gifHead("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xFF\xFF\xFF", 19);
    const QByteArray loop("\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00", 19);
    const QByteArray comment("\x21\xFE\x07private\x00", 11);
    const QByteArray xmp("\x21\xFF\x0BXMP DataXMP\x04<x/>\x00", 20);
    const QByteArray frame("\x2C\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00", 15);
    const auto g = scrubImageMetadata(gifHead + loop + comment + xmp + frame + ";");
    ASSERT_EQ(g.kind, ScrubKind::cleaned);
    EXPECT_EQ(g.bytes, gifHead + loop + frame + ";");
    EXPECT_EQ(scrubImageMetadata(gifHead + loop + frame + ";").kind, ScrubKind::unchanged);
    EXPECT_EQ(scrubImageMetadata(gifHead + loop + frame).kind, ScrubKind::unscrubbable);
}

TEST(ImageMetadataScrub, HeifItemsAreZeroedInPlace)
{
    auto heif = [](int constructionMethod) {
        const QByteArray exifData("EXIF-GPS-SECRET!");
        QByteArray infe = be32(0x02000000) + be16(1) + be16(0) + "Exif" + QByteArray("\0", 1);
        const QByteArray iinf = isoBox("iinf", be32(0) + be16(1) + isoBox("infe", infe));
        // iloc version 1: offset and length 4 bytes, no base offset, no index.
        const QByteArray iloc = isoBox("iloc",
            be32(0x01000000) + QByteArray("\x44\x00", 2) + be16(1) + be16(1)
                + be16(static_cast<uint16_t>(constructionMethod)) + be16(0) + be16(1) + be32(0)
                + be32(static_cast<uint32_t>(exifData.size())));
        const QByteArray meta
            = isoBox("meta", be32(0) + isoBox("hdlr", QByteArray(24, '\0')) + iinf + iloc + isoBox("idat", exifData));
        return isoBox("ftyp", QByteArray("mif1") + be32(0) + "mif1heic") + meta + isoBox("mdat", "pixels");
    };
    const QByteArray in = heif(1);
    ASSERT_EQ(sniffImageFormat(in), ScrubImageFormat::heif);
    const auto r = scrubImageMetadata(in);
    ASSERT_EQ(r.kind, ScrubKind::cleaned);
    EXPECT_EQ(r.bytes.size(), in.size());
    EXPECT_FALSE(r.bytes.contains("GPS"));
    const qsizetype at = in.indexOf("EXIF-GPS");
    EXPECT_EQ(r.bytes.mid(at, 16), QByteArray(16, '\0'));
    EXPECT_EQ(r.bytes.left(at), in.left(at));
    EXPECT_EQ(r.bytes.mid(at + 16), in.mid(at + 16));
    EXPECT_EQ(scrubImageMetadata(heif(2)).kind, ScrubKind::unscrubbable);
}

TEST(ImageMetadataScrub, UnknownFormatsAreReencodedNotPassedOn)
{
    const QByteArray bmp = encode(testPicture(), "bmp");
    const QByteArray tiff = encode(testPicture(), "tiff");
    for (const auto& [bytes, format] : {std::pair{bmp, ScrubImageFormat::other}, {tiff, ScrubImageFormat::tiff},
             {QByteArray("ab"), ScrubImageFormat::other}}) {
        EXPECT_EQ(sniffImageFormat(bytes), format);
        EXPECT_EQ(scrubImageMetadata(bytes).kind, ScrubKind::unscrubbable);
    }
    const auto png = reencodeImagePixelsOnly(tiff);
    ASSERT_TRUE(png);
    EXPECT_EQ(sniffImageFormat(*png), ScrubImageFormat::png);
    EXPECT_EQ(decode(*png), testPicture());
    EXPECT_EQ(scrubImageMetadata(*png).kind, ScrubKind::unchanged);
    EXPECT_FALSE(reencodeImagePixelsOnly("not an image"));
}

TEST_F(RuntimeTest, VideoMetadataBoxesAreRenamedInPlace)
{
    // tkhd version 0: the matrix at 40, then width and height (16.16).
    auto tkhd = [](int32_t a, int32_t b, int32_t c, int32_t d, int w, int h) {
        QByteArray body(40, '\0');
        body += be32(static_cast<uint32_t>(a)) + be32(static_cast<uint32_t>(b)) + be32(0)
            + be32(static_cast<uint32_t>(c)) + be32(static_cast<uint32_t>(d)) + be32(0) + be32(0) + be32(0)
            + be32(0x40000000);
        body += be32(static_cast<uint32_t>(w) << 16) + be32(static_cast<uint32_t>(h) << 16);
        return isoBox("tkhd", body);
    };
    auto track = [&](const char* handler, QByteArray header, bool udta) {
        QByteArray hdlr = be32(0) + be32(0) + QByteArray(handler) + QByteArray(12, '\0');
        return isoBox("trak",
            header + isoBox("mdia", isoBox("hdlr", hdlr)) + (udta ? isoBox("udta", "track-tag") : QByteArray()));
    };
    const QByteArray xmpUuid = QByteArray::fromHex("BE7ACFCB97A942E89C71999491E3AFAC");
    // Audio first, then a 1920 x 1080 video turned a quarter.
    const QByteArray moov = isoBox("moov",
        isoBox("mvhd", QByteArray(100, '\0')) + isoBox("udta", "GPS +52.52+013.40/")
            + track("soun", tkhd(0x10000, 0, 0, 0x10000, 0, 0), false)
            + track("vide", tkhd(0, 0x10000, -0x10000, 0, 1920, 1080), true) + isoBox("meta", "meta-tags"));
    const QByteArray file = isoBox("ftyp", "isom\0\0\0\0isommp41") + moov + isoBox("uuid", xmpUuid + "<xmp/>")
        + isoBox("uuid", QByteArray(16, 'u') + "other") + isoBox("meta", "top-level stays") + isoBox("mdat", "frames");
    const QString path = dir.filePath(QStringLiteral("clip.mp4"));
    writeFile(path, file);

    const auto offsets = findVideoMetadataBoxes(path);
    ASSERT_TRUE(offsets);
    ASSERT_EQ(offsets->size(), 4u);
    for (const int64_t at : *offsets) {
        EXPECT_TRUE(QByteArray("udta meta uuid").contains(file.mid(at, 4))) << at;
    }
    EXPECT_EQ(videoScrubRouteFor(path), VideoScrubRoute::patchInPlace);
    applyVideoMetadataPatches(path, *offsets);
    const QByteArray patched = readFile(path);
    EXPECT_EQ(patched.size(), file.size());
    EXPECT_EQ(patched.count("free"), 4);
    EXPECT_EQ(findVideoMetadataBoxes(path)->size(), 0u);
    EXPECT_EQ(readVideoHeaderDims(path), (MediaDims{1920, 1080}));

    // Containers that are not ISO media cannot be patched: they are remuxed.
    const QString webm = dir.filePath(QStringLiteral("clip.webm"));
    writeFile(webm, QByteArray::fromHex("1A45DFA3") + "webm-with-tags");
    EXPECT_FALSE(findVideoMetadataBoxes(webm));
    EXPECT_EQ(videoScrubRouteFor(webm), VideoScrubRoute::remux);
    const QString avi = dir.filePath(QStringLiteral("clip.avi"));
    writeFile(avi, QByteArray("RIFF") + le32(100) + "AVI LIST");
    EXPECT_EQ(videoScrubRouteFor(avi), VideoScrubRoute::remux);

    // A box larger than its parent spoils the whole search.
    QByteArray broken = file;
    const qsizetype udta = broken.indexOf("udta") - 4;
    qToBigEndian<quint32>(100000, broken.data() + udta);
    writeFile(path, broken);
    EXPECT_FALSE(findVideoMetadataBoxes(path));

    const QString png = dir.filePath(QStringLiteral("p.png"));
    writeFile(png, encode(testPicture(), "png"));
    EXPECT_EQ(readImageHeaderDims(png), (MediaDims{16, 24}));
    EXPECT_FALSE(readImageHeaderDims(webm));
}
