#pragma once

// Shrinks a video before it is sent: H.264 within a maximum side, AAC audio
// or none, progress as a fraction. Never blocks sending: a cancel, 90 s
// without progress, a failure or an output that is not smaller all answer
// the source path. Also remuxes containers whose metadata cannot be removed
// in place (WebM, Matroska, AVI) into a clean copy.

#include "core/diag_log.h"
#include "media/ffmpeg_runner.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <optional>

namespace quorvell {

class RuntimeContext;

struct H264Encoder {
    static QList<QStringList> variants(int qualityFactor);
};

class VideoCompressor {
public:
    static constexpr int64_t kSkipBelowBytes = 3'145'728;
    static constexpr int64_t kTickMs = 300;
    static constexpr int64_t kStallMs = 90'000;

    using CancelQuery = std::function<bool()>;
    using Progress = std::function<void(double)>;

    VideoCompressor(RuntimeContext& ctx, FfmpegRunner runner = FfmpegRunner());

    QCoro::Task<QString> compressForSend(
        QString source, CancelQuery canceled, Progress progress, int maxSide = 1920, bool mute = false);
    // A copy of the streams without any metadata, chapters or attachments
    // (cover art, fonts); none when FFmpeg fails. The caller refuses to send
    // the original when this gives none.
    QCoro::Task<std::optional<QString>> remuxWithoutMetadata(QString source);

    static bool isVideoMime(const QString& mime);
    static QString outputPathIn(const QString& dir);
    static QStringList compressArguments(const QString& source, const QString& output, int maxSide, bool mute);
    static DiagFields compressDoneFields(int64_t elapsedMs, std::optional<int64_t> outputBytes, const QString& result,
        int side, int64_t sourceBytes, int64_t videoMs);

private:
    RuntimeContext& _ctx;
    FfmpegRunner _runner;
};

} // namespace quorvell
