#pragma once

// Turns a still sticker into a short looping animated WebP: 24 frames of the
// sticker moving with one effect, drawn with QPainter and encoded by FFmpeg.
// Work files live in the private media work folder and are always removed.

#include "media/ffmpeg_runner.h"

#include <QImage>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace quorvell {

class PathProvider;

enum class StickerMotionEffect { pulse, bounce, wobble, tada };

class StickerAnimationService {
public:
    static constexpr int kFrames = 24;
    static constexpr int kMaxSide = 320;

    StickerAnimationService(const PathProvider& paths, FfmpegRunner runner = FfmpegRunner());

    // The animated WebP, or none on any failure. Never throws.
    QCoro::Task<std::optional<QString>> animate(QString file, StickerMotionEffect effect, double speed);

    static int frameRateFor(double speed);
    static QImage _renderFrame(const QImage& image, StickerMotionEffect effect, double size, double phase);

private:
    const PathProvider& _paths;
    FfmpegRunner _runner;
};

} // namespace quorvell
