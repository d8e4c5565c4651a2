#include "version/on_demand_asset_image.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>

namespace quorvell {

QByteArray OnDemandAssetImage::readPackedAsset(const QString& assetPath)
{
    QFile f(QStringLiteral(":/") + assetPath);
    if (!f.open(QIODevice::ReadOnly)) {
        throw AssetImageError("asset not found: " + assetPath.toStdString());
    }
    return f.readAll();
}

OnDemandAssetImage::Frames OnDemandAssetImage::load(const AssetReader& reader) const
{
    const std::string context = "on-demand asset: " + _assetPath.toStdString();
    QByteArray bytes;
    try {
        bytes = reader(_assetPath);
    } catch (const std::exception& e) {
        throw AssetImageError(context + " (" + e.what() + ")");
    }
    // The decoder reads from its own immutable copy of the bytes.
    const QByteArray immutable = bytes;
    QBuffer buffer;
    buffer.setData(immutable);
    buffer.open(QIODevice::ReadOnly);
    QImageReader decoder(&buffer);
    Frames frames;
    frames.label = _assetPath;
    frames.scale = 1.0;
    while (true) {
        QImage image = decoder.read();
        if (image.isNull()) {
            break;
        }
        frames.images << image;
        frames.delaysMs << decoder.nextImageDelay();
        if (!decoder.supportsAnimation() || !decoder.canRead()) {
            break;
        }
    }
    if (frames.images.isEmpty()) {
        throw AssetImageError(context + " (" + decoder.errorString().toStdString() + ")");
    }
    return frames;
}

QString OnDemandAssetImage::toString() const
{
    return QStringLiteral("OnDemandAssetImage(\"%1\")").arg(_assetPath);
}

size_t OnDemandAssetImage::hash() const
{
    return qHash(*this);
}

} // namespace quorvell
