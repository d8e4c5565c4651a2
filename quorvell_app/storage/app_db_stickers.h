#pragma once

#include "storage/app_db_area.h"
#include "storage/db_row.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace quorvell {

// Who a user's own sticker pack is shared with; stored as "personal",
// "sent_only", "published".
enum class StickerShareMode { personal, sentOnly, published };
QString toText(StickerShareMode mode);
// Trimmed, lower-cased stored word; anything else (none included) is sentOnly.
StickerShareMode stickerShareModeFromStorage(const std::optional<QString>& stored);

struct StickerRow {
    bool animated = false;
    std::optional<int64_t> downloadedAtMs;
    QString emojiHint;
    QString fileName;
    QString format;
    QStringList keywords;
    QString label;
    std::optional<int64_t> lastAccessedAtMs;
    QString localPath;
    QString packId;
    int64_t packVersion = 0;
    QString sha256B64;
    int64_t sizeBytes = 0;
    QString stickerId;
    bool operator==(const StickerRow&) const = default;
};

struct StickerPackRow {
    QString description;
    std::optional<int64_t> featuredRank;
    QString iconEmojiHint;
    QString iconStickerId;
    bool installed = false;
    std::optional<int64_t> installedAtMs;
    QString packId;
    int64_t packVersion = 0;
    StickerShareMode shareMode = StickerShareMode::sentOnly;
    int64_t stickerCount = 0;
    QStringList tags;
    QString title;
    int64_t updatedAtMs = 0;
};

struct StickerPackKey {
    QString packId;
    int64_t packVersion = 0;
    bool operator==(const StickerPackKey&) const = default;
};

struct StickerCachedBlob {
    QString accessTokenB64;
    QString blobId;
    QString fileKeyB64;
    bool operator==(const StickerCachedBlob&) const = default;
};

// The sticker catalog (remote and own packs with their stickers), each
// sticker's remembered upload blob, recently used stickers, and the key
// records of uploaded attachments.
class AppDbStickers : public AppDbArea {
public:
    explicit AppDbStickers(AppDb& db)
        : AppDbArea(db)
    {
    }

    static constexpr int kRecentStickersLimit = 20;
    // A cached blob is offered only with more than this much time left.
    static constexpr int64_t kBlobMinRemainingMs = 600'000;

    // ---- Catalog ----

    // Never changes a pack's installed state, install time or share mode.
    QCoro::Task<void> upsertStickerPackSummary(std::optional<int64_t> featuredRank, QString iconStickerId,
        QString packId, int64_t packVersion, int64_t stickerCount, QString title, int64_t updatedAtMs,
        QString description = {}, QString iconEmojiHint = {}, QStringList tags = {});
    QCoro::Task<void> setStickerPackInstalled(int64_t installedAtMs, QString packId);
    QCoro::Task<void> deleteStickerCatalogPack(QString packId, int64_t packVersion);
    QCoro::Task<std::vector<StickerPackRow>> listStickerCatalogPacks();
    QCoro::Task<void> upsertStickerPackSticker(StickerRow sticker);
    // Replaces the version's stickers; downloaded files of stickers that stay
    // are kept.
    QCoro::Task<void> replaceStickerPackStickers(QString packId, int64_t packVersion, std::vector<StickerRow> stickers);
    QCoro::Task<std::vector<StickerRow>> listStickerCatalogStickers(QString packId, int64_t packVersion);
    QCoro::Task<std::vector<std::pair<StickerPackKey, std::vector<StickerRow>>>> listAllStickerCatalogStickersByPack();
    QCoro::Task<bool> stickerRememberBlob(QString accessTokenB64, QString blobId, int64_t blobExpiresAtMs,
        QString fileKeyB64, QString packId, int64_t packVersion, QString stickerId);
    QCoro::Task<std::optional<StickerCachedBlob>> stickerCachedBlob(
        QString packId, int64_t packVersion, QString stickerId);

    // ---- Own packs, recents, install state ----

    QCoro::Task<void> recentStickerTouch(
        int64_t usedAtMs, QString packId, int64_t packVersion, QString profileId, QString stickerId);
    QCoro::Task<DbRows> listRecentStickers(QString profileId);
    QCoro::Task<void> deleteStickerPackSticker(QString packId, QString stickerId);
    QCoro::Task<bool> stickerPackSetShareMode(StickerShareMode mode, QString packId, int64_t packVersion);
    // With a pack id and version above 0 only that pack, else every pack.
    QCoro::Task<void> resetStickerPackInstallState(
        std::optional<QString> packId = std::nullopt, std::optional<int64_t> packVersion = std::nullopt);
    QCoro::Task<DbRows> stickerLocalPathRowsForRebase();
    QCoro::Task<void> stickerUpdateLocalPath(QString localPath, QString packId, int64_t packVersion, QString stickerId);

    // ---- Attachments ----

    QCoro::Task<void> attachmentUpsert(QString accessTokenB64, QString blobId, int64_t ciphertextSizeBytes,
        int64_t createdAtMs, int64_t expiresAtMs, QString fileKeyB64, std::optional<QString> mime,
        int64_t plaintextSizeBytes);
    QCoro::Task<std::optional<DbRow>> attachmentGet(QString blobId);
    QCoro::Task<int64_t> attachmentExpiresAtMs(QString blobId);
    QCoro::Task<QSet<QString>> attachmentAllBlobIds();

private:
    // The tolerant reader of tags_json and keywords_json.
    static QStringList _decodeStringListJson(const std::optional<QString>& text);
};

} // namespace quorvell
