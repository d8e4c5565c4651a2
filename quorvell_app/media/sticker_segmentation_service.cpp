#include "media/sticker_segmentation_service.h"

#include "media/media_dirs.h"

#include <QDateTime>
#include <QFile>
#include <QImageWriter>
#include <QPainter>

namespace quorvell {

namespace {

struct VisibleBox {
    int minX;
    int minY;
    int maxX;
    int maxY;
};

std::optional<VisibleBox> visibleBox(const QImage& source)
{
    const QImage image = source.convertToFormat(QImage::Format_ARGB32);
    VisibleBox box{image.width(), image.height(), -1, -1};
    for (int y = 0; y < image.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            if (qAlpha(row[x]) > StickerSegmentationService::kAlphaThreshold) {
                box.minX = std::min(box.minX, x);
                box.minY = std::min(box.minY, y);
                box.maxX = std::max(box.maxX, x);
                box.maxY = std::max(box.maxY, y);
            }
        }
    }
    if (box.maxX < box.minX) {
        return std::nullopt;
    }
    return box;
}

} // namespace

StickerSegmentationService::StickerSegmentationService(const PathProvider& paths)
    : _paths(paths)
{
}

QCoro::Task<std::optional<StickerSegmentation>> StickerSegmentationService::segment(QString path)
{
    // No on-device subject segmentation on this host.
    (void)path;
    co_return std::nullopt;
}

std::optional<QRectF> StickerSegmentationService::_nonTransparentBounds(const QImage& image)
{
    const auto box = visibleBox(image);
    if (!box) {
        return std::nullopt;
    }
    return QRectF(QPointF(box->minX, box->minY), QPointF(box->maxX + 1, box->maxY + 1));
}

QImage StickerSegmentationService::_trimTransparent(const QImage& image)
{
    const auto box = visibleBox(image);
    if (!box) {
        return image;
    }
    const int left = std::clamp(box->minX - 2, 0, image.width() - 1);
    const int top = std::clamp(box->minY - 2, 0, image.height() - 1);
    const int right = std::clamp(box->maxX + 2, 0, image.width() - 1);
    const int bottom = std::clamp(box->maxY + 2, 0, image.height() - 1);
    return image.copy(left, top, right - left + 1, bottom - top + 1);
}

QImage StickerSegmentationService::_fitToCanvas(const QImage& image)
{
    const int longer = image.width() < image.height() ? image.height() : image.width();
    if (longer <= kMaxSide) {
        return image;
    }
    if (image.width() < image.height()) {
        return image.scaledToHeight(kMaxSide, Qt::SmoothTransformation);
    }
    return image.scaledToWidth(kMaxSide, Qt::SmoothTransformation);
}

QCoro::Task<std::optional<QString>> StickerSegmentationService::composeSticker(QStringList paths)
{
    if (paths.isEmpty()) {
        co_return std::nullopt;
    }
    try {
        QImage canvas;
        for (const QString& p : paths) {
            QFile f(p);
            if (!f.open(QIODevice::ReadOnly)) {
                continue;
            }
            const QImage image = QImage::fromData(f.readAll());
            if (image.isNull()) {
                continue;
            }
            if (canvas.isNull()) {
                canvas = QImage(image.size(), QImage::Format_ARGB32_Premultiplied);
                canvas.fill(Qt::transparent);
            }
            QPainter painter(&canvas);
            painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
            painter.drawImage(0, 0, image);
        }
        if (canvas.isNull()) {
            co_return std::nullopt;
        }
        const QImage sticker = _fitToCanvas(_trimTransparent(canvas));
        const QString dir = mediaWorkDirectory(_paths);
        if (dir.isEmpty()) {
            co_return std::nullopt;
        }
        const QString out = dir + QStringLiteral("/sticker_compose_")
            + QString::number(QDateTime::currentMSecsSinceEpoch()) + QStringLiteral(".png");
        QImageWriter writer(out, "png");
        writer.setCompression(9);
        if (!writer.write(sticker)) {
            co_return std::nullopt;
        }
        co_return out;
    } catch (...) {
        co_return std::nullopt;
    }
}

} // namespace quorvell
