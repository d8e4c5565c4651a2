#include "media/video_thumbnail_cache.h"

#include "core/runtime_context.h"
#include "core/scheduler.h"
#include "media/media_dirs.h"

#include <QFile>
#include <QFileInfo>

#include <cmath>

namespace quorvell {

namespace {

bool isUsablePoster(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() && info.size() > 0;
}

std::optional<int64_t> readDurationFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    bool ok = false;
    const qint64 v = QString::fromUtf8(f.readAll()).trimmed().toLongLong(&ok);
    return ok ? std::optional<int64_t>(v) : std::nullopt;
}

void writeDurationFile(const QString& path, int64_t ms)
{
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        f.write(QByteArray::number(static_cast<qlonglong>(ms)));
    }
}

SharedTask<std::optional<VideoThumbnail>> readyThumbnail(std::optional<VideoThumbnail> value)
{
    auto task = [](std::optional<VideoThumbnail> v) -> QCoro::Task<std::optional<VideoThumbnail>> { co_return v; };
    return SharedTask<std::optional<VideoThumbnail>>(task(std::move(value)));
}

} // namespace

QString formatVideoDuration(int64_t ms)
{
    const int64_t seconds = std::clamp<int64_t>(std::llround(static_cast<double>(ms) / 1000.0), 0, 359'999);
    const int64_t h = seconds / 3600;
    const int64_t m = (seconds % 3600) / 60;
    const int64_t s = seconds % 60;
    auto two = [](int64_t v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };
    if (h == 0) {
        return QString::number(m) + QLatin1Char(':') + two(s);
    }
    return QString::number(h) + QLatin1Char(':') + two(m) + QLatin1Char(':') + two(s);
}

VideoThumbnailCache::VideoThumbnailCache(RuntimeContext& ctx, FfmpegRunner runner)
    : _ctx(ctx)
    , _runner(std::move(runner))
{
}

VideoThumbnailCache::~VideoThumbnailCache()
{
    _lifetime.expire();
    _waiting.clear(); // never resumed: their tasks see the cache gone
}

QString VideoThumbnailCache::fileNameFor(const QString& key)
{
    QString name = key;
    for (QChar& c : name) {
        const char16_t u = c.unicode();
        const bool keep = (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') || u == u'_'
            || u == u'-';
        if (!keep) {
            c = QLatin1Char('_');
        }
    }
    return name;
}

QString VideoThumbnailCache::_cacheDir() const
{
    return mediaWorkSubdirectory(_ctx.paths(), QStringLiteral("vthumb"));
}

bool VideoThumbnailCache::SlotAwaiter::await_ready() const noexcept
{
    if (cache->_running < kMaxRunning) {
        ++cache->_running;
        return true;
    }
    return false;
}

void VideoThumbnailCache::SlotAwaiter::await_suspend(std::coroutine_handle<> h)
{
    cache->_waiting.push_back(h);
}

void VideoThumbnailCache::_release()
{
    if (_waiting.empty()) {
        --_running;
        return;
    }
    // The slot passes to the first waiter, resumed on a later turn.
    const std::coroutine_handle<> next = _waiting.front();
    _waiting.pop_front();
    _ctx.scheduler().post([next] { next.resume(); });
}

SharedTask<std::optional<VideoThumbnail>> VideoThumbnailCache::forVideo(
    const QString& key, const QString& videoPath, bool priority)
{
    if (key.isEmpty() || videoPath.isEmpty()) {
        return readyThumbnail(std::nullopt);
    }
    if (auto it = _memo.find(key); it != _memo.end()) {
        return it->second;
    }
    SharedTask<std::optional<VideoThumbnail>> task(_resolve(key, videoPath, priority));
    if (!task.isDone() || _done.count(key)) {
        _memo.emplace(key, task);
    }
    return task;
}

std::optional<VideoThumbnail> VideoThumbnailCache::peek(const QString& key) const
{
    if (auto it = _done.find(key); it != _done.end()) {
        return it->second;
    }
    return std::nullopt;
}

QCoro::Task<bool> VideoThumbnailCache::_extract(QString video, QString poster, QString seconds)
{
    QFile::remove(poster);
    ++_extractions;
    const QStringList args{QStringLiteral("-y"), QStringLiteral("-ss"), seconds, QStringLiteral("-i"),
        ffmpegFileArg(video), QStringLiteral("-frames:v"), QStringLiteral("1"), QStringLiteral("-vf"),
        QStringLiteral("scale='min(%1,iw)':-1").arg(kPosterWidth), QStringLiteral("-q:v"), QStringLiteral("4"),
        ffmpegFileArg(poster)};
    const auto code = co_await _runner.run(args);
    co_return code == 0 && isUsablePoster(poster);
}

QCoro::Task<std::optional<VideoThumbnail>> VideoThumbnailCache::_resolve(QString key, QString path, bool priority)
{
    auto alive = _lifetime.token();
    auto forget = [this, key] { _memo.erase(key); };
    if (!QFileInfo::exists(path)) {
        co_return std::nullopt; // not remembered: forVideo sees a finished task without a result
    }
    const QString dir = _cacheDir();
    if (dir.isEmpty()) {
        co_return std::nullopt;
    }
    const QString name = fileNameFor(key);
    const QString poster = dir + QLatin1Char('/') + name + QStringLiteral(".jpg");
    const QString durFile = dir + QLatin1Char('/') + name + QStringLiteral(".dur");
    if (isUsablePoster(poster)) {
        VideoThumbnail t{poster, readDurationFile(durFile)};
        _done[key] = t;
        co_return t;
    }
    bool holding = false;
    if (!priority) {
        co_await SlotAwaiter{this};
        if (!alive) {
            co_return std::nullopt;
        }
        holding = true;
    }
    auto finish = [&](std::optional<VideoThumbnail> result) {
        if (holding) {
            _release();
        }
        if (result) {
            _done[key] = *result;
        } else {
            forget();
        }
        return result;
    };
    if (isUsablePoster(poster)) {
        co_return finish(VideoThumbnail{poster, readDurationFile(durFile)});
    }
    try {
        const auto duration = co_await _runner.probeDurationMs(path);
        if (!alive) {
            co_return std::nullopt;
        }
        const bool late = !duration || *duration > 1000;
        // A named seek time: GCC 12 frees a conditional's temporaries inside
        // co_await arguments too early.
        const QString seek = late ? QStringLiteral("0.5") : QStringLiteral("0.0");
        bool ok = co_await _extract(path, poster, seek);
        if (!alive) {
            co_return std::nullopt;
        }
        if (!ok && late) {
            ok = co_await _extract(path, poster, QStringLiteral("0.0"));
            if (!alive) {
                co_return std::nullopt;
            }
        }
        if (!ok) {
            co_return finish(std::nullopt);
        }
        if (duration && *duration > 0) {
            writeDurationFile(durFile, *duration);
        }
        co_return finish(VideoThumbnail{poster, duration});
    } catch (...) {
        if (!alive) {
            co_return std::nullopt;
        }
        co_return finish(std::nullopt);
    }
}

bool VideoThumbnailCache::alias(const QString& existingKey, const QString& newKey)
{
    if (existingKey.isEmpty() || newKey.isEmpty() || existingKey == newKey || _done.count(newKey)) {
        return false;
    }
    auto it = _done.find(existingKey);
    if (it == _done.end()) {
        return false;
    }
    const VideoThumbnail thumb = it->second;
    _done[newKey] = thumb;
    _memo[newKey] = readyThumbnail(thumb);
    // Kept on disk too, so the alias survives a restart.
    const QString dir = _cacheDir();
    if (!dir.isEmpty()) {
        const QString name = fileNameFor(newKey);
        const QString poster = dir + QLatin1Char('/') + name + QStringLiteral(".jpg");
        if (!isUsablePoster(poster)) {
            QFile::copy(thumb.file, poster);
        }
        if (thumb.durationMs && *thumb.durationMs > 0) {
            writeDurationFile(dir + QLatin1Char('/') + name + QStringLiteral(".dur"), *thumb.durationMs);
        }
    }
    return true;
}

} // namespace quorvell
