#include "ui/image_cache.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QPointer>

#include <functional>

namespace quorvell {

DecodedImage decodeScaled(QIODevice& device, QSize target, int64_t maxPixels)
{
    DecodedImage out;
    QImageReader reader(&device);
    reader.setAutoTransform(true);
    // Only the header so far.
    const QSize size = reader.size();
    if (!size.isValid() || size.isEmpty()) {
        out.error = DecodedImage::Error::unreadable; // no size, no way to bound the decode
        return out;
    }
    out.sourceSize = size;
    if (int64_t(size.width()) * int64_t(size.height()) > maxPixels) {
        out.error = DecodedImage::Error::tooLarge;
        return out;
    }
    if (target.isValid() && !target.isEmpty() && (size.width() > target.width() || size.height() > target.height())) {
        reader.setScaledSize(size.scaled(target, Qt::KeepAspectRatio).expandedTo(QSize(1, 1)));
    }
    out.image = reader.read();
    if (out.image.isNull()) {
        out.error = DecodedImage::Error::unreadable;
    }
    return out;
}

ImageCache::ImageCache(int64_t budgetBytes, int64_t maxPixels, QObject* parent)
    : QObject(parent)
    , _budget(budgetBytes)
    , _maxPixels(maxPixels)
    , _worker(std::make_unique<SerialWorker>(QStringLiteral("image-decode")))
{
}

ImageCache::~ImageCache() = default;

std::optional<QImage> ImageCache::cached(const QString& key, QSize target)
{
    auto it = _entries.find({key, {target.width(), target.height()}});
    if (it == _entries.end()) {
        return std::nullopt;
    }
    _lru.splice(_lru.begin(), _lru, it->second.lru);
    return it->second.image;
}

QCoro::Task<DecodedImage> ImageCache::load(QString path, QSize target)
{
    if (auto hit = cached(path, target)) {
        co_return DecodedImage{*hit, DecodedImage::Error::none, {}};
    }
    ++_decodes;
    const int64_t maxPixels = _maxPixels;
    QPointer<ImageCache> self(this);
    // Named before the co_await: GCC 12 copies a capturing lambda written
    // inside a co_await bit by bit and destroys it twice, which released
    // the captured path or bytes while the worker still held them.
    std::function<DecodedImage()> job = [path, target, maxPixels] {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            return DecodedImage{{}, DecodedImage::Error::unreadable, {}};
        }
        return decodeScaled(file, target, maxPixels);
    };
    DecodedImage result = co_await _worker->run<DecodedImage>(std::move(job));
    if (self && result.ok()) {
        self->_insert({path, {target.width(), target.height()}}, result.image);
    }
    co_return result;
}

QCoro::Task<DecodedImage> ImageCache::loadBytes(QString key, QByteArray bytes, QSize target)
{
    if (auto hit = cached(key, target)) {
        co_return DecodedImage{*hit, DecodedImage::Error::none, {}};
    }
    ++_decodes;
    const int64_t maxPixels = _maxPixels;
    QPointer<ImageCache> self(this);
    // Named before the co_await, as in load().
    std::function<DecodedImage()> job = [bytes, target, maxPixels] {
        QBuffer buffer;
        buffer.setData(bytes);
        buffer.open(QIODevice::ReadOnly);
        return decodeScaled(buffer, target, maxPixels);
    };
    DecodedImage result = co_await _worker->run<DecodedImage>(std::move(job));
    if (self && result.ok()) {
        self->_insert({key, {target.width(), target.height()}}, result.image);
    }
    co_return result;
}

void ImageCache::_insert(const Key& key, const QImage& image)
{
    const int64_t bytes = image.sizeInBytes();
    if (bytes > _budget) {
        return; // would push out everything else and still not fit
    }
    auto it = _entries.find(key);
    if (it != _entries.end()) {
        _used -= it->second.bytes;
        _lru.erase(it->second.lru);
        _entries.erase(it);
    }
    _lru.push_front(key);
    _entries[key] = Entry{image, bytes, _lru.begin()};
    _used += bytes;
    _evict();
}

void ImageCache::_evict()
{
    while (_used > _budget && !_lru.empty()) {
        auto it = _entries.find(_lru.back());
        _used -= it->second.bytes;
        _entries.erase(it);
        _lru.pop_back();
    }
}

void ImageCache::setBudget(int64_t bytes)
{
    _budget = bytes;
    _evict();
}

void ImageCache::clear()
{
    _entries.clear();
    _lru.clear();
    _used = 0;
}

} // namespace quorvell
