#include "support/coro_test.h"
#include "ui/icons.h"
#include "ui/image_cache.h"

#include <QBuffer>
#include <QFile>
#include <QFontInfo>
#include <QRawFont>
#include <QRegularExpression>
#include <QSet>
#include <QtEndian>

#include <gtest/gtest.h>

using namespace quorvell;
using quorvell::test::runTask;

namespace {
const char* kFontFile = "/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf";
const char* kCodepoints = "/usr/share/fonts-material-design-icons-iconfont/scss/_variables.scss";
} // namespace

// Every glyph of the table is the one the installed font itself lists under
// that name, and the font draws it; every design code maps to one icon.
TEST(Icons, TableMatchesTheInstalledFont)
{
    QFile list(QString::fromLatin1(kCodepoints));
    if (!list.open(QIODevice::ReadOnly)) {
        GTEST_SKIP() << "fonts-material-design-icons-iconfont is not installed (see scripts/setup)";
    }
    QMap<QString, char32_t> fontCodes;
    const QRegularExpression row(QStringLiteral("\"([a-z0-9_]+)\": ([0-9a-f]+),"));
    for (auto it = row.globalMatch(QString::fromUtf8(list.readAll())); it.hasNext();) {
        const auto m = it.next();
        fontCodes.insert(m.captured(1), m.captured(2).toUInt(nullptr, 16));
    }
    QRawFont raw(QString::fromLatin1(kFontFile), 24);
    ASSERT_TRUE(raw.isValid());
    QSet<int> ids;
    for (const auto& g : iconGlyphs()) {
        SCOPED_TRACE(g.name);
        ASSERT_TRUE(fontCodes.contains(QString::fromLatin1(g.name)));
        EXPECT_EQ(fontCodes.value(QString::fromLatin1(g.name)), g.codePoint);
        EXPECT_TRUE(raw.supportsCharacter(g.codePoint));
        EXPECT_FALSE(ids.contains(int(g.id)));
        ids.insert(int(g.id));
    }
    QSet<QString> codes;
    for (const auto& c : designIconCodes()) {
        const QString key = QStringLiteral("%1/%2").arg(int(c.style)).arg(uint(c.codePoint));
        EXPECT_FALSE(codes.contains(key)) << key.toStdString();
        codes.insert(key);
        EXPECT_NO_THROW(iconGlyph(c.id));
    }
    EXPECT_EQ(iconForDesignCode(IconStyle::regular, 62285), IconId::deleteItem);
    EXPECT_EQ(iconForDesignCode(IconStyle::filled, 62103), IconId::verified);
    EXPECT_EQ(iconForDesignCode(IconStyle::filled, 62285), std::nullopt);
    EXPECT_EQ(QFontInfo(iconFont(18)).family(), QString::fromLatin1(kIconFontFamily));
}

namespace {

QByteArray png(QSize size, QColor color)
{
    QImage img(size, QImage::Format_RGB32);
    img.fill(color);
    QByteArray out;
    QBuffer b(&out);
    b.open(QIODevice::WriteOnly);
    img.save(&b, "PNG");
    return out;
}

uint32_t crc32(const QByteArray& data)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (char ch : data) {
        crc ^= static_cast<uint8_t>(ch);
        for (int k = 0; k < 8; ++k) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

// A PNG whose header claims width x height: signature, IHDR, and a tiny
// IDAT that could never fill it.
QByteArray pngClaiming(uint32_t width, uint32_t height)
{
    auto chunk = [](const char* type, QByteArray data) {
        QByteArray c;
        char len[4];
        qToBigEndian<quint32>(data.size(), len);
        c.append(len, 4);
        QByteArray body = QByteArray(type, 4) + data;
        c.append(body);
        char crc[4];
        qToBigEndian<quint32>(crc32(body), crc);
        c.append(crc, 4);
        return c;
    };
    QByteArray ihdr(13, '\0');
    qToBigEndian<quint32>(width, ihdr.data());
    qToBigEndian<quint32>(height, ihdr.data() + 4);
    ihdr[8] = 8; // bit depth
    ihdr[9] = 6; // RGBA
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", QByteArray(16, '\0'))
        + chunk("IEND", {});
}

} // namespace

// A file's header is checked against the pixel cap before any pixel is
// decoded; within the cap images are decoded at the size asked for.
TEST(ImageDecode, HeaderCheckedAgainstThePixelCapBeforeDecoding)
{
    struct Case {
        const char* name;
        QByteArray bytes;
        QSize target;
        int64_t cap;
        DecodedImage::Error error;
        QSize size;
    };
    const Case cases[] = {
        {"huge claim", pngClaiming(60000, 60000), {}, ImageCache::kDefaultMaxPixels, DecodedImage::Error::tooLarge,
            {0, 0}},
        {"just over a small cap", png({300, 200}, Qt::red), {}, 300 * 200 - 1, DecodedImage::Error::tooLarge, {0, 0}},
        {"at the cap", png({300, 200}, Qt::red), {}, 300 * 200, DecodedImage::Error::none, {300, 200}},
        {"scaled down", png({300, 200}, Qt::red), {60, 60}, ImageCache::kDefaultMaxPixels, DecodedImage::Error::none,
            {60, 40}},
        {"never enlarged", png({30, 20}, Qt::red), {60, 60}, ImageCache::kDefaultMaxPixels, DecodedImage::Error::none,
            {30, 20}},
        {"not an image", QByteArray("hello"), {}, ImageCache::kDefaultMaxPixels, DecodedImage::Error::unreadable,
            {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QBuffer b;
        b.setData(c.bytes);
        b.open(QIODevice::ReadOnly);
        const auto r = decodeScaled(b, c.target, c.cap);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.image.size(), c.size);
    }
    // The refused claim was read from the header alone.
    QBuffer b;
    b.setData(pngClaiming(60000, 60000));
    b.open(QIODevice::ReadOnly);
    EXPECT_EQ(decodeScaled(b, {}, ImageCache::kDefaultMaxPixels).sourceSize, QSize(60000, 60000));
}

TEST(ImageCache, DecodesOnAWorkerAndKeepsWithinItsBudget)
{
    const QImage probe(QSize(100, 100), QImage::Format_RGB32);
    ImageCache cache(2 * probe.sizeInBytes() + 100);
    auto a = runTask(cache.loadBytes("a", png({400, 400}, Qt::red), {100, 100}));
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a.image.size(), QSize(100, 100));
    runTask(cache.loadBytes("b", png({400, 400}, Qt::green), {100, 100}));
    EXPECT_EQ(cache.decodeCount(), 2);
    // A hit decodes nothing and makes "a" the most recent.
    runTask(cache.loadBytes("a", QByteArray(), {100, 100}));
    EXPECT_EQ(cache.decodeCount(), 2);
    runTask(cache.loadBytes("c", png({400, 400}, Qt::blue), {100, 100}));
    EXPECT_LE(cache.usedBytes(), cache.budgetBytes());
    EXPECT_TRUE(cache.cached("a", {100, 100}).has_value());
    EXPECT_FALSE(cache.cached("b", {100, 100}).has_value());
    // A refused image is not cached.
    auto huge = runTask(cache.loadBytes("h", pngClaiming(60000, 60000), {100, 100}));
    EXPECT_EQ(huge.error, DecodedImage::Error::tooLarge);
    EXPECT_FALSE(cache.cached("h", {100, 100}).has_value());
}
