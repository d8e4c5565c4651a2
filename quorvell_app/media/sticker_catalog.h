#pragma once

// The one in-memory catalog of every sticker the application can show:
// twelve built-in packs, three designer packs, and the packs kept in the
// local store (server catalog packs and the user's own "user:" packs), with
// the indexes the timeline, previews and pickers read without waiting. One
// per runtime (QuorvellStickerCatalog::of(ctx)). The built-in artwork is not
// shipped yet: placeholderStickerImage draws a replaceable stand-in.

#include "models/payload_events_v1.h"
#include "storage/app_db_stickers.h"

#include <QImage>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace quorvell {

class RuntimeContext;

enum class QuorvellStickerFormat { png, lottie, webp };
QString toWire(QuorvellStickerFormat format);
QuorvellStickerFormat stickerFormatFromWire(const QString& word);

enum class QuorvellStickerAssetSource { bundledAsset, file, missing };
enum class QuorvellStickerPackOrigin { bundled, remote };

struct QuorvellStickerDescriptor {
    QString packId;
    int64_t packVersion = 1;
    QString stickerId;
    QString path;
    QuorvellStickerFormat format = QuorvellStickerFormat::png;
    bool animated = false;
    QString emojiHint;
    QString label;
    QStringList keywords;
    QuorvellStickerAssetSource source = QuorvellStickerAssetSource::missing;
    std::optional<int64_t> sizeBytes;
    std::optional<int64_t> width;
    std::optional<int64_t> height;

    QString lookupKey() const;
    bool renderable() const { return source != QuorvellStickerAssetSource::missing && !path.isEmpty(); }
    static QuorvellStickerDescriptor placeholder(QString packId, int64_t packVersion, QString stickerId,
        QString emojiHint, QString label, bool animated = false,
        QuorvellStickerFormat format = QuorvellStickerFormat::png, QStringList keywords = {});
    static QuorvellStickerDescriptor localFile(QString packId, int64_t packVersion, QString stickerId, QString path,
        QuorvellStickerFormat format, bool animated, QString emojiHint, QString label, QStringList keywords,
        std::optional<int64_t> width = std::nullopt, std::optional<int64_t> height = std::nullopt,
        std::optional<int64_t> sizeBytes = std::nullopt);
    bool operator==(const QuorvellStickerDescriptor&) const = default;
};

struct QuorvellStickerPack {
    QString id;
    int64_t version = 1;
    QString title;
    QString iconStickerId;
    std::vector<QuorvellStickerDescriptor> stickers;
    QStringList tags;
    bool installed = false;
    QuorvellStickerPackOrigin origin = QuorvellStickerPackOrigin::remote;
    std::optional<int64_t> featuredRank;
    QString iconEmojiHint;
    StickerShareMode shareMode = StickerShareMode::sentOnly;
    QString key() const { return id + QLatin1Char('@') + QString::number(version); }
};

class QuorvellStickerCatalog {
public:
    static constexpr const char* kDefaultPickerPackId = "__recent__";
    using Packs = std::shared_ptr<const std::vector<QuorvellStickerPack>>;

    QuorvellStickerCatalog();
    static QuorvellStickerCatalog& of(RuntimeContext& ctx);

    const std::vector<QuorvellStickerPack>& bundledPacks() const { return *_bundled; }
    std::optional<QuorvellStickerDescriptor> findSticker(
        const QString& packId, int64_t packVersion, const QString& stickerId) const;
    QuorvellStickerDescriptor resolveEvent(const StickerEventV1& event) const;
    void applyRemoteCatalog(std::vector<QuorvellStickerPack> packs);
    void clearRemoteCatalog();
    std::optional<QuorvellStickerPack> pickerPackById(const QString& id) const;
    std::vector<QuorvellStickerPack> premiumPickerPacks() const;
    std::vector<QuorvellStickerDescriptor> search(const QString& query) const;

    // Snapshots: a rebuild replaces them whole, never changes one in place.
    Packs lookupPacks() const { return _lookup; }
    Packs installedPacks() const { return _installed; }
    Packs pickerPacks() const { return _picker; }

    static QString previewLabel(const QString& emojiHint, bool russian, const QString& label,
        const std::optional<QString>& baseLabel = std::nullopt);
    static std::optional<int> stickerPackFrameRate(const QString& packId);
    static bool isDesignerStickerPackId(const QString& packId);

private:
    void _rebuild();

    Packs _bundled;
    std::vector<QuorvellStickerPack> _designer; // kids, premium_safe, premium_pixel
    std::vector<QuorvellStickerPack> _remote;
    Packs _lookup;
    Packs _installed;
    Packs _picker;
    std::shared_ptr<const std::unordered_map<QString, QuorvellStickerDescriptor>> _byKey;
    std::shared_ptr<const std::vector<QuorvellStickerDescriptor>> _searchable;
};

// A stand-in picture for a sticker whose artwork is not shipped: a soft
// rounded tile in a colour derived from the sticker id with its emoji drawn
// in the middle. Replace by real assets when they exist.
QImage placeholderStickerImage(const QuorvellStickerDescriptor& sticker, int size);

} // namespace quorvell
