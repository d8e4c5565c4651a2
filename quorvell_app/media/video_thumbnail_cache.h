#pragma once

// Poster frames and durations of videos, extracted once per key with
// FFmpeg, remembered in memory and kept on disk in the private media work
// folder. At most two extractions run at once (priority requests, made
// when a message is being sent, bypass the limit); requests for one key
// share one pending result.

#include "core/async.h"
#include "media/ffmpeg_runner.h"

#include <QString>

#include <coroutine>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>

namespace quorvell {

class RuntimeContext;

struct VideoThumbnail {
    QString file; // JPEG poster
    std::optional<int64_t> durationMs;
    bool operator==(const VideoThumbnail&) const = default;
};

QString formatVideoDuration(int64_t ms);

class VideoThumbnailCache {
public:
    static constexpr int kMaxRunning = 2;
    static constexpr int kPosterWidth = 536;

    VideoThumbnailCache(RuntimeContext& ctx, FfmpegRunner runner = FfmpegRunner());
    ~VideoThumbnailCache();
    VideoThumbnailCache(const VideoThumbnailCache&) = delete;
    VideoThumbnailCache& operator=(const VideoThumbnailCache&) = delete;

    SharedTask<std::optional<VideoThumbnail>> forVideo(
        const QString& key, const QString& videoPath, bool priority = false);
    std::optional<VideoThumbnail> peek(const QString& key) const;
    bool alias(const QString& existingKey, const QString& newKey);

    int running() const { return _running; }
    // Tests: how many FFmpeg extractions were started.
    int extractions() const { return _extractions; }
    static QString fileNameFor(const QString& key);

    struct SlotAwaiter {
        VideoThumbnailCache* cache;
        bool await_ready() const noexcept;
        void await_suspend(std::coroutine_handle<> h);
        void await_resume() const noexcept { }
    };

private:
    QCoro::Task<std::optional<VideoThumbnail>> _resolve(QString key, QString path, bool priority);
    QCoro::Task<bool> _extract(QString video, QString poster, QString seconds);
    void _release();
    QString _cacheDir() const;

    RuntimeContext& _ctx;
    FfmpegRunner _runner;
    std::map<QString, SharedTask<std::optional<VideoThumbnail>>> _memo;
    std::map<QString, VideoThumbnail> _done;
    std::deque<std::coroutine_handle<>> _waiting;
    int _running = 0;
    int _extractions = 0;
    LifetimeGuard _lifetime;
};

} // namespace quorvell
