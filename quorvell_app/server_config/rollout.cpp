#include "server_config/rollout.h"

#include "crypto/primitives.h"

#include <QByteArray>

namespace quorvell {

int rolloutBucket(std::string_view bucketText)
{
    const QByteArray digest
        = crypto::sha256(QByteArrayView(bucketText.data(), static_cast<qsizetype>(bucketText.size())));
    const unsigned hi = static_cast<unsigned char>(digest.at(0));
    const unsigned lo = static_cast<unsigned char>(digest.at(1));
    return static_cast<int>(((hi << 8) | lo) % 100);
}

int rolloutBucketFor(std::string_view prefix, const QString& id)
{
    const QByteArray trimmed = id.trimmed().toUtf8();
    std::string text(prefix);
    text.append(trimmed.constData(), static_cast<size_t>(trimmed.size()));
    return rolloutBucket(text);
}

bool rolloutEnabled(int64_t percentage, std::string_view prefix, const QString& id)
{
    if (percentage <= 0) {
        return false;
    }
    if (id.trimmed().isEmpty()) {
        return false;
    }
    if (percentage >= 100) {
        return true;
    }
    return rolloutBucketFor(prefix, id) < percentage;
}

} // namespace quorvell
