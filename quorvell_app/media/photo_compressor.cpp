#include "media/photo_compressor.h"

#include "core/worker_run.h"
#include "media/media_dirs.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>

#include <chrono>
#include <cmath>

namespace quorvell {

QByteArray _encodeJpeg(QByteArray rgba, int width, int height, int quality)
{
    auto* px = reinterpret_cast<uint8_t*>(rgba.data());
    for (qsizetype i = 0; i + 3 < rgba.size(); i += 4) {
        const int gap = 255 - px[i + 3];
        if (gap > 0) {
            for (int c = 0; c < 3; ++c) {
                px[i + c] = static_cast<uint8_t>(std::min(255, px[i + c] + gap));
            }
            px[i + 3] = 255;
        }
    }
    const QImage image(reinterpret_cast<const uchar*>(rgba.constData()), width, height, width * 4,
        QImage::Format_RGBA8888_Premultiplied);
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(quality);
    if (!writer.write(image.convertToFormat(QImage::Format_RGB32))) {
        return {};
    }
    return out;
}

QCoro::Task<QString> downscalePhotoForSend(const PathProvider& paths, QString path, int longerSideLimit)
{
    const QString lower = path.toLower();
    if (lower.endsWith(QStringLiteral(".gif"))) {
        co_return path;
    }
    try {
        QImageReader reader(path);
        const QSize size = reader.size();
        if (!size.isValid() || size.isEmpty()) {
            co_return path;
        }
        const int longer = std::max(size.width(), size.height());
        if (longer <= longerSideLimit
            && (lower.endsWith(QStringLiteral(".jpg")) || lower.endsWith(QStringLiteral(".jpeg")))) {
            co_return path;
        }
        const double scale = longer > longerSideLimit ? static_cast<double>(longerSideLimit) / longer : 1.0;
        if (scale < 1.0) {
            // One target side; the other follows the aspect ratio.
            if (size.width() >= size.height()) {
                const int w = static_cast<int>(std::lround(size.width() * scale));
                reader.setScaledSize(
                    QSize(w, static_cast<int>(std::lround(static_cast<double>(size.height()) * w / size.width()))));
            } else {
                const int h = static_cast<int>(std::lround(size.height() * scale));
                reader.setScaledSize(
                    QSize(static_cast<int>(std::lround(static_cast<double>(size.width()) * h / size.height())), h));
            }
        }
        const QImage frame = reader.read().convertToFormat(QImage::Format_RGBA8888_Premultiplied);
        if (frame.isNull()) {
            co_return path;
        }
        QByteArray rgba(reinterpret_cast<const char*>(frame.constBits()), frame.sizeInBytes());
        const int width = frame.width();
        const int height = frame.height();
        if (frame.bytesPerLine() != width * 4) {
            co_return path;
        }
        std::function<QByteArray()> job
            = [rgba, width, height] { return _encodeJpeg(rgba, width, height, kPhotoJpegQuality); };
        const QByteArray jpeg = co_await runOnWorker<QByteArray>(std::move(job));
        if (jpeg.isEmpty()) {
            co_return path;
        }
        const QString dir = mediaWorkDirectory(paths);
        if (dir.isEmpty()) {
            co_return path;
        }
        const auto micros
            = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
        const QString out = dir + QStringLiteral("/psend_") + QString::number(micros) + QStringLiteral(".jpg");
        QFile file(out);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(jpeg) != jpeg.size()
            || !file.flush()) {
            co_return path;
        }
        co_return out;
    } catch (...) {
        co_return path;
    }
}

} // namespace quorvell
