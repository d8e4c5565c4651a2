#pragma once

// An image source that reads a packed asset picture only when the image cache
// asks for it: the source itself is the cache key (equal path and scale, one
// entry), and the bytes are read afresh on every load, so nothing is kept
// once the cache drops the decoded image.

#include <QByteArray>
#include <QHashFunctions>
#include <QImage>
#include <QList>
#include <QString>

#include <cstddef>
#include <functional>
#include <stdexcept>

namespace quorvell {

class AssetImageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class OnDemandAssetImage {
public:
    // Reads an asset's bytes; throws when the asset cannot be read.
    using AssetReader = std::function<QByteArray(const QString& assetPath)>;
    // The application's packed assets (Qt resources under ":/").
    static QByteArray readPackedAsset(const QString& assetPath);

    struct Frames {
        QList<QImage> images;
        QList<int> delaysMs;
        double scale = 1.0;
        QString label; // the asset path
    };

    explicit OnDemandAssetImage(QString assetPath, double scale = 1.0)
        : _assetPath(std::move(assetPath))
        , _scale(scale)
    {
    }

    const QString& assetPath() const { return _assetPath; }
    double scale() const { return _scale; }

    // The cache key: this source itself, at once.
    const OnDemandAssetImage& obtainKey() const { return *this; }

    // Reads the bytes now and decodes every frame at its natural size.
    // Throws AssetImageError ("on-demand asset: " + path) on failure.
    Frames load(const AssetReader& reader = &OnDemandAssetImage::readPackedAsset) const;

    // OnDemandAssetImage("path").
    QString toString() const;
    size_t hash() const;
    bool operator==(const OnDemandAssetImage&) const = default;

private:
    QString _assetPath;
    double _scale;
};

inline size_t qHash(const OnDemandAssetImage& key, size_t seed = 0)
{
    return qHashMulti(seed, key.assetPath(), key.scale());
}

} // namespace quorvell
