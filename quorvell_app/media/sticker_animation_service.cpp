#include "media/sticker_animation_service.h"

#include "media/media_dirs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QPainter>

#include <chrono>
#include <cmath>
#include <numbers>

namespace quorvell {

StickerAnimationService::StickerAnimationService(const PathProvider& paths, FfmpegRunner runner)
    : _paths(paths)
    , _runner(std::move(runner))
{
}

int StickerAnimationService::frameRateFor(double speed)
{
    return std::clamp(static_cast<int>(std::lround(speed * 20.0)), 8, 36);
}

QImage StickerAnimationService::_renderFrame(const QImage& image, StickerMotionEffect effect, double size, double phase)
{
    const double s = std::sin(phase);
    double scale = 0.9;
    double rotation = 0;
    double lift = 0;
    switch (effect) {
    case StickerMotionEffect::pulse:
        scale = 0.9 * (0.94 + 0.06 * (0.5 + 0.5 * s));
        break;
    case StickerMotionEffect::bounce:
        lift = -size * 0.05 * (0.5 + 0.5 * s);
        break;
    case StickerMotionEffect::wobble:
        rotation = 0.1 * s;
        break;
    case StickerMotionEffect::tada:
        scale = 0.9 * (0.95 + 0.05 * (0.5 + 0.5 * std::sin(2 * phase)));
        rotation = 0.06 * std::sin(3 * phase);
        break;
    }
    const int side = std::max(1, static_cast<int>(std::lround(size)));
    QImage frame(side, side, QImage::Format_ARGB32_Premultiplied);
    frame.fill(Qt::transparent);
    QPainter p(&frame);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.translate(size / 2, size / 2 + lift);
    p.rotate(rotation * 180.0 / std::numbers::pi);
    p.scale(scale, scale);
    p.translate(-size / 2, -size / 2);
    p.drawImage(QRectF(0, 0, size, size), image);
    p.end();
    return frame;
}

QCoro::Task<std::optional<QString>> StickerAnimationService::animate(
    QString file, StickerMotionEffect effect, double speed)
{
    const int rate = frameRateFor(speed);
    const auto u
        = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count();
    const QString root = mediaWorkDirectory(_paths);
    if (root.isEmpty()) {
        co_return std::nullopt;
    }
    const QString work = root + QStringLiteral("/sticker_anim_") + QString::number(u);
    auto cleanup = [work] { QDir(work).removeRecursively(); };
    try {
        QFile in(file);
        if (!in.open(QIODevice::ReadOnly)) {
            co_return std::nullopt;
        }
        const QByteArray bytes = in.readAll();
        if (bytes.isEmpty()) {
            co_return std::nullopt;
        }
        const QImage image = QImage::fromData(bytes);
        const int m = image.isNull() ? 0 : std::max(image.width(), image.height());
        if (m <= 0) {
            co_return std::nullopt;
        }
        const double scale = m <= kMaxSide ? 1.0 : static_cast<double>(kMaxSide) / m;
        const double size = std::max(1.0, static_cast<double>(std::lround(m * scale)));
        if (!QDir().mkpath(work)) {
            co_return std::nullopt;
        }
        for (int i = 0; i < kFrames; ++i) {
            const double phase = static_cast<double>(i) / kFrames * 2 * std::numbers::pi;
            const QImage frame = _renderFrame(image, effect, size, phase);
            const QString path = work + QStringLiteral("/f%1.png").arg(i, 3, 10, QLatin1Char('0'));
            if (!frame.save(path, "png")) {
                cleanup();
                co_return std::nullopt;
            }
        }
        const QString out = work + QStringLiteral("/out.webp");
        // The frame pattern names our own private folder, so it goes without
        // the "file:" protocol the image-sequence reader does not take.
        const QStringList args{QStringLiteral("-y"), QStringLiteral("-framerate"), QString::number(rate),
            QStringLiteral("-f"), QStringLiteral("image2"), QStringLiteral("-i"), work + QStringLiteral("/f%03d.png"),
            QStringLiteral("-vcodec"), QStringLiteral("libwebp"), QStringLiteral("-lossless"), QStringLiteral("0"),
            QStringLiteral("-q:v"), QStringLiteral("72"), QStringLiteral("-compression_level"), QStringLiteral("5"),
            QStringLiteral("-loop"), QStringLiteral("0"), QStringLiteral("-an"), QStringLiteral("-vsync"),
            QStringLiteral("0"), ffmpegFileArg(out)};
        const auto code = co_await _runner.run(args);
        if (code != 0 || QFileInfo(out).size() < 64) {
            cleanup();
            co_return std::nullopt;
        }
        const QString result = root + QStringLiteral("/live_sticker_") + QString::number(u) + QStringLiteral(".webp");
        if (!QFile::copy(out, result)) {
            cleanup();
            co_return std::nullopt;
        }
        cleanup();
        co_return result;
    } catch (...) {
        cleanup();
        co_return std::nullopt;
    }
}

} // namespace quorvell
