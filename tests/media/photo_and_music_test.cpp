#include "media/music_tags.h"
#include "media/photo_compressor.h"

#include "channels/channel_bus.h"
#include "channels/host_channels.h"
#include "media_test_util.h"

#include "support/test_runtime.h"

#include <QImage>
#include <QImageReader>

#include <gtest/gtest.h>

using namespace quorvell;
using namespace quorvell::test;

namespace {

QString savePicture(const QString& path, int w, int h, const char* format, QColor fill = Qt::darkCyan)
{
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(fill);
    EXPECT_TRUE(image.save(path, format));
    return path;
}

} // namespace

TEST_F(RuntimeTest, PhotosShrinkToTheLimitAsJpeg)
{
    const QString fittingJpeg = savePicture(dir.filePath(QStringLiteral("a.jpg")), 1000, 800, "jpeg");
    EXPECT_EQ(runTask(downscalePhotoForSend(ctx.paths(), fittingJpeg, 1280)), fittingJpeg);
    const QString png = savePicture(dir.filePath(QStringLiteral("a.png")), 1000, 800, "png");
    const QString fromPng = runTask(downscalePhotoForSend(ctx.paths(), png, 1280));
    ASSERT_NE(fromPng, png);
    EXPECT_TRUE(QFileInfo(fromPng).fileName().startsWith(QStringLiteral("psend_")));
    EXPECT_EQ(QImageReader(fromPng).format(), QByteArray("jpeg"));
    EXPECT_EQ(QImage(fromPng).size(), QSize(1000, 800));

    for (auto [w, h, ew, eh] : {std::array{4000, 3000, 1280, 960}, std::array{3000, 4000, 960, 1280}}) {
        const QString big = savePicture(dir.filePath(QStringLiteral("big%1.jpg").arg(w)), w, h, "jpeg");
        EXPECT_EQ(QImage(runTask(downscalePhotoForSend(ctx.paths(), big, 1280))).size(), QSize(ew, eh));
    }

    // Transparent becomes white; half-transparent black becomes mid-grey.
    QImage alpha(4, 1, QImage::Format_ARGB32);
    alpha.setPixel(0, 0, qRgba(0, 0, 0, 0));
    alpha.setPixel(1, 0, qRgba(0, 0, 0, 128));
    alpha.setPixel(2, 0, qRgba(0, 0, 0, 255));
    alpha.setPixel(3, 0, qRgba(0, 0, 0, 0));
    const QString clearPng = dir.filePath(QStringLiteral("clear.png"));
    alpha.save(clearPng, "png");
    const QImage flat(runTask(downscalePhotoForSend(ctx.paths(), clearPng, 1280)));
    EXPECT_GT(qGray(flat.pixel(0, 0)), 240);
    EXPECT_NEAR(qGray(flat.pixel(1, 0)), 127, 25);

    EXPECT_EQ(runTask(downscalePhotoForSend(ctx.paths(), QStringLiteral("/nope/ANIM.GIF"), 10)),
        QStringLiteral("/nope/ANIM.GIF"));
    const QString junk = dir.filePath(QStringLiteral("junk.png"));
    writeFile(junk, "not a picture");
    EXPECT_EQ(runTask(downscalePhotoForSend(ctx.paths(), junk, 10)), junk);
}

TEST_F(RuntimeTest, MusicTagsComeFromTheHostReader)
{
    std::optional<ReplySink> held;
    ChannelBus bus;
    int calls = 0;
    ChannelValue answer;
    bool silent = false;
    bus.setMethodHandler(ChannelSide::host, QString::fromLatin1(host_channels::kMusicTags),
        [&](const MethodCall& call, ReplySink reply) {
            ++calls;
            EXPECT_EQ(call.method, QStringLiteral("read"));
            EXPECT_EQ(call.args().text(QStringLiteral("path")), QStringLiteral("/music/a.mp3"));
            if (!silent) {
                reply.success(answer);
            } else {
                held = reply; // answered only after the reader gave up
            }
        });
    MusicTagReader reader(bus, *scheduler);
    EXPECT_FALSE(runTask(reader.read(QStringLiteral("   "))));
    EXPECT_EQ(calls, 0);

    ChannelMap map;
    map.insert(QStringLiteral("title"), QStringLiteral("  Two\t  words "));
    answer = ChannelValue(map);
    EXPECT_EQ(runTask(reader.read(QStringLiteral("/music/a.mp3"))), (MusicTags{QStringLiteral("Two words"), {}}));

    ChannelMap wrong;
    wrong.insert(QStringLiteral("title"), 42);
    answer = ChannelValue(wrong);
    EXPECT_FALSE(runTask(reader.read(QStringLiteral("/music/a.mp3"))));

    silent = true;
    EXPECT_FALSE(drive(reader.read(QStringLiteral("/music/a.mp3"))));
    EXPECT_EQ(lastWaitMs, MusicTagReader::kSystemReadTimeoutMs);
    ASSERT_TRUE(held);
    held->success();
    held.reset();
    drainEvents();

    AttachmentEventV1 event;
    event.musicTitle = QStringLiteral("Song.MP3");
    event.filename = QStringLiteral("song.mp3");
    event.musicArtist = QStringLiteral("A\nB");
    EXPECT_FALSE(taggedMusicTitle(event));
    event.filename = QStringLiteral("song.mp3.bak");
    EXPECT_EQ(taggedMusicTitle(event), QStringLiteral("Song.MP3"));
    EXPECT_EQ(taggedMusicArtist(event), QStringLiteral("A B"));
}
