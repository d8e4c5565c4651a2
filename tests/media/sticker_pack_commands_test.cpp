#include "media/sticker_animation_service.h"
#include "media/sticker_pack_commands.h"
#include "media/sticker_segmentation_service.h"

#include "core/base64.h"
#include "core/json.h"

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QPainter>

#include "support/test_runtime.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace quorvell;
using namespace quorvell::test;

namespace {

QString command(const char* prefix, const Json& j)
{
    return QString::fromLatin1(prefix) + QString::fromLatin1(b64Encode(dumpJsonBytes(j), B64::url));
}

QByteArray pngOf(int w, int h)
{
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(Qt::magenta);
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "png");
    return out;
}

} // namespace

TEST(StickerPackCommands, RoundTrips)
{
    const StickerPackRequest request{QStringLiteral("req-1"), QStringLiteral("user:abc")};
    EXPECT_EQ(parseStickerPackRequest(encodeStickerPackRequest(request)), request);

    StickerPackChunkSticker plain;
    plain.stickerId = QStringLiteral("s1");
    plain.inlinePngB64 = QStringLiteral("iVBORw0KGgo=");
    StickerPackChunkSticker blob;
    blob.stickerId = QStringLiteral("s2");
    blob.format = QStringLiteral("webp");
    blob.animated = true;
    blob.emojiHint = QStringLiteral("🙂");
    blob.label = QStringLiteral("smile");
    blob.blobId = QStringLiteral("b-2");
    blob.fileKeyB64 = QStringLiteral("a2V5");
    blob.accessTokenB64 = QStringLiteral("dG9r");
    blob.sizeBytes = 4096;
    const StickerPackChunk chunk{
        QStringLiteral("req-1"), QStringLiteral("user:abc"), QStringLiteral("Cats"), 2, 0, true, {plain, blob}};
    const QString text = encodeStickerPackChunk(chunk);
    EXPECT_TRUE(isStickerPackCommand(text));
    EXPECT_EQ(parseStickerPackChunk(text), chunk);
    EXPECT_FALSE(parseStickerPackRequest(text));
    const Json plainJson = plain.toJson();
    EXPECT_FALSE(plainJson.contains("format"));
    EXPECT_FALSE(plainJson.contains("animated"));

    const StickerPackDenied denied{QStringLiteral("req-1"), QStringLiteral("user:abc"), QString(), 9,
        {{QStringLiteral("s1"), QString::fromLatin1(b64Encode(*buildLockedStickerPreview(pngOf(1, 1))))}}};
    const auto back = parseStickerPackDenied(encodeStickerPackDenied(denied));
    EXPECT_EQ(back, denied);
    const auto view = StickerPackLockedView::fromDenied(*back);
    ASSERT_EQ(view.previews.size(), 1u);
    EXPECT_EQ(QImage::fromData(view.previews[0]).size(), QSize(24, 24));
}

TEST(StickerPackCommands, LenientAndStrictReading)
{
    const char* chunkPrefix = kStickerPackChunkPrefix;
    EXPECT_FALSE(parseStickerPackRequest(QString::fromLatin1(kStickerPackRequestPrefix) + QStringLiteral("   ")));
    EXPECT_FALSE(parseStickerPackRequest(command(kStickerPackRequestPrefix, Json::array({1, 2}))));
    EXPECT_TRUE(parseStickerPackRequest(command(kStickerPackRequestPrefix, {{"requestId", "r"}, {"packId", " "}})));
    EXPECT_FALSE(parseStickerPackRequest(command(kStickerPackRequestPrefix, {{"requestId", "r"}, {"packId", ""}})));

    Json stickers = Json::array({Json{{"sticker_id", "a"}, {"blob_id", "b"}},
        Json{{"sticker_id", "b"}, {"blob_id", "b"}, {"file_key_b64", "k"}},
        Json{{"sticker_id", "c"}, {"inline_png_b64", "x"}, {"blob_id", "b"}}, Json(7)});
    auto chunk
        = parseStickerPackChunk(command(chunkPrefix, {{"requestId", "r"}, {"packId", "p"}, {"stickers", stickers}}));
    ASSERT_TRUE(chunk);
    ASSERT_EQ(chunk->stickers.size(), 2u);
    EXPECT_EQ(chunk->totalCount, 2);
    EXPECT_TRUE(chunk->stickers[0].inlinePngB64.isEmpty());
    EXPECT_TRUE(chunk->stickers[0].hasBlob());
    EXPECT_TRUE(chunk->stickers[1].blobId.isEmpty());
    for (const auto& [total, expected] : {std::pair{Json("7"), 7}, {Json(7.9), 7}}) {
        chunk
            = parseStickerPackChunk(command(chunkPrefix, {{"requestId", "r"}, {"packId", "p"}, {"totalCount", total}}));
        ASSERT_TRUE(chunk);
        EXPECT_EQ(chunk->totalCount, expected);
    }
    EXPECT_FALSE(parseStickerPackChunk(command(chunkPrefix, {{"requestId", "r"}, {"packId", "p"}, {"packTitle", 5}})));
    EXPECT_FALSE(parseStickerPackChunk(command(chunkPrefix,
        {{"requestId", "r"}, {"packId", "p"},
            {"stickers", Json::array({Json{{"sticker_id", "a"}, {"inline_png_b64", "x"}, {"label", 3}}})}})));

    Json previews = Json::array();
    for (int i = 0; i < 30; ++i) {
        previews.push_back(Json{{"sticker_id", "s" + std::to_string(i)}, {"preview_png_b64", "AAAA"}});
    }
    auto denied = parseStickerPackDenied(command(kStickerPackDeniedPrefix,
        {{"requestId", "r"}, {"packId", "p"}, {"totalCount", 50000}, {"previews", previews}}));
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->totalCount, 10'000);
    EXPECT_EQ(denied->previews.size(), 20u);
    denied = parseStickerPackDenied(
        command(kStickerPackDeniedPrefix, {{"requestId", "r"}, {"packId", "p"}, {"totalCount", "12"}}));
    EXPECT_EQ(denied->totalCount, 0);
    EXPECT_TRUE(StickerPackLockedView::fromDenied(*parseStickerPackDenied(command(kStickerPackDeniedPrefix,
                                                      {{"requestId", "r"}, {"packId", "p"}, {"previews", previews}})))
                    .previews.empty()); // "AAAA" is not a PNG
}

TEST(StickerPackCommands, LimitAndPreviews)
{
    std::vector<QString> ids;
    for (int i = 0; i < 120; ++i) {
        ids.push_back(QStringLiteral("s%1").arg(i));
    }
    EXPECT_FALSE(stickerPackCanAdd(ids, QStringLiteral("new")));
    EXPECT_TRUE(stickerPackCanAdd(ids, QStringLiteral("s5")));
    ids.pop_back();
    EXPECT_TRUE(stickerPackCanAdd(ids, QStringLiteral("new")));
    EXPECT_STREQ(StickerPackFullException(120).what(), "StickerPackFullException(max: 120)");

    const auto batch = buildLockedStickerPreviewsBatch({pngOf(48, 24), QByteArray("junk"), QByteArray()});
    ASSERT_EQ(batch.size(), 3u);
    ASSERT_TRUE(batch[0]);
    EXPECT_EQ(QImage::fromData(*batch[0]).size(), QSize(24, 12));
    EXPECT_LE(batch[0]->size(), kLockedPreviewMaxBytes);
    EXPECT_FALSE(batch[1]);
    EXPECT_FALSE(batch[2]);
}

TEST_F(RuntimeTest, AnimatedStickerBecomesALoopingWebp)
{
    QImage still(200, 100, QImage::Format_ARGB32);
    still.fill(Qt::transparent);
    {
        QPainter p(&still);
        p.setBrush(Qt::yellow);
        p.drawEllipse(10, 10, 80, 80);
    }
    const QString file = dir.filePath(QStringLiteral("still.png"));
    ASSERT_TRUE(still.save(file, "png"));
    StickerAnimationService service(ctx.paths());
    const auto webp = runTask(service.animate(file, StickerMotionEffect::wobble, 1.0), 60'000);
    ASSERT_TRUE(webp);
    QFile out(*webp);
    ASSERT_TRUE(out.open(QIODevice::ReadOnly));
    const QByteArray bytes = out.readAll();
    EXPECT_TRUE(bytes.startsWith("RIFF"));
    EXPECT_EQ(bytes.mid(8, 4), QByteArray("WEBP"));
    EXPECT_TRUE(bytes.contains("ANIM")); // an animation, not a single picture
    EXPECT_TRUE(bytes.contains("ANMF"));
    const QString work = QFileInfo(*webp).absolutePath();
    EXPECT_TRUE(QDir(work).entryList({QStringLiteral("sticker_anim_*")}, QDir::Dirs).isEmpty());

    const QString junk = dir.filePath(QStringLiteral("junk.png"));
    QFile j(junk);
    ASSERT_TRUE(j.open(QIODevice::WriteOnly));
    j.write("nope");
    j.close();
    EXPECT_FALSE(runTask(service.animate(junk, StickerMotionEffect::pulse, 1.0)));

    for (auto [speed, rate] : {std::pair{0.2, 8}, {0.6, 12}, {1.6, 32}, {2.0, 36}}) {
        EXPECT_EQ(StickerAnimationService::frameRateFor(speed), rate) << speed;
    }
    // Bounce at a quarter turn is lifted by 5 % of the size.
    QImage square(100, 100, QImage::Format_ARGB32);
    square.fill(Qt::black);
    const QImage lifted = StickerAnimationService::_renderFrame(square, StickerMotionEffect::bounce, 100, M_PI / 2);
    const QImage rest = StickerAnimationService::_renderFrame(square, StickerMotionEffect::bounce, 100, 3 * M_PI / 2);
    // At rest the 90 % square spans y 5..95; lifted by 5 it spans 0..90.
    EXPECT_GT(qAlpha(lifted.pixel(50, 1)), 200);
    EXPECT_EQ(qAlpha(lifted.pixel(50, 92)), 0);
    EXPECT_EQ(qAlpha(rest.pixel(50, 2)), 0);
    EXPECT_GT(qAlpha(rest.pixel(50, 92)), 200);
}

TEST_F(RuntimeTest, StickerCompositionTrimsAndFits)
{
    StickerSegmentationService service(ctx.paths());
    EXPECT_FALSE(runTask(service.segment(dir.filePath(QStringLiteral("photo.jpg"))))); // no segmenter here

    auto subject = [&](const QString& name, int w, int h, QRect visible, QColor colour) {
        QImage image(w, h, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        QPainter p(&image);
        p.fillRect(visible, colour);
        p.end();
        const QString path = dir.filePath(name);
        image.save(path, "png");
        return path;
    };
    const QString one = subject(QStringLiteral("one.png"), 1000, 800, QRect(100, 50, 100, 100), Qt::red);
    const auto composed = runTask(service.composeSticker({one}));
    ASSERT_TRUE(composed);
    EXPECT_EQ(QImage(*composed).size(), QSize(104, 104));

    const QString big = subject(QStringLiteral("big.png"), 4000, 3000, QRect(0, 0, 4000, 3000), Qt::blue);
    const QString over = subject(QStringLiteral("over.png"), 4000, 3000, QRect(0, 0, 2000, 3000), Qt::green);
    const auto fitted = runTask(service.composeSticker({big, over}));
    ASSERT_TRUE(fitted);
    const QImage fit(*fitted);
    EXPECT_EQ(fit.size(), QSize(512, 384));
    EXPECT_EQ(QColor(fit.pixel(10, 10)), QColor(Qt::green)); // later subjects over earlier ones

    QImage faint(10, 10, QImage::Format_ARGB32);
    faint.fill(qRgba(255, 0, 0, 8));
    EXPECT_FALSE(StickerSegmentationService::_nonTransparentBounds(faint));
    EXPECT_FALSE(runTask(service.composeSticker({})));
    EXPECT_FALSE(runTask(service.composeSticker({dir.filePath(QStringLiteral("nothing.png"))})));
}
