#pragma once

// Cuts subjects out of a photo for the sticker editor and merges the chosen
// ones into one trimmed sticker of at most 512 pixels. Subject segmentation
// is a platform service this host does not have, so `segment` answers none
// (the editor then says no object was found); composition works everywhere.

#include <QImage>
#include <QRectF>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>
#include <vector>

namespace quorvell {

class PathProvider;

struct StickerSubject {
    QString path;
    QRectF bounds;
};

struct StickerSegmentation {
    int width = 0;
    int height = 0;
    std::vector<StickerSubject> subjects;
};

class StickerSegmentationService {
public:
    static constexpr int kAlphaThreshold = 8;
    static constexpr int kMaxSide = 512;

    explicit StickerSegmentationService(const PathProvider& paths);

    QCoro::Task<std::optional<StickerSegmentation>> segment(QString path);
    QCoro::Task<std::optional<QString>> composeSticker(QStringList paths);

    static std::optional<QRectF> _nonTransparentBounds(const QImage& image);
    static QImage _trimTransparent(const QImage& image);
    static QImage _fitToCanvas(const QImage& image);

private:
    const PathProvider& _paths;
};

} // namespace quorvell
