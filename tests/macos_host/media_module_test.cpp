#include "audio_test_bridge.h"
#include "channels/channel_bus.h"
#include "channels/host_channels.h"
#include "image_prep_bridge.h"
#include "media_module.h"
#include "music_tags_bridge.h"
#include "pdf_render_bridge.h"
#include "support/coro_test.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

using namespace quorvell;
using quorvell::test::runTask;

namespace {

void writeMediaFixture(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

QByteArray onePageMediaPdf()
{
    QByteArray bytes;
    {
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QPdfWriter writer(&buffer);
        writer.setPageSize(QPageSize(QSizeF(200, 300), QPageSize::Point));
        QPainter painter(&writer);
        painter.fillRect(QRectF(10, 10, 100, 100), Qt::red);
    }
    return bytes;
}

// A second of 16-bit mono silence at 8 kHz.
QByteArray silentMediaWav()
{
    const auto le = [](quint32 v, int n) {
        QByteArray b(4, '\0');
        qToLittleEndian(v, b.data());
        return b.left(n);
    };
    const QByteArray data(16000, '\0');
    const QByteArray fmt = le(1, 2) + le(1, 2) + le(8000, 4) + le(16000, 4) + le(2, 2) + le(16, 2);
    const QByteArray body = "WAVE" + QByteArray("fmt ") + le(16, 4) + fmt + "data" + le(quint32(data.size()), 4) + data;
    return "RIFF" + le(quint32(body.size()), 4) + body;
}

// The four media bridges on one bus over one module.
struct MediaBridges {
    explicit MediaBridges(const std::shared_ptr<MediaModule>& media)
        : image(media)
        , pdf(media)
        , tags(media)
        , audio(media)
    {
        image.attach(bus);
        pdf.attach(bus);
        tags.attach(bus);
        audio.attach(bus);
    }
    ChannelResult call(const char* channel, const char* method, ChannelValue args)
    {
        return runTask(bus.invokeMethod(ChannelSide::host, channel, method, std::move(args)));
    }
    ChannelBus bus;
    ImagePrepBridge image;
    PdfRenderBridge pdf;
    MusicTagsBridge tags;
    AudioTestBridge audio;
};

} // namespace

TEST(MediaModule, IsLoadedOnlyWhenAMediaFileNeedsIt)
{
    QTemporaryDir dir;
    QImage picture(64, 48, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    ASSERT_TRUE(picture.save(dir.filePath(QStringLiteral("in.png"))));
    writeMediaFixture(dir.filePath(QStringLiteral("doc.pdf")), onePageMediaPdf());

    auto media = std::make_shared<MediaModule>(MediaModule::programFolder());
    MediaBridges bridges(media);
    // A picture Qt decodes and a missing file need no module.
    const auto png = bridges.call(host_channels::kImagePrep, "transcode",
        ChannelMap{{"path", dir.filePath(QStringLiteral("in.png"))}, {"outPath", dir.filePath(QStringLiteral("out"))}});
    ASSERT_TRUE(png.isSuccess());
    EXPECT_EQ(png.value.map()->numberOr(QStringLiteral("width"), 0), 64);
    EXPECT_TRUE(
        bridges.call(host_channels::kPdfRender, "info", ChannelMap{{"path", dir.filePath("gone.pdf")}}).isSuccess());
    EXPECT_FALSE(media->isLoaded());

    // The first PDF loads it, and it answers.
    const auto pages = bridges.call(
        host_channels::kPdfRender, "info", ChannelMap{{"path", dir.filePath(QStringLiteral("doc.pdf"))}});
    EXPECT_EQ(pages.value, ChannelValue(1));
    EXPECT_TRUE(media->isLoaded());
    const auto page = bridges.call(
        host_channels::kPdfRender, "render", ChannelMap{{"path", dir.filePath(QStringLiteral("doc.pdf"))}});
    ASSERT_TRUE(page.value.isBytes());
    EXPECT_EQ(QImage::fromData(*page.value.toBytes(), "png").size(), QSize(800, 1200)); // four times, at most
}

TEST(MediaModule, MissingModuleGivesAClearErrorOnFirstUse)
{
    QTemporaryDir dir;
    const QString empty = dir.filePath(QStringLiteral("empty"));
    const QString broken = dir.filePath(QStringLiteral("broken"));
    ASSERT_TRUE(QDir().mkpath(empty));
    ASSERT_TRUE(QDir().mkpath(broken));
    writeMediaFixture(QDir(broken).filePath(QString::fromLatin1(MediaModule::kFileName)), "not a shared library");

    struct Case {
        const char* name;
        QString folder;
        const char* reason;
    };
    for (const Case& c : {Case{"missing", empty, "missing"}, Case{"not a library", broken, "could not be loaded"},
             Case{"no folder", QString(), "missing"}}) {
        SCOPED_TRACE(c.name);
        MediaModule module(c.folder);
        for (int attempt = 0; attempt < 2; ++attempt) { // tried again, failing the same way
            try {
                module.codecs();
                ADD_FAILURE() << "loaded";
            } catch (const MediaModuleUnavailable& e) {
                EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
                EXPECT_NE(std::string(e.what()).find(MediaModule::kFileName), std::string::npos) << e.what();
            }
        }
        EXPECT_FALSE(module.isLoaded());
    }

    // Through the bridges: each media operation answers the error with the
    // reason; what needs no module still works.
    writeMediaFixture(dir.filePath(QStringLiteral("doc.pdf")), onePageMediaPdf());
    writeMediaFixture(dir.filePath(QStringLiteral("song.wav")), silentMediaWav());
    // An ISO box header makes the picture a HEIF candidate.
    writeMediaFixture(dir.filePath(QStringLiteral("photo.heic")),
        QByteArray::fromHex("00000018") + "ftypheic" + QByteArray::fromHex("00000000") + "mif1heic");
    QImage picture(30, 20, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    ASSERT_TRUE(picture.save(dir.filePath(QStringLiteral("in.png"))));

    MediaBridges bridges(std::make_shared<MediaModule>(empty));
    struct Call {
        const char* channel;
        const char* method;
        ChannelValue args;
    };
    const Call calls[] = {
        {host_channels::kImagePrep, "transcode",
            ChannelMap{{"path", dir.filePath(QStringLiteral("photo.heic"))}, {"outPath", dir.filePath("o1")}}},
        {host_channels::kPdfRender, "info", ChannelMap{{"path", dir.filePath(QStringLiteral("doc.pdf"))}}},
        {host_channels::kPdfRender, "render", ChannelMap{{"path", dir.filePath(QStringLiteral("doc.pdf"))}}},
        {host_channels::kMusicTags, "read", ChannelMap{{"path", dir.filePath(QStringLiteral("song.wav"))}}},
        {host_channels::kAudioTest, "play", ChannelMap{{"wav", silentMediaWav()}}},
    };
    for (const Call& c : calls) {
        SCOPED_TRACE(std::string(c.channel) + " " + c.method);
        const auto r = bridges.call(c.channel, c.method, c.args);
        ASSERT_TRUE(r.isError());
        EXPECT_EQ(r.error.code, QString::fromLatin1(kMediaUnavailable));
        EXPECT_TRUE(r.error.message.value_or(QString()).contains(QString::fromLatin1(MediaModule::kFileName)));
    }
    EXPECT_FALSE(QFile::exists(dir.filePath("o1")));
    const auto png = bridges.call(host_channels::kImagePrep, "transcode",
        ChannelMap{{"path", dir.filePath(QStringLiteral("in.png"))}, {"outPath", dir.filePath("o2")}});
    ASSERT_TRUE(png.isSuccess());
    EXPECT_EQ(png.value.map()->numberOr(QStringLiteral("width"), 0), 30);
    EXPECT_TRUE(
        bridges.call(host_channels::kMusicTags, "read", ChannelMap{{"path", dir.filePath("gone.wav")}}).value.isNull());
}
