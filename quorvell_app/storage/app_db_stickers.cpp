// Sticker catalog, remembered sticker blobs, recent stickers, install state
// and attachment key records.
#include "storage/app_db_stickers.h"

#include "core/json.h"
#include "storage/app_db_sql_p.h"

#include <nlohmann/json.hpp>

namespace quorvell {

using namespace app_db_sql;

namespace {

constexpr const char* kPackStored = "SELECT installed, installed_at_ms, share_mode FROM sticker_packs WHERE pack_id = "
                                    "? AND pack_version = ? LIMIT 1;";
constexpr const char* kPackPut
    = "INSERT OR REPLACE INTO sticker_packs(pack_id, pack_version, title, description, icon_sticker_id, "
      "icon_emoji_hint, featured_rank, tags_json, installed, sticker_count, updated_at_ms, installed_at_ms, "
      "share_mode) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";
constexpr const char* kPackPutDefaultMode
    = "INSERT OR REPLACE INTO sticker_packs(pack_id, pack_version, title, description, icon_sticker_id, "
      "icon_emoji_hint, featured_rank, tags_json, installed, sticker_count, updated_at_ms, installed_at_ms) "
      "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";
constexpr const char* kPackInstall
    = "UPDATE sticker_packs SET installed = 1, installed_at_ms = ? WHERE pack_id = ? AND pack_version = 1;";
constexpr const char* kStickersOfVersionDelete
    = "DELETE FROM sticker_pack_stickers WHERE pack_id = ? AND pack_version = ?;";
constexpr const char* kPackDelete = "DELETE FROM sticker_packs WHERE pack_id = ? AND pack_version = ?;";
constexpr const char* kPacksList
    = "SELECT * FROM sticker_packs ORDER BY installed DESC, featured_rank ASC, title COLLATE NOCASE ASC;";
constexpr const char* kStickerPut
    = "INSERT OR REPLACE INTO sticker_pack_stickers(pack_id, pack_version, sticker_id, file_name, local_path, format, "
      "animated, emoji_hint, label, keywords_json, sha256_b64, size_bytes, downloaded_at_ms, last_accessed_at_ms) "
      "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";
constexpr const char* kStickersKept = "SELECT sticker_id, local_path, downloaded_at_ms, last_accessed_at_ms FROM "
                                      "sticker_pack_stickers WHERE pack_id = ? AND pack_version = ?;";
constexpr const char* kStickersList = "SELECT * FROM sticker_pack_stickers WHERE pack_id = ? AND pack_version = ? "
                                      "ORDER BY sticker_id COLLATE NOCASE ASC;";
constexpr const char* kStickersAll
    = "SELECT pack_id, pack_version, sticker_id, file_name, local_path, format, animated, emoji_hint, label, "
      "keywords_json FROM sticker_pack_stickers ORDER BY pack_id ASC, pack_version ASC, sticker_id COLLATE NOCASE ASC;";
constexpr const char* kRememberBlob
    = "UPDATE sticker_pack_stickers SET blob_id = ?, blob_file_key_b64 = ?, blob_access_token_b64 = ?, "
      "blob_expires_at_ms = ? WHERE pack_id = ? AND pack_version = ? AND sticker_id = ?;";
constexpr const char* kCachedBlob
    = "SELECT blob_id, blob_file_key_b64, blob_access_token_b64, blob_expires_at_ms FROM sticker_pack_stickers "
      "WHERE pack_id = ? AND pack_version = ? AND sticker_id = ? LIMIT 1;";
constexpr const char* kRecentCount = "SELECT use_count FROM recent_stickers WHERE profile_id = ? AND pack_id = ? AND "
                                     "pack_version = ? AND sticker_id = ? LIMIT 1;";
constexpr const char* kRecentInsert
    = "INSERT OR REPLACE INTO recent_stickers(profile_id, pack_id, pack_version, sticker_id, last_used_at_ms, "
      "use_count) VALUES(?, ?, ?, ?, ?, 1);";
constexpr const char* kRecentBump
    = "UPDATE recent_stickers SET last_used_at_ms = ?, use_count = ? WHERE profile_id = ? AND pack_id = ? "
      "AND pack_version = ? AND sticker_id = ?;";
constexpr const char* kRecentKeys
    = "SELECT pack_id, pack_version, sticker_id FROM recent_stickers WHERE profile_id = ? "
      "ORDER BY last_used_at_ms DESC;";
constexpr const char* kRecentDelete = "DELETE FROM recent_stickers WHERE profile_id = ? AND pack_id = ? AND "
                                      "pack_version = ? AND sticker_id = ?;";
constexpr const char* kRecentList
    = "SELECT * FROM recent_stickers WHERE profile_id = ? ORDER BY last_used_at_ms DESC LIMIT 20;";
constexpr const char* kOwnStickerDelete
    = "DELETE FROM sticker_pack_stickers WHERE pack_id = ? AND pack_version = 1 AND sticker_id = ?;";
constexpr const char* kSetShareMode = "UPDATE sticker_packs SET share_mode = ? WHERE pack_id = ? AND pack_version = ?;";
constexpr const char* kResetPack = "UPDATE sticker_packs SET installed = 0, installed_at_ms = NULL "
                                   "WHERE pack_id = ? AND pack_version = ?;";
constexpr const char* kResetPackStickers
    = "UPDATE sticker_pack_stickers SET local_path = '', downloaded_at_ms = NULL, last_accessed_at_ms = NULL "
      "WHERE pack_id = ? AND pack_version = ?;";
constexpr const char* kResetAll
    = "UPDATE sticker_packs SET installed = 0, installed_at_ms = NULL; UPDATE sticker_pack_stickers SET local_path = "
      "'', downloaded_at_ms = NULL, last_accessed_at_ms = NULL;";
constexpr const char* kRebaseRows
    = "SELECT pack_id, pack_version, sticker_id, file_name, local_path FROM sticker_pack_stickers;";
constexpr const char* kUpdateLocalPath
    = "UPDATE sticker_pack_stickers SET local_path = ? WHERE pack_id = ? AND pack_version = ? AND sticker_id = ?;";
constexpr const char* kAttachmentPut
    = "INSERT OR REPLACE INTO attachments(blob_id, file_key_b64, access_token_b64, mime, plaintext_size_bytes, "
      "ciphertext_size_bytes, expires_at_ms, created_at_ms) VALUES(?, ?, ?, ?, ?, ?, ?, ?);";
constexpr const char* kAttachmentGet = "SELECT * FROM attachments WHERE blob_id = ? LIMIT 1;";
constexpr const char* kAttachmentExpires = "SELECT expires_at_ms FROM attachments WHERE blob_id = ? LIMIT 1;";
constexpr const char* kAttachmentIds = "SELECT blob_id FROM attachments;";

QString encodeStringList(const QStringList& values)
{
    Json arr = Json::array();
    for (const auto& v : values) {
        const QString t = v.trimmed();
        if (!t.isEmpty()) {
            arr.push_back(t.toStdString());
        }
    }
    return QString::fromStdString(dumpJson(arr));
}

QString trimmedText(const DbRow& row, const char16_t* name)
{
    return row.text(name).trimmed();
}

// Binds a sticker row's columns for kStickerPut.
void putSticker(SqlDatabase& db, const QString& packId, int64_t packVersion, const QString& stickerId,
    const StickerRow& s, const QString& localPath, std::optional<int64_t> downloadedAtMs,
    std::optional<int64_t> lastAccessedAtMs)
{
    auto st = db.prepare(kStickerPut);
    st.bindAll(packId, packVersion, stickerId, s.fileName.trimmed(), localPath.trimmed(), s.format.trimmed(),
        s.animated, s.emojiHint.trimmed(), s.label.trimmed(), encodeStringList(s.keywords), s.sha256B64.trimmed(),
        std::max<int64_t>(0, s.sizeBytes), downloadedAtMs, lastAccessedAtMs);
    st.run();
}

} // namespace

QString toText(StickerShareMode mode)
{
    switch (mode) {
    case StickerShareMode::personal:
        return QStringLiteral("personal");
    case StickerShareMode::published:
        return QStringLiteral("published");
    case StickerShareMode::sentOnly:
        break;
    }
    return QStringLiteral("sent_only");
}

StickerShareMode stickerShareModeFromStorage(const std::optional<QString>& stored)
{
    const QString word = stored.value_or(QString()).trimmed().toLower();
    for (auto mode : {StickerShareMode::personal, StickerShareMode::sentOnly, StickerShareMode::published}) {
        if (word == toText(mode)) {
            return mode;
        }
    }
    return StickerShareMode::sentOnly;
}

QStringList AppDbStickers::_decodeStringListJson(const std::optional<QString>& text)
{
    if (!text || text->trimmed().isEmpty()) {
        return {};
    }
    const auto parsed = parseJson(text->toUtf8());
    if (!parsed || !parsed->is_array()) {
        return {};
    }
    QStringList out;
    for (const auto& el : *parsed) {
        if (el.is_null()) {
            continue;
        }
        if (!el.is_string()) {
            return {};
        }
        const QString t = QString::fromStdString(el.get<std::string>()).trimmed();
        if (!t.isEmpty()) {
            out << t;
        }
    }
    return out;
}

QCoro::Task<void> AppDbStickers::upsertStickerPackSummary(std::optional<int64_t> featuredRank, QString iconStickerId,
    QString packId, int64_t packVersion, int64_t stickerCount, QString title, int64_t updatedAtMs, QString description,
    QString iconEmojiHint, QStringList tags)
{
    const QString pack = packId.trimmed();
    const QString name = title.trimmed();
    const QString icon = iconStickerId.trimmed();
    if (pack.isEmpty() || packVersion <= 0 || name.isEmpty() || icon.isEmpty()) {
        co_return;
    }
    const QString tagsJson = encodeStringList(tags);
    auto put = run("sticker_pack_summary_upsert", [=](SqlDatabase& db) {
        const auto stored = queryRow(db, QLatin1String(kPackStored), pack, packVersion);
        const int64_t installed = stored && stored->integer(u"installed") > 0 ? 1 : 0;
        const auto installedAt = stored ? stored->optInt(u"installed_at_ms") : std::nullopt;
        const QString mode = stored ? stored->text(u"share_mode") : QString();
        auto st = db.prepare(mode.isEmpty() ? kPackPutDefaultMode : kPackPut);
        st.bindAll(pack, packVersion, name, description.trimmed(), icon, iconEmojiHint.trimmed(), featuredRank,
            tagsJson, installed, std::max<int64_t>(0, stickerCount), updatedAtMs, installedAt);
        if (!mode.isEmpty()) {
            st.bind(13, mode);
        }
        st.run();
    });
    co_await std::move(put);
}

QCoro::Task<void> AppDbStickers::setStickerPackInstalled(int64_t installedAtMs, QString packId)
{
    const QString pack = packId.trimmed();
    if (pack.isEmpty()) {
        co_return;
    }
    auto install = run(
        "sticker_pack_install", [installedAtMs, pack](SqlDatabase& db) { db.exec(kPackInstall, installedAtMs, pack); });
    co_await std::move(install);
}

QCoro::Task<void> AppDbStickers::deleteStickerCatalogPack(QString packId, int64_t packVersion)
{
    const QString pack = packId.trimmed();
    if (pack.isEmpty() || packVersion <= 0) {
        co_return;
    }
    auto del = transact("sticker_pack_delete", [pack, packVersion](Txn& txn) {
        txn.db().exec(kStickersOfVersionDelete, pack, packVersion);
        txn.db().exec(kPackDelete, pack, packVersion);
    });
    co_await std::move(del);
}

QCoro::Task<std::vector<StickerPackRow>> AppDbStickers::listStickerCatalogPacks()
{
    return run("sticker_packs_list", [](SqlDatabase& db) {
        std::vector<StickerPackRow> out;
        for (const auto& row : queryRows(db, QLatin1String(kPacksList))) {
            StickerPackRow p;
            p.packId = trimmedText(row, u"pack_id");
            p.packVersion = row.integer(u"pack_version");
            p.title = trimmedText(row, u"title");
            p.description = trimmedText(row, u"description");
            p.iconStickerId = trimmedText(row, u"icon_sticker_id");
            p.iconEmojiHint = trimmedText(row, u"icon_emoji_hint");
            p.featuredRank = row.optInt(u"featured_rank");
            p.tags = _decodeStringListJson(row.optText(u"tags_json"));
            p.installed = row.integer(u"installed") > 0;
            p.installedAtMs = row.optInt(u"installed_at_ms");
            p.shareMode = stickerShareModeFromStorage(row.optText(u"share_mode"));
            p.stickerCount = row.integer(u"sticker_count");
            p.updatedAtMs = row.integer(u"updated_at_ms");
            if (!p.packId.isEmpty() && p.packVersion > 0 && !p.title.isEmpty() && !p.iconStickerId.isEmpty()) {
                out.push_back(std::move(p));
            }
        }
        return out;
    });
}

QCoro::Task<void> AppDbStickers::upsertStickerPackSticker(StickerRow sticker)
{
    const QString pack = sticker.packId.trimmed();
    const QString id = sticker.stickerId.trimmed();
    if (pack.isEmpty() || sticker.packVersion <= 0 || id.isEmpty()) {
        co_return;
    }
    auto put = run("sticker_upsert", [pack, id, s = std::move(sticker)](SqlDatabase& db) {
        putSticker(db, pack, s.packVersion, id, s, s.localPath, s.downloadedAtMs, s.lastAccessedAtMs);
    });
    co_await std::move(put);
}

QCoro::Task<void> AppDbStickers::replaceStickerPackStickers(
    QString packId, int64_t packVersion, std::vector<StickerRow> stickers)
{
    const QString pack = packId.trimmed();
    if (pack.isEmpty() || packVersion <= 0) {
        co_return;
    }
    auto replace = transact("sticker_pack_replace", [pack, packVersion, stickers = std::move(stickers)](Txn& txn) {
        auto& db = txn.db();
        QHash<QString, DbRow> kept;
        for (auto& row : queryRows(db, QLatin1String(kStickersKept), pack, packVersion)) {
            kept.insert(row.text(u"sticker_id").trimmed(), std::move(row));
        }
        db.exec(kStickersOfVersionDelete, pack, packVersion);
        for (const auto& s : stickers) {
            const QString id = s.stickerId.trimmed();
            if (id.isEmpty()) {
                continue;
            }
            QString localPath = s.localPath;
            auto downloaded = s.downloadedAtMs;
            auto accessed = s.lastAccessedAtMs;
            if (const auto it = kept.constFind(id); it != kept.cend()) {
                localPath = it->optText(u"local_path").value_or(localPath);
                downloaded = it->optInt(u"downloaded_at_ms") ? it->optInt(u"downloaded_at_ms") : downloaded;
                accessed = it->optInt(u"last_accessed_at_ms") ? it->optInt(u"last_accessed_at_ms") : accessed;
            }
            putSticker(db, pack, packVersion, id, s, localPath, downloaded, accessed);
        }
    });
    co_await std::move(replace);
}

QCoro::Task<std::vector<StickerRow>> AppDbStickers::listStickerCatalogStickers(QString packId, int64_t packVersion)
{
    const QString pack = packId.trimmed();
    if (pack.isEmpty() || packVersion < 1) {
        co_return std::vector<StickerRow>{};
    }
    auto list = run("stickers_list", [pack, packVersion](SqlDatabase& db) {
        std::vector<StickerRow> out;
        for (const auto& row : queryRows(db, QLatin1String(kStickersList), pack, packVersion)) {
            StickerRow s;
            s.packId = trimmedText(row, u"pack_id");
            s.packVersion = row.integer(u"pack_version");
            s.stickerId = trimmedText(row, u"sticker_id");
            s.fileName = trimmedText(row, u"file_name");
            s.localPath = trimmedText(row, u"local_path");
            s.format = trimmedText(row, u"format");
            s.animated = row.integer(u"animated") > 0;
            s.emojiHint = trimmedText(row, u"emoji_hint");
            s.label = trimmedText(row, u"label");
            s.keywords = _decodeStringListJson(row.optText(u"keywords_json"));
            s.sha256B64 = trimmedText(row, u"sha256_b64");
            s.sizeBytes = row.integer(u"size_bytes");
            s.downloadedAtMs = row.optInt(u"downloaded_at_ms");
            s.lastAccessedAtMs = row.optInt(u"last_accessed_at_ms");
            if (!s.packId.isEmpty() && s.packVersion > 0 && !s.stickerId.isEmpty() && !s.fileName.isEmpty()) {
                out.push_back(std::move(s));
            }
        }
        return out;
    });
    co_return co_await std::move(list);
}

QCoro::Task<std::vector<std::pair<StickerPackKey, std::vector<StickerRow>>>>
AppDbStickers::listAllStickerCatalogStickersByPack()
{
    return run("stickers_by_pack", [](SqlDatabase& db) {
        std::vector<std::pair<StickerPackKey, std::vector<StickerRow>>> out;
        QHash<QString, size_t> groupOf;
        for (const auto& row : queryRows(db, QLatin1String(kStickersAll))) {
            StickerRow s;
            s.packId = trimmedText(row, u"pack_id");
            s.packVersion = row.integer(u"pack_version");
            s.stickerId = trimmedText(row, u"sticker_id");
            s.fileName = trimmedText(row, u"file_name");
            if (s.packId.isEmpty() || s.packVersion <= 0 || s.stickerId.isEmpty() || s.fileName.isEmpty()) {
                continue;
            }
            s.localPath = trimmedText(row, u"local_path");
            s.format = trimmedText(row, u"format");
            s.animated = row.integer(u"animated") > 0;
            s.emojiHint = trimmedText(row, u"emoji_hint");
            s.label = trimmedText(row, u"label");
            s.keywords = _decodeStringListJson(row.optText(u"keywords_json"));
            const QString key = s.packId + QLatin1Char('\n') + QString::number(s.packVersion);
            if (!groupOf.contains(key)) {
                groupOf.insert(key, out.size());
                out.emplace_back(StickerPackKey{s.packId, s.packVersion}, std::vector<StickerRow>{});
            }
            out[groupOf.value(key)].second.push_back(std::move(s));
        }
        return out;
    });
}

QCoro::Task<bool> AppDbStickers::stickerRememberBlob(QString accessTokenB64, QString blobId, int64_t blobExpiresAtMs,
    QString fileKeyB64, QString packId, int64_t packVersion, QString stickerId)
{
    const QString pack = packId.trimmed();
    const QString sticker = stickerId.trimmed();
    const QString blob = blobId.trimmed();
    const QString key = fileKeyB64.trimmed();
    const QString token = accessTokenB64.trimmed();
    if (pack.isEmpty() || sticker.isEmpty() || blob.isEmpty() || key.isEmpty() || blobExpiresAtMs <= 0) {
        co_return false;
    }
    auto remember = run("sticker_remember_blob", [=](SqlDatabase& db) {
        return db.exec(kRememberBlob, blob, key, token, blobExpiresAtMs, pack, packVersion, sticker) > 0;
    });
    co_return co_await std::move(remember);
}

QCoro::Task<std::optional<StickerCachedBlob>> AppDbStickers::stickerCachedBlob(
    QString packId, int64_t packVersion, QString stickerId)
{
    const QString pack = packId.trimmed();
    const QString sticker = stickerId.trimmed();
    const int64_t now = clock()->nowMs();
    return run("sticker_cached_blob", [=](SqlDatabase& db) -> std::optional<StickerCachedBlob> {
        const auto row = queryRow(db, QLatin1String(kCachedBlob), pack, packVersion, sticker);
        if (!row) {
            return std::nullopt;
        }
        StickerCachedBlob b{
            row->text(u"blob_access_token_b64").trimmed(), row->text(u"blob_id"), row->text(u"blob_file_key_b64")};
        const auto expires = row->optInt(u"blob_expires_at_ms");
        if (b.blobId.isEmpty() || b.fileKeyB64.isEmpty() || !expires || now >= *expires - kBlobMinRemainingMs) {
            return std::nullopt;
        }
        return b;
    });
}

QCoro::Task<void> AppDbStickers::recentStickerTouch(
    int64_t usedAtMs, QString packId, int64_t packVersion, QString profileId, QString stickerId)
{
    const QString pack = packId.trimmed();
    const QString profile = profileId.trimmed();
    const QString sticker = stickerId.trimmed();
    if (pack.isEmpty() || profile.isEmpty() || sticker.isEmpty()) {
        co_return;
    }
    auto touch = transact("recent_sticker_touch", [=](Txn& txn) {
        auto& db = txn.db();
        auto st = db.prepare(kRecentCount);
        st.bindAll(profile, pack, packVersion, sticker);
        if (!st.step()) {
            db.exec(kRecentInsert, profile, pack, packVersion, sticker, usedAtMs);
        } else {
            db.exec(kRecentBump, usedAtMs, st.optInt64(0).value_or(0) + 1, profile, pack, packVersion, sticker);
        }
        const auto rows = queryRows(db, QLatin1String(kRecentKeys), profile);
        for (size_t i = kRecentStickersLimit; i < rows.size(); ++i) {
            db.exec(kRecentDelete, profile, rows[i].text(u"pack_id"), rows[i].integer(u"pack_version"),
                rows[i].text(u"sticker_id"));
        }
    });
    co_await std::move(touch);
}

QCoro::Task<DbRows> AppDbStickers::listRecentStickers(QString profileId)
{
    const QString profile = profileId.trimmed();
    if (profile.isEmpty()) {
        co_return DbRows{};
    }
    auto rows = run("recent_stickers_list",
        [profile](SqlDatabase& db) { return queryRows(db, QLatin1String(kRecentList), profile); });
    co_return co_await std::move(rows);
}

QCoro::Task<void> AppDbStickers::deleteStickerPackSticker(QString packId, QString stickerId)
{
    const QString pack = packId.trimmed();
    const QString sticker = stickerId.trimmed();
    return run("own_sticker_delete", [pack, sticker](SqlDatabase& db) { db.exec(kOwnStickerDelete, pack, sticker); });
}

QCoro::Task<bool> AppDbStickers::stickerPackSetShareMode(StickerShareMode mode, QString packId, int64_t packVersion)
{
    const QString pack = packId.trimmed();
    if (pack.isEmpty() || packVersion < 1 || mode == StickerShareMode::published) {
        co_return false;
    }
    auto set = run("sticker_pack_share_mode", [mode, pack, packVersion](SqlDatabase& db) {
        return db.exec(kSetShareMode, toText(mode), pack, packVersion) > 0;
    });
    co_return co_await std::move(set);
}

QCoro::Task<void> AppDbStickers::resetStickerPackInstallState(
    std::optional<QString> packId, std::optional<int64_t> packVersion)
{
    const QString pack = packId.value_or(QString()).trimmed();
    const bool one = !pack.isEmpty() && packVersion && *packVersion > 0;
    const int64_t version = packVersion.value_or(0);
    return transact("sticker_install_reset", [pack, one, version](Txn& txn) {
        if (one) {
            txn.db().exec(kResetPack, pack, version);
            txn.db().exec(kResetPackStickers, pack, version);
        } else {
            txn.db().execScript(kResetAll);
        }
    });
}

QCoro::Task<DbRows> AppDbStickers::stickerLocalPathRowsForRebase()
{
    return run("sticker_rebase_rows", [](SqlDatabase& db) { return queryRows(db, QLatin1String(kRebaseRows)); });
}

QCoro::Task<void> AppDbStickers::stickerUpdateLocalPath(
    QString localPath, QString packId, int64_t packVersion, QString stickerId)
{
    const QString path = localPath.trimmed();
    const QString pack = packId.trimmed();
    const QString sticker = stickerId.trimmed();
    if (path.isEmpty() || pack.isEmpty() || sticker.isEmpty()) {
        co_return;
    }
    auto update = run("sticker_update_local_path",
        [=](SqlDatabase& db) { db.exec(kUpdateLocalPath, path, pack, packVersion, sticker); });
    co_await std::move(update);
}

QCoro::Task<void> AppDbStickers::attachmentUpsert(QString accessTokenB64, QString blobId, int64_t ciphertextSizeBytes,
    int64_t createdAtMs, int64_t expiresAtMs, QString fileKeyB64, std::optional<QString> mime,
    int64_t plaintextSizeBytes)
{
    return run("attachment_upsert", [=](SqlDatabase& db) {
        db.exec(kAttachmentPut, blobId, fileKeyB64, accessTokenB64, mime, plaintextSizeBytes, ciphertextSizeBytes,
            expiresAtMs, createdAtMs);
    });
}

QCoro::Task<std::optional<DbRow>> AppDbStickers::attachmentGet(QString blobId)
{
    return run(
        "attachment_get", [blobId](SqlDatabase& db) { return queryRow(db, QLatin1String(kAttachmentGet), blobId); });
}

QCoro::Task<int64_t> AppDbStickers::attachmentExpiresAtMs(QString blobId)
{
    return run("attachment_expires_at",
        [blobId](SqlDatabase& db) { return db.queryInt(kAttachmentExpires, blobId).value_or(0); });
}

QCoro::Task<QSet<QString>> AppDbStickers::attachmentAllBlobIds()
{
    return run("attachment_all_blob_ids", [](SqlDatabase& db) {
        auto st = db.prepare(kAttachmentIds);
        QSet<QString> out;
        while (st.step()) {
            const QString id = st.optText(0).value_or(QString()).trimmed();
            if (!id.isEmpty()) {
                out.insert(id);
            }
        }
        return out;
    });
}

} // namespace quorvell
