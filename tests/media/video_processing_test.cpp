#include "media/ffmpeg_runner.h"
#include "media/video_compressor.h"
#include "media/video_thumbnail_cache.h"

#include "media_test_util.h"

#include "support/test_runtime.h"

#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>

#include <gtest/gtest.h>

using namespace quorvell;
using namespace quorvell::test;

namespace {

// Makes a small real video with FFmpeg (test pattern, a tone, tags that
// must not survive).
QString makeVideo(const QString& path, const QStringList& codecs, double seconds = 2.0, const char* size = "320x240")
{
    QStringList args{QStringLiteral("-y"), QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-f"),
        QStringLiteral("lavfi"), QStringLiteral("-i"),
        QStringLiteral("testsrc=size=%1:rate=25:duration=%2").arg(QLatin1String(size)).arg(seconds),
        QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
        QStringLiteral("sine=duration=%1").arg(seconds)};
    args += codecs;
    args << QStringLiteral("-metadata") << QStringLiteral("title=SECRET-TITLE") << QStringLiteral("-metadata:s:v")
         << QStringLiteral("title=SECRET-STREAM") << QStringLiteral("-metadata")
         << QStringLiteral("location=+52.5200+013.4050/") << QStringLiteral("file:") + path;
    QProcess p;
    p.start(QStringLiteral("ffmpeg"), args);
    p.waitForFinished(60'000);
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    return path;
}

QString probeAll(const QString& path)
{
    QProcess p;
    p.start(QStringLiteral("ffprobe"),
        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_format"), QStringLiteral("-show_streams"),
            QStringLiteral("file:") + path});
    p.waitForFinished(30'000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

QString writeScript(const QString& path, const QByteArray& body)
{
    writeFile(path, "#!/bin/sh\n" + body);
    QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner);
    return path;
}

class VideoProcessingTest : public RuntimeTest {
protected:
    // Runs a task on the real loop while virtual time stays put unless the
    // test moves it.
    template <class T> StartedTask<T> begin(QCoro::Task<T> task) { return startTask(std::move(task)); }

    bool spinUntil(const std::function<bool()>& ready, int realMs = 30'000)
    {
        QElapsedTimer t;
        t.start();
        while (!ready()) {
            if (t.elapsed() > scaledWaitMs(realMs)) {
                return false;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return true;
    }
};

} // namespace

TEST_F(VideoProcessingTest, CompressSkipsSmallAndMutesOnRequest)
{
    const QString src = makeVideo(dir.filePath(QStringLiteral("it's a \"clip\" -x.mp4")),
        {QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-c:a"), QStringLiteral("aac")});
    VideoCompressor compressor(ctx);
    std::vector<double> progress;
    auto onProgress = [&](double f) { progress.push_back(f); };
    EXPECT_EQ(runTask(compressor.compressForSend(src, nullptr, onProgress)), src);
    EXPECT_EQ(countLog(QStringLiteral("video_compress")), 0);

    const QString out = runTask(compressor.compressForSend(src, nullptr, onProgress, 1920, true), 60'000);
    ASSERT_NE(out, src);
    EXPECT_TRUE(out.startsWith(ctx.paths().applicationCacheDirectory()));
    const QString probe = probeAll(out);
    EXPECT_FALSE(probe.contains(QStringLiteral("codec_type=audio")));
    EXPECT_FALSE(probe.contains(QStringLiteral("SECRET")));
    EXPECT_FALSE(probe.contains(QStringLiteral("52.5200")));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 1.0);
    EXPECT_EQ(countLog(QStringLiteral("media.video_compress_done result=ok")), 1);

    const auto args = VideoCompressor::compressArguments(src, out, 200, false);
    EXPECT_TRUE(args.contains(QStringLiteral("28")));
    EXPECT_TRUE(args.at(4).contains(QStringLiteral("min(320,iw)")));
    EXPECT_EQ(args.at(2), QStringLiteral("file:") + src); // one argument, quotes and all
}

TEST_F(VideoProcessingTest, CompressStopsOnCancelAndOnStall)
{
    const QString src = dir.filePath(QStringLiteral("big.mp4"));
    writeFile(src, QByteArray(4'000'000, 'v'));
    const QString silent = writeScript(dir.filePath(QStringLiteral("silent-ffmpeg")), "exec sleep 60\n");
    const QString probe = writeScript(dir.filePath(QStringLiteral("probe")), "echo 10.0\n");
    VideoCompressor compressor(ctx, FfmpegRunner(silent, probe));

    bool cancel = false;
    auto canceled = begin(compressor.compressForSend(
        src, [&] { return cancel; }, nullptr));
    ASSERT_TRUE(spinUntil([&] { return scheduler->nextDueMs().has_value(); }));
    advanceMs(300);
    cancel = true;
    advanceMs(300);
    ASSERT_TRUE(spinUntil([&] { return canceled.done(); }));
    EXPECT_EQ(canceled.take(), src);
    EXPECT_EQ(countLog(QStringLiteral("media.video_compress_stopped reason=canceled")), 1);

    auto stalled = begin(compressor.compressForSend(
        src, [] { return false; }, nullptr));
    ASSERT_TRUE(spinUntil([&] { return scheduler->nextDueMs().has_value(); }));
    for (int i = 0; i < 299 && !stalled.done(); ++i) {
        advanceMs(300);
        QCoreApplication::processEvents();
    }
    EXPECT_FALSE(stalled.done()); // 89.7 s without a report: still waiting
    advanceMs(600);
    ASSERT_TRUE(spinUntil([&] { return stalled.done(); }));
    EXPECT_EQ(stalled.take(), src);
    EXPECT_EQ(countLog(QStringLiteral("media.video_compress_stopped reason=stalled")), 1);
}

TEST_F(VideoProcessingTest, RemuxDropsMetadataFromOtherContainers)
{
    const QString webm = makeVideo(dir.filePath(QStringLiteral("clip.webm")),
        {QStringLiteral("-c:v"), QStringLiteral("libvpx"), QStringLiteral("-c:a"), QStringLiteral("libopus")}, 1.0);
    ASSERT_TRUE(probeAll(webm).contains(QStringLiteral("SECRET-TITLE")));
    VideoCompressor compressor(ctx);
    const auto clean = runTask(compressor.remuxWithoutMetadata(webm), 60'000);
    ASSERT_TRUE(clean);
    const QString probe = probeAll(*clean);
    EXPECT_TRUE(probe.contains(QStringLiteral("codec_type=video")));
    EXPECT_FALSE(probe.contains(QStringLiteral("SECRET")));
    EXPECT_FALSE(probe.contains(QStringLiteral("52.5200")));
    EXPECT_FALSE(runTask(compressor.remuxWithoutMetadata(dir.filePath(QStringLiteral("absent.mkv")))));
}

TEST_F(VideoProcessingTest, PostersAreSharedCachedAndLimitedToTwoJobs)
{
    const QString video = makeVideo(dir.filePath(QStringLiteral("v.mp4")),
        {QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-c:a"), QStringLiteral("aac")}, 1.5,
        "800x600");
    VideoThumbnailCache cache(ctx);
    auto a = cache.forVideo(QStringLiteral("blob/1"), video);
    auto b = cache.forVideo(QStringLiteral("blob/1"), video);
    auto both = [](SharedTask<std::optional<VideoThumbnail>> x, SharedTask<std::optional<VideoThumbnail>> y)
        -> QCoro::Task<std::pair<std::optional<VideoThumbnail>, std::optional<VideoThumbnail>>> {
        auto first = co_await x;
        auto second = co_await y;
        co_return std::make_pair(first, second);
    };
    const auto [one, two] = runTask(both(a, b), 60'000);
    ASSERT_TRUE(one);
    EXPECT_EQ(one, two);
    EXPECT_EQ(cache.extractions(), 1);
    ASSERT_TRUE(one->durationMs);
    EXPECT_NEAR(static_cast<double>(*one->durationMs), 1500.0, 100.0);
    EXPECT_EQ(QImage(one->file).width(), 536);
    EXPECT_EQ(cache.peek(QStringLiteral("blob/1")), one);

    // A new cache (a restart) finds the poster on disk; "blob:1" shares its files.
    VideoThumbnailCache restarted(ctx);
    const auto again
        = runTask([](SharedTask<std::optional<VideoThumbnail>> t) -> QCoro::Task<std::optional<VideoThumbnail>> {
              co_return co_await t;
          }(restarted.forVideo(QStringLiteral("blob:1"), video)));
    EXPECT_EQ(again, one);
    EXPECT_EQ(restarted.extractions(), 0);
    EXPECT_TRUE(restarted.alias(QStringLiteral("blob:1"), QStringLiteral("msg-9")));
    EXPECT_FALSE(restarted.alias(QStringLiteral("blob:1"), QStringLiteral("msg-9")));
    EXPECT_FALSE(runTask([](SharedTask<std::optional<VideoThumbnail>> t) -> QCoro::Task<std::optional<VideoThumbnail>> {
        co_return co_await t;
    }(restarted.forVideo(QStringLiteral("gone"), dir.filePath(QStringLiteral("missing.mp4"))))));

    // Slow fake extractions: at most two at once; a priority request does not wait.
    const QString slow = writeScript(dir.filePath(QStringLiteral("slow-ffmpeg")),
        "for a in \"$@\"; do last=\"$a\"; done\nsleep 0.3\nprintf jpeg > \"${last#file:}\"\n");
    const QString shortProbe = writeScript(dir.filePath(QStringLiteral("short-probe")), "echo 0.8\n");
    VideoThumbnailCache limited(ctx, FfmpegRunner(slow, shortProbe));
    std::vector<SharedTask<std::optional<VideoThumbnail>>> tasks;
    for (int i = 0; i < 3; ++i) {
        tasks.push_back(limited.forVideo(QStringLiteral("k%1").arg(i), video));
    }
    tasks.push_back(limited.forVideo(QStringLiteral("urgent"), video, true));
    int maxRunning = 0;
    ASSERT_TRUE(spinUntil([&] {
        maxRunning = std::max(maxRunning, limited.running());
        return std::all_of(tasks.begin(), tasks.end(), [](const auto& t) { return t.isDone(); });
    }));
    EXPECT_EQ(maxRunning, 2);
    EXPECT_EQ(limited.extractions(), 4);
    EXPECT_EQ(limited.running(), 0);
}

TEST(VideoDurationText, Table)
{
    const std::vector<std::pair<int64_t, const char*>> table{{0, "0:00"}, {-5, "0:00"}, {61'400, "1:01"},
        {3'600'000, "1:00:00"}, {36'309'000, "10:05:09"}, {400'000'000, "99:59:59"}};
    for (auto [ms, text] : table) {
        EXPECT_EQ(formatVideoDuration(ms), QString::fromLatin1(text)) << ms;
    }
    EXPECT_EQ(VideoThumbnailCache::fileNameFor(QStringLiteral("a/b:c")), QStringLiteral("a_b_c"));
    EXPECT_TRUE(VideoCompressor::isVideoMime(QStringLiteral("VIDEO/MP4")));
    EXPECT_FALSE(VideoCompressor::isVideoMime(QStringLiteral("image/gif")));
}
