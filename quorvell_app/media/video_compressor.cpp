#include "media/video_compressor.h"

#include "core/runtime_context.h"
#include "core/scheduler.h"
#include "media/attachment_service.h"
#include "media/media_dirs.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <qcoro/qcorosignal.h>

#include <chrono>
#include <cmath>

namespace quorvell {

namespace {

constexpr std::chrono::milliseconds kCompressWaitBound{6 * 3600 * 1000};

} // namespace

QList<QStringList> H264Encoder::variants(int qualityFactor)
{
    return {{QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-preset"), QStringLiteral("veryfast"),
        QStringLiteral("-crf"), QString::number(qualityFactor), QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p")}};
}

VideoCompressor::VideoCompressor(RuntimeContext& ctx, FfmpegRunner runner)
    : _ctx(ctx)
    , _runner(std::move(runner))
{
}

bool VideoCompressor::isVideoMime(const QString& mime)
{
    return mime.toLower().startsWith(QStringLiteral("video/"));
}

QString VideoCompressor::outputPathIn(const QString& dir)
{
    return dir + QLatin1Char('/') + QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral("_c.mp4");
}

QStringList VideoCompressor::compressArguments(const QString& source, const QString& output, int maxSide, bool mute)
{
    const int side = std::clamp(maxSide, 320, 1920);
    const int quality = side <= 854 ? 28 : side <= 1280 ? 26 : 25;
    QStringList args{QStringLiteral("-y"), QStringLiteral("-i"), ffmpegFileArg(source), QStringLiteral("-vf"),
        QStringLiteral("scale='min(%1,iw)':'min(%1,ih)':force_original_aspect_ratio=decrease,"
                       "scale=trunc(iw/2)*2:trunc(ih/2)*2")
            .arg(side)};
    args += H264Encoder::variants(quality).front();
    if (mute) {
        args << QStringLiteral("-an");
    } else {
        args << QStringLiteral("-c:a") << QStringLiteral("aac") << QStringLiteral("-b:a") << QStringLiteral("128k");
    }
    // Nothing of the source's tags, chapters or encoder names is carried over.
    args << QStringLiteral("-map_metadata") << QStringLiteral("-1") << QStringLiteral("-map_chapters")
         << QStringLiteral("-1") << QStringLiteral("-fflags") << QStringLiteral("+bitexact");
    args << QStringLiteral("-movflags") << QStringLiteral("+faststart") << ffmpegFileArg(output);
    return args;
}

DiagFields VideoCompressor::compressDoneFields(int64_t elapsedMs, std::optional<int64_t> outputBytes,
    const QString& result, int side, int64_t sourceBytes, int64_t videoMs)
{
    DiagFields fields{{QStringLiteral("result"), result},
        {QStringLiteral("ms"), QVariant::fromValue<qint64>(elapsedMs)},
        {QStringLiteral("video_ms"), QVariant::fromValue<qint64>(videoMs)},
        {QStringLiteral("src"), AttachmentService::sizeBucket(sourceBytes)}};
    if (outputBytes && sourceBytes > 0) {
        fields.emplace_back(QStringLiteral("out_pct"),
            QVariant::fromValue<qint64>(std::llround(static_cast<double>(*outputBytes) * 100.0 / sourceBytes)));
    }
    fields.emplace_back(QStringLiteral("side"), side);
    return fields;
}

QCoro::Task<QString> VideoCompressor::compressForSend(
    QString source, CancelQuery canceled, Progress progress, int maxSide, bool mute)
{
    try {
        const QFileInfo info(source);
        if (!info.exists()) {
            co_return source;
        }
        const int64_t sourceBytes = info.size();
        const bool forced = mute || maxSide < 1920;
        if (sourceBytes <= kSkipBelowBytes && !forced) {
            co_return source;
        }
        const QString dir = mediaWorkSubdirectory(_ctx.paths(), QStringLiteral("vsend"));
        if (dir.isEmpty()) {
            co_return source;
        }
        const QString output = outputPathIn(dir);
        QFile::remove(output);
        const int64_t durationMs = (co_await _runner.probeDurationMs(source)).value_or(0);
        QElapsedTimer stopwatch;
        stopwatch.start();
        Scheduler& scheduler = _ctx.scheduler();
        auto lastProgressMs = std::make_shared<int64_t>(scheduler.nowMs());
        auto stopReason = std::make_shared<std::optional<QString>>();
        const auto onStats = [lastProgressMs, &scheduler, progress, durationMs](int64_t processedMs) {
            *lastProgressMs = scheduler.nowMs();
            if (durationMs > 0 && processedMs > 0 && progress) {
                progress(std::clamp(static_cast<double>(processedMs) / durationMs, 0.0, 1.0));
            }
        };
        std::optional<int> code;
        if (!(canceled && canceled())) {
            auto job = _runner.start(compressArguments(source, output, maxSide, mute), onStats);
            FfmpegJob* raw = job.get();
            const Scheduler::TimerId tick = scheduler.periodic(kTickMs, [&, raw] {
                if (*stopReason) {
                    return;
                }
                if (canceled && canceled()) {
                    *stopReason = QStringLiteral("canceled");
                } else if (scheduler.nowMs() - *lastProgressMs > kStallMs) {
                    *stopReason = QStringLiteral("stalled");
                }
                if (*stopReason) {
                    raw->cancel();
                }
            });
            if (!raw->finished()) {
                co_await qCoro(raw, &FfmpegJob::done, kCompressWaitBound);
            }
            scheduler.cancel(tick);
            if (*stopReason) {
                _ctx.diag().event(QStringLiteral("media"), QStringLiteral("video_compress_stopped"),
                    {{QStringLiteral("reason"), **stopReason},
                        {QStringLiteral("ms"), QVariant::fromValue<qint64>(stopwatch.elapsed())}});
                QFile::remove(output);
                co_return source;
            }
            code = raw->returnCode();
        }
        const QFileInfo out(output);
        if (code == 0 && out.exists() && out.size() > 0) {
            if (!mute && out.size() >= sourceBytes) {
                _ctx.diag().event(QStringLiteral("media"), QStringLiteral("video_compress_done"),
                    compressDoneFields(stopwatch.elapsed(), out.size(), QStringLiteral("not_smaller"), maxSide,
                        sourceBytes, durationMs));
                QFile::remove(output);
                co_return source;
            }
            _ctx.diag().event(QStringLiteral("media"), QStringLiteral("video_compress_done"),
                compressDoneFields(
                    stopwatch.elapsed(), out.size(), QStringLiteral("ok"), maxSide, sourceBytes, durationMs));
            if (progress) {
                progress(1.0);
            }
            co_return output;
        }
        _ctx.diag().event(QStringLiteral("media"), QStringLiteral("video_compress_done"),
            compressDoneFields(stopwatch.elapsed(), std::nullopt,
                canceled && canceled() ? QStringLiteral("canceled") : QStringLiteral("failed"), maxSide, sourceBytes,
                durationMs));
        co_return source;
    } catch (...) {
        co_return source;
    }
}

QCoro::Task<std::optional<QString>> VideoCompressor::remuxWithoutMetadata(QString source)
{
    const QString dir = mediaWorkSubdirectory(_ctx.paths(), QStringLiteral("vsend"));
    if (dir.isEmpty() || !QFileInfo::exists(source)) {
        co_return std::nullopt;
    }
    const QString suffix = QFileInfo(source).suffix().toLower();
    const QString ext = suffix == QStringLiteral("webm") ? QStringLiteral("webm") : QStringLiteral("mkv");
    const QString output
        = dir + QLatin1Char('/') + QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral("_r.") + ext;
    // Video, audio and subtitle streams only (no attachments such as cover
    // art), without global, stream or chapter metadata.
    const QStringList args{QStringLiteral("-y"), QStringLiteral("-i"), ffmpegFileArg(source), QStringLiteral("-map"),
        QStringLiteral("0:v?"), QStringLiteral("-map"), QStringLiteral("0:a?"), QStringLiteral("-map"),
        QStringLiteral("0:s?"), QStringLiteral("-c"), QStringLiteral("copy"), QStringLiteral("-map_metadata"),
        QStringLiteral("-1"), QStringLiteral("-map_metadata:s"), QStringLiteral("-1"), QStringLiteral("-map_chapters"),
        QStringLiteral("-1"), QStringLiteral("-fflags"), QStringLiteral("+bitexact"), ffmpegFileArg(output)};
    const auto code = co_await _runner.run(args);
    if (code != 0 || QFileInfo(output).size() <= 0) {
        QFile::remove(output);
        co_return std::nullopt;
    }
    co_return output;
}

} // namespace quorvell
