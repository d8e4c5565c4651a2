#include "media/cache_manager.h"

#include "media_test_util.h"

#include "support/test_runtime.h"

#include <QDir>

#include <gtest/gtest.h>

using namespace quorvell;
using namespace quorvell::test;

namespace {

void put(const QString& path, int bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    writeFile(path, QByteArray(bytes, 'x'));
}

QCoro::Task<int> countedSleep(int* started, ManualScheduler* scheduler)
{
    ++*started;
    co_await scheduler->sleep(100);
    co_return *started;
}

} // namespace

TEST_F(RuntimeTest, CacheUsageMeasuresAndClearingKeepsWhatItMust)
{
    CacheManager manager(ctx);
    EXPECT_EQ(runTask(manager.computeUsage()), CacheUsage{});

    const QString docs = ctx.paths().applicationDocumentsDirectory();
    const QString support = ctx.paths().applicationSupportDirectory();
    const QString temp = ctx.paths().temporaryDirectory();
    put(docs + QStringLiteral("/attachments/a/1.bin"), 100);
    put(docs + QStringLiteral("/contact_avatars/c.png"), 10);
    put(docs + QStringLiteral("/cover_cache_1"), 20);
    put(docs + QStringLiteral("/sub/cover_cache_2"), 1000); // not directly in the folder
    put(temp + QStringLiteral("/noto_emoji_1.json"), 30);
    put(temp + QStringLiteral("/noto_emoji_2.png"), 1000); // wrong suffix
    put(support + QStringLiteral("/voice_transcripts/t.txt"), 40);
    put(support + QStringLiteral("/whisper/model.bin"), 50);
    put(support + QStringLiteral("/recent_attachments/r"), 60);
    put(docs + QStringLiteral("/stickers/s.webp"), 70);
    put(docs + QStringLiteral("/profile_media/p"), 1);
    put(docs + QStringLiteral("/profile_avatars/q"), 2);
    put(docs + QStringLiteral("/my_avatar.png"), 4);

    bool imagesCleared = false;
    CacheManager clearing(ctx, [&] { imagesCleared = true; });
    const CacheUsage before = runTask(clearing.computeUsage());
    EXPECT_EQ(before.attachments, 100);
    EXPECT_EQ(before.protectedAttachments, 100);
    EXPECT_EQ(before.contactAvatars, 10);
    EXPECT_EQ(before.coverCache, 20);
    EXPECT_EQ(before.emojiAnimations, 30);
    EXPECT_EQ(before.voiceTranscripts, 40);
    EXPECT_EQ(before.speechModel, 50);
    EXPECT_EQ(before.recentAttachments, 60);
    EXPECT_EQ(before.stickers, 70);
    EXPECT_EQ(before.profileMedia, 7);
    EXPECT_EQ(before.clearableBytes(), 100);
    EXPECT_EQ(before.totalBytes(), 100 + 10 + 20 + 30 + 40 + 50 + 60 + 70 + 7);

    runTask(clearing.clearMediaCache());
    EXPECT_TRUE(imagesCleared);
    const CacheUsage after = runTask(clearing.computeUsage());
    EXPECT_EQ(after.contactAvatars + after.coverCache + after.emojiAnimations + after.voiceTranscripts, 0);
    EXPECT_EQ(after.attachments, 100);
    EXPECT_EQ(after.stickers, 70);
    EXPECT_EQ(after.speechModel, 50);
    EXPECT_TRUE(QFileInfo::exists(temp + QStringLiteral("/noto_emoji_2.png")));

    runTask(clearing.deleteWhisperModel());
    EXPECT_EQ(runTask(clearing.computeUsage()).speechModel, 0);
}

TEST_F(RuntimeTest, FileExistsCacheTrustsPositiveAnswersForFiveSeconds)
{
    auto& cache = FileExistsCache::of(ctx);
    EXPECT_EQ(&cache, &FileExistsCache::of(ctx));
    const QString path = dir.filePath(QStringLiteral("f"));
    EXPECT_FALSE(cache.exists(path, ctx.clock()));
    writeFile(path, "x");
    EXPECT_TRUE(cache.exists(path, ctx.clock()));
    QFile::remove(path);
    advanceMs(4'999);
    EXPECT_TRUE(cache.exists(path, ctx.clock()));
    advanceMs(1);
    EXPECT_FALSE(cache.exists(path, ctx.clock()));
    EXPECT_FALSE(cache.exists(QString(), ctx.clock()));

    // The 513th remembered path evicts the first.
    for (int i = 0; i <= 512; ++i) {
        const QString p = dir.filePath(QStringLiteral("e%1").arg(i));
        writeFile(p, "x");
        EXPECT_TRUE(cache.exists(p, ctx.clock()));
    }
    EXPECT_EQ(cache.size(), 512u);
    QFile::remove(dir.filePath(QStringLiteral("e0")));
    QFile::remove(dir.filePath(QStringLiteral("e1")));
    EXPECT_FALSE(cache.exists(dir.filePath(QStringLiteral("e0")), ctx.clock()));
    EXPECT_TRUE(cache.exists(dir.filePath(QStringLiteral("e1")), ctx.clock()));
}

TEST_F(RuntimeTest, InflightRequestsShareOneTaskPerKey)
{
    InflightRequests<int> inflight;
    int started = 0;
    // The starter returns the task of a plain coroutine: a capturing
    // coroutine lambda would die with the std::function copy it is held in.
    std::function<QCoro::Task<int>()> start = [&] { return countedSleep(&started, scheduler.get()); };
    auto a = inflight.run(QStringLiteral("k"), start);
    auto b = inflight.run(QStringLiteral("k"), start);
    EXPECT_EQ(started, 1);
    auto both = [](SharedTask<int> x, SharedTask<int> y) -> QCoro::Task<int> { co_return co_await x + co_await y; };
    EXPECT_EQ(drive(both(a, b)), 2);
    EXPECT_EQ(inflight.size(), 0u);
    auto c = inflight.run(QStringLiteral("k"), start);
    EXPECT_EQ(started, 2);
    EXPECT_EQ(drive([](SharedTask<int> t) -> QCoro::Task<int> { co_return co_await t; }(c)), 2);
}
