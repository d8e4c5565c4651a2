#pragma once

// The three command texts of sticker-pack sharing between two users'
// devices (request, chunks of stickers, denial with blurred previews), the
// blurred preview builder, and the per-pack sticker limit. Parsers never
// throw: malformed input gives none.

#include "core/json_fwd.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

namespace quorvell {

inline constexpr char kStickerPackRequestPrefix[] = "__quorvell_sticker_pack_req_v1__:";
inline constexpr char kStickerPackChunkPrefix[] = "__quorvell_sticker_pack_chunk_v1__:";
inline constexpr char kStickerPackDeniedPrefix[] = "__quorvell_sticker_pack_denied_v1__:";
inline constexpr int kStickerPackMaxStickers = 120;
inline constexpr int kStickerPackMaxPreviews = 20;
inline constexpr int kLockedPreviewMaxBytes = 8'192;

struct StickerPackRequest {
    QString requestId;
    QString packId;
    Json toJson() const;
    static std::optional<StickerPackRequest> fromJson(const Json& j);
    bool operator==(const StickerPackRequest&) const = default;
};

struct StickerPackChunkSticker {
    QString stickerId;
    QString inlinePngB64;
    QString format = QStringLiteral("png");
    bool animated = false;
    QString emojiHint;
    QString label;
    QString blobId;
    QString fileKeyB64;
    QString accessTokenB64;
    std::optional<int64_t> sizeBytes;
    bool hasBlob() const { return !blobId.isEmpty() && !fileKeyB64.isEmpty(); }
    Json toJson() const;
    bool operator==(const StickerPackChunkSticker&) const = default;
};

struct StickerPackChunk {
    QString requestId;
    QString packId;
    QString packTitle;
    int64_t totalCount = 0;
    int64_t seq = 0;
    bool done = false;
    std::vector<StickerPackChunkSticker> stickers;
    Json toJson() const;
    static std::optional<StickerPackChunk> fromJson(const Json& j);
    bool operator==(const StickerPackChunk&) const = default;
};

struct StickerPackLockedPreview {
    QString stickerId;
    QString previewPngB64;
    bool operator==(const StickerPackLockedPreview&) const = default;
};

struct StickerPackDenied {
    QString requestId;
    QString packId;
    QString packTitle;
    int64_t totalCount = 0;
    std::vector<StickerPackLockedPreview> previews;
    Json toJson() const;
    static std::optional<StickerPackDenied> fromJson(const Json& j);
    bool operator==(const StickerPackDenied&) const = default;
};

// What a requester keeps of a denied pack (previews that are PNGs of at
// most 8 KiB only).
struct StickerPackLockedView {
    QString title;
    int64_t totalCount = 0;
    std::vector<QByteArray> previews;
    static StickerPackLockedView fromDenied(const StickerPackDenied& denied);
};

class StickerPackFullException : public std::runtime_error {
public:
    explicit StickerPackFullException(int max);
    int max;
};

QString encodeStickerPackRequest(const StickerPackRequest& request);
QString encodeStickerPackChunk(const StickerPackChunk& chunk);
QString encodeStickerPackDenied(const StickerPackDenied& denied);
std::optional<StickerPackRequest> parseStickerPackRequest(const QString& text);
std::optional<StickerPackChunk> parseStickerPackChunk(const QString& text);
std::optional<StickerPackDenied> parseStickerPackDenied(const QString& text);
bool isStickerPackCommand(const QString& text);

std::optional<QByteArray> buildLockedStickerPreview(const QByteArray& bytes);
std::vector<std::optional<QByteArray>> buildLockedStickerPreviewsBatch(const std::vector<QByteArray>& images);
bool stickerPackCanAdd(const std::vector<QString>& stickerIds, const QString& stickerId);

} // namespace quorvell
