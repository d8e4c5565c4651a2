#pragma once

#include "core/serial_worker.h"

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QSize>
#include <QString>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>

class QIODevice;

namespace quorvell {

struct DecodedImage {
    enum class Error { none, unreadable, tooLarge };
    QImage image;
    Error error = Error::none;
    QSize sourceSize; // from the header, when it could be read
    bool ok() const { return error == Error::none; }
};

// Decodes an image scaled to fit target (aspect kept, never enlarged; an
// empty target keeps the source size). The header's dimensions are checked
// against maxPixels before any pixel is decoded: images come from peers, and
// a small file can claim a size whose decoding would take gigabytes.
DecodedImage decodeScaled(QIODevice& device, QSize target, int64_t maxPixels);

// Decoded images kept in memory within a byte budget (least recently used
// first out), decoded on a worker thread at the size they are shown.
class ImageCache : public QObject {
    Q_OBJECT
public:
    // 8192 x 8192: larger than any photo a phone takes, far below what
    // would exhaust memory.
    static constexpr int64_t kDefaultMaxPixels = 8192LL * 8192LL;

    explicit ImageCache(int64_t budgetBytes, int64_t maxPixels = kDefaultMaxPixels, QObject* parent = nullptr);
    ~ImageCache() override;

    // A file, decoded at target size (cached per path and size).
    QCoro::Task<DecodedImage> load(QString path, QSize target);
    // Bytes in memory under a caller's key (cached per key and size).
    QCoro::Task<DecodedImage> loadBytes(QString key, QByteArray bytes, QSize target);
    std::optional<QImage> cached(const QString& key, QSize target);

    int64_t usedBytes() const { return _used; }
    int64_t budgetBytes() const { return _budget; }
    void setBudget(int64_t bytes);
    void clear();
    int decodeCount() const { return _decodes; }

private:
    using Key = std::pair<QString, std::pair<int, int>>;
    struct Entry {
        QImage image;
        int64_t bytes;
        std::list<Key>::iterator lru;
    };
    void _insert(const Key& key, const QImage& image);
    void _evict();

    int64_t _budget;
    int64_t _maxPixels;
    int64_t _used = 0;
    int _decodes = 0;
    std::map<Key, Entry> _entries;
    std::list<Key> _lru; // most recent first
    std::unique_ptr<SerialWorker> _worker;
};

} // namespace quorvell
