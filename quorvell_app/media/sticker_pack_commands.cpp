#include "media/sticker_pack_commands.h"

#include "core/base64.h"
#include "core/json.h"

#include <QBuffer>
#include <QImage>
#include <QImageWriter>

#include <cmath>

namespace quorvell {

namespace {

// Thrown inside a reader for a type that spoils the whole command.
struct UnreadableCommand { };

QString str(const std::string& s)
{
    return QString::fromStdString(s);
}

std::optional<QString> nonEmptyString(const Json& j, const char* key)
{
    const Json* v = json::member(j, key);
    if (!v || !v->is_string() || v->get<std::string>().empty()) {
        return std::nullopt;
    }
    return str(v->get<std::string>());
}

// A string, or absent/null (the fallback); any other type spoils the command.
QString stringOrNull(const Json& j, const char* key, const QString& fallback)
{
    const Json* v = json::member(j, key);
    if (!v || v->is_null()) {
        return fallback;
    }
    if (!v->is_string()) {
        throw UnreadableCommand();
    }
    return str(v->get<std::string>());
}

QString stringOr(const Json& j, const char* key, bool trim)
{
    const Json* v = json::member(j, key);
    if (!v || !v->is_string()) {
        return {};
    }
    const QString s = str(v->get<std::string>());
    return trim ? s.trimmed() : s;
}

std::optional<int64_t> lenientInt(const Json* v)
{
    if (!v) {
        return std::nullopt;
    }
    if (v->is_number()) {
        return json::truncatedInt(*v);
    }
    if (v->is_string()) {
        bool ok = false;
        const qlonglong n = str(v->get<std::string>()).toLongLong(&ok);
        if (ok) {
            return n;
        }
    }
    return std::nullopt;
}

bool isTrue(const Json& j, const char* key)
{
    const Json* v = json::member(j, key);
    return v && v->is_boolean() && v->get<bool>();
}

QString encodeCommand(const char* prefix, const Json& payload)
{
    return QString::fromLatin1(prefix) + QString::fromLatin1(b64Encode(dumpJsonBytes(payload), B64::url));
}

std::optional<Json> decodeCommand(const QString& text, const char* prefix)
{
    const QString p = QString::fromLatin1(prefix);
    if (!text.startsWith(p)) {
        return std::nullopt;
    }
    const QString rest = text.mid(p.size()).trimmed();
    if (rest.isEmpty() || rest.size() % 4 != 0) {
        return std::nullopt;
    }
    auto bytes = b64Decode(rest, B64::url);
    if (!bytes) {
        bytes = b64Decode(rest, B64::standard);
    }
    if (!bytes) {
        return std::nullopt;
    }
    // Strict UTF-8: a lossy round trip means malformed bytes.
    if (QString::fromUtf8(*bytes).toUtf8() != *bytes) {
        return std::nullopt;
    }
    return parseJsonObject(*bytes);
}

std::optional<StickerPackChunkSticker> stickerFromJson(const Json& j)
{
    const auto id = nonEmptyString(j, "sticker_id");
    if (!id) {
        return std::nullopt;
    }
    StickerPackChunkSticker s;
    s.stickerId = *id;
    s.inlinePngB64 = stringOr(j, "inline_png_b64", false);
    s.blobId = stringOr(j, "blob_id", true);
    s.fileKeyB64 = stringOr(j, "file_key_b64", true);
    s.accessTokenB64 = stringOr(j, "access_token_b64", true);
    const bool blob = !s.blobId.isEmpty() && !s.fileKeyB64.isEmpty();
    s.format = stringOrNull(j, "format", QStringLiteral("png"));
    s.emojiHint = stringOrNull(j, "emoji_hint", QString());
    s.label = stringOrNull(j, "label", QString());
    if (s.inlinePngB64.isEmpty() && !blob) {
        return std::nullopt;
    }
    if (!blob) {
        s.blobId.clear();
        s.fileKeyB64.clear();
    }
    s.animated = isTrue(j, "animated");
    const Json* size = json::member(j, "size_bytes");
    if (size && size->is_number()) {
        s.sizeBytes = json::truncatedInt(*size);
    }
    return s;
}

QImage gaussianBlur(const QImage& source)
{
    double weights[7];
    double sum = 0;
    for (int i = -3; i <= 3; ++i) {
        weights[i + 3] = std::exp(-(i * i) / 8.0);
        sum += weights[i + 3];
    }
    for (double& w : weights) {
        w /= sum;
    }
    const QImage in = source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    auto pass = [&](const QImage& img, bool horizontal) {
        QImage out(img.size(), QImage::Format_ARGB32_Premultiplied);
        for (int y = 0; y < img.height(); ++y) {
            for (int x = 0; x < img.width(); ++x) {
                double acc[4] = {0, 0, 0, 0};
                for (int k = -3; k <= 3; ++k) {
                    const int sx = horizontal ? std::clamp(x + k, 0, img.width() - 1) : x;
                    const int sy = horizontal ? y : std::clamp(y + k, 0, img.height() - 1);
                    const QRgb p = img.pixel(sx, sy);
                    const double w = weights[k + 3];
                    acc[0] += qRed(p) * w;
                    acc[1] += qGreen(p) * w;
                    acc[2] += qBlue(p) * w;
                    acc[3] += qAlpha(p) * w;
                }
                out.setPixel(x, y,
                    qRgba(static_cast<int>(std::lround(acc[0])), static_cast<int>(std::lround(acc[1])),
                        static_cast<int>(std::lround(acc[2])), static_cast<int>(std::lround(acc[3]))));
            }
        }
        return out;
    };
    return pass(pass(in, true), false);
}

} // namespace

Json StickerPackRequest::toJson() const
{
    Json j = Json::object();
    j["requestId"] = requestId.toStdString();
    j["packId"] = packId.toStdString();
    return j;
}

std::optional<StickerPackRequest> StickerPackRequest::fromJson(const Json& j)
{
    const auto requestId = nonEmptyString(j, "requestId");
    const auto packId = nonEmptyString(j, "packId");
    if (!requestId || !packId) {
        return std::nullopt;
    }
    return StickerPackRequest{*requestId, *packId};
}

Json StickerPackChunkSticker::toJson() const
{
    Json j = Json::object();
    j["sticker_id"] = stickerId.toStdString();
    j["inline_png_b64"] = inlinePngB64.toStdString();
    if (!format.isEmpty() && format != QStringLiteral("png")) {
        j["format"] = format.toStdString();
    }
    if (animated) {
        j["animated"] = true;
    }
    auto optional = [&j](const char* key, const QString& value) {
        if (!value.isEmpty()) {
            j[key] = value.toStdString();
        }
    };
    optional("emoji_hint", emojiHint);
    optional("label", label);
    optional("blob_id", blobId);
    optional("file_key_b64", fileKeyB64);
    optional("access_token_b64", accessTokenB64);
    if (sizeBytes) {
        j["size_bytes"] = *sizeBytes;
    }
    return j;
}

Json StickerPackChunk::toJson() const
{
    Json j = Json::object();
    j["requestId"] = requestId.toStdString();
    j["packId"] = packId.toStdString();
    if (!packTitle.isEmpty()) {
        j["packTitle"] = packTitle.toStdString();
    }
    j["totalCount"] = totalCount;
    j["seq"] = seq;
    j["done"] = done;
    Json list = Json::array();
    for (const auto& s : stickers) {
        list.push_back(s.toJson());
    }
    j["stickers"] = list;
    return j;
}

std::optional<StickerPackChunk> StickerPackChunk::fromJson(const Json& j)
{
    try {
        const auto requestId = nonEmptyString(j, "requestId");
        const auto packId = nonEmptyString(j, "packId");
        if (!requestId || !packId) {
            return std::nullopt;
        }
        StickerPackChunk c;
        c.requestId = *requestId;
        c.packId = *packId;
        if (const Json* list = json::member(j, "stickers"); list && list->is_array()) {
            for (const Json& item : *list) {
                if (item.is_object()) {
                    if (auto s = stickerFromJson(item)) {
                        c.stickers.push_back(*s);
                    }
                }
            }
        }
        c.packTitle = stringOrNull(j, "packTitle", QString());
        c.totalCount = lenientInt(json::member(j, "totalCount")).value_or(static_cast<int64_t>(c.stickers.size()));
        c.seq = lenientInt(json::member(j, "seq")).value_or(0);
        c.done = isTrue(j, "done");
        return c;
    } catch (const UnreadableCommand&) {
        return std::nullopt;
    }
}

Json StickerPackDenied::toJson() const
{
    Json j = Json::object();
    j["requestId"] = requestId.toStdString();
    j["packId"] = packId.toStdString();
    if (!packTitle.isEmpty()) {
        j["packTitle"] = packTitle.toStdString();
    }
    j["totalCount"] = totalCount;
    Json list = Json::array();
    for (const auto& p : previews) {
        Json o = Json::object();
        o["sticker_id"] = p.stickerId.toStdString();
        o["preview_png_b64"] = p.previewPngB64.toStdString();
        list.push_back(o);
    }
    j["previews"] = list;
    return j;
}

std::optional<StickerPackDenied> StickerPackDenied::fromJson(const Json& j)
{
    try {
        const auto requestId = nonEmptyString(j, "requestId");
        const auto packId = nonEmptyString(j, "packId");
        if (!requestId || !packId) {
            return std::nullopt;
        }
        StickerPackDenied d;
        d.requestId = *requestId;
        d.packId = *packId;
        if (const Json* list = json::member(j, "previews"); list && list->is_array()) {
            for (const Json& item : *list) {
                if (d.previews.size() >= static_cast<size_t>(kStickerPackMaxPreviews)) {
                    break;
                }
                if (!item.is_object()) {
                    continue;
                }
                const auto id = nonEmptyString(item, "sticker_id");
                const auto png = nonEmptyString(item, "preview_png_b64");
                if (id && png) {
                    d.previews.push_back({*id, *png});
                }
            }
        }
        d.packTitle = stringOrNull(j, "packTitle", QString());
        const Json* total = json::member(j, "totalCount");
        d.totalCount
            = total && total->is_number() ? std::clamp<int64_t>(json::truncatedInt(*total).value_or(0), 0, 10'000) : 0;
        return d;
    } catch (const UnreadableCommand&) {
        return std::nullopt;
    }
}

StickerPackLockedView StickerPackLockedView::fromDenied(const StickerPackDenied& denied)
{
    StickerPackLockedView view{denied.packTitle, denied.totalCount, {}};
    for (const auto& p : denied.previews) {
        const auto bytes = b64Decode(p.previewPngB64, B64::standard);
        if (bytes && bytes->size() <= kLockedPreviewMaxBytes && bytes->startsWith("\x89PNG\r\n\x1A\n")) {
            view.previews.push_back(*bytes);
        }
    }
    return view;
}

StickerPackFullException::StickerPackFullException(int maxStickers)
    : std::runtime_error("StickerPackFullException(max: " + std::to_string(maxStickers) + ")")
    , max(maxStickers)
{
}

QString encodeStickerPackRequest(const StickerPackRequest& request)
{
    return encodeCommand(kStickerPackRequestPrefix, request.toJson());
}

QString encodeStickerPackChunk(const StickerPackChunk& chunk)
{
    return encodeCommand(kStickerPackChunkPrefix, chunk.toJson());
}

QString encodeStickerPackDenied(const StickerPackDenied& denied)
{
    return encodeCommand(kStickerPackDeniedPrefix, denied.toJson());
}

std::optional<StickerPackRequest> parseStickerPackRequest(const QString& text)
{
    const auto j = decodeCommand(text, kStickerPackRequestPrefix);
    return j ? StickerPackRequest::fromJson(*j) : std::nullopt;
}

std::optional<StickerPackChunk> parseStickerPackChunk(const QString& text)
{
    const auto j = decodeCommand(text, kStickerPackChunkPrefix);
    return j ? StickerPackChunk::fromJson(*j) : std::nullopt;
}

std::optional<StickerPackDenied> parseStickerPackDenied(const QString& text)
{
    const auto j = decodeCommand(text, kStickerPackDeniedPrefix);
    return j ? StickerPackDenied::fromJson(*j) : std::nullopt;
}

bool isStickerPackCommand(const QString& text)
{
    return text.startsWith(QLatin1String(kStickerPackRequestPrefix))
        || text.startsWith(QLatin1String(kStickerPackChunkPrefix))
        || text.startsWith(QLatin1String(kStickerPackDeniedPrefix));
}

std::optional<QByteArray> buildLockedStickerPreview(const QByteArray& bytes)
{
    if (bytes.isEmpty()) {
        return std::nullopt;
    }
    QImage image = QImage::fromData(bytes);
    if (image.isNull()) {
        return std::nullopt;
    }
    const QSize target = image.width() >= image.height()
        ? QSize(24, std::max(1, static_cast<int>(std::lround(24.0 * image.height() / image.width()))))
        : QSize(std::max(1, static_cast<int>(std::lround(24.0 * image.width() / image.height()))), 24);
    const QImage blurred = gaussianBlur(image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    writer.setCompression(9);
    if (!writer.write(blurred)) {
        return std::nullopt;
    }
    return out;
}

std::vector<std::optional<QByteArray>> buildLockedStickerPreviewsBatch(const std::vector<QByteArray>& images)
{
    std::vector<std::optional<QByteArray>> out;
    out.reserve(images.size());
    for (const auto& bytes : images) {
        out.push_back(buildLockedStickerPreview(bytes));
    }
    return out;
}

bool stickerPackCanAdd(const std::vector<QString>& stickerIds, const QString& stickerId)
{
    return std::find(stickerIds.begin(), stickerIds.end(), stickerId) != stickerIds.end()
        || stickerIds.size() < static_cast<size_t>(kStickerPackMaxStickers);
}

} // namespace quorvell
