// The import a restore leaves for the new store (snapshot, contacts, blocked
// profiles), the backed-up files written into this installation's folders,
// and stored file paths rebound to the files that now lie here.

#include "account_backup/account_backup_p.h"
#include "account_backup/account_backup_service.h"
#include "backup/restore_files.h"
#include "backup/restore_payload_validation.h"
#include "core/diag_log.h"
#include "core/path_provider.h"
#include "core/preferences_store.h"
#include "core/runtime_context.h"
#include "security/secure_secrets.h"
#include "storage/app_db.h"
#include "storage/app_db_contacts.h"
#include "storage/app_db_conversations.h"
#include "storage/app_db_requests.h"
#include "storage/app_db_snapshots.h"
#include "storage/app_db_stickers.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QHash>

namespace quorvell {

using account_backup_detail::jsonText;
using account_backup_detail::shortErrorTag;

namespace {

// Where restored pictures are looked for, in this order.
constexpr const char* kImageFolders[] = {"profile_avatars", "contact_avatars", "room_avatars", "profile_media"};

// File name -> first full path found, walking each folder in turn.
void indexFiles(const QString& dir, bool recursive, QHash<QString, QString>* index)
{
    if (!QFileInfo(dir).isDir()) {
        return;
    }
    QDirIterator it(dir, QDir::Files | QDir::NoSymLinks | QDir::Hidden,
        recursive ? QDirIterator::Subdirectories : QDirIterator::NoIteratorFlags);
    QStringList found;
    while (it.hasNext()) {
        found.append(it.next());
    }
    found.sort();
    for (const QString& path : found) {
        const QString name = QFileInfo(path).fileName();
        if (!index->contains(name)) {
            index->insert(name, QDir::cleanPath(path));
        }
    }
}

QString lastComponent(QString path)
{
    path.replace(u'\\', u'/');
    return path.section(u'/', -1).trimmed();
}

} // namespace

Json AccountBackupService::_decodeSafeBackupDbSnapshot(const Json& value)
{
    if (!value.is_object()) {
        return Json::object();
    }
    const QString invalid = QStringLiteral("Safe backup invalid db_snapshot");
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
        const QString table = toQString(it.key()).trimmed();
        if (table.isEmpty() || !it->is_array()) {
            throw BackupStateError(invalid);
        }
        Json rows = Json::array();
        for (const Json& row : *it) {
            if (!row.is_object()) {
                throw BackupStateError(invalid);
            }
            rows.push_back(row);
        }
        out[toStd(table)] = rows;
    }
    validateSafeBackupDbSnapshot(&out, QStringLiteral("Safe backup"));
    return sanitizeSafeBackupDbSnapshot(out);
}

std::vector<std::pair<QString, QString>> AccountBackupService::_decodeSafeBackupFiles(const Json& value)
{
    std::vector<std::pair<QString, QString>> out;
    if (!value.is_object()) {
        return out;
    }
    QSet<QString> seen;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (!it->is_string()) {
            continue;
        }
        const std::optional<QString> rel = normalizeSafeBackupRelativePath(toQString(it.key()));
        if (!rel || seen.contains(*rel)) {
            continue;
        }
        seen.insert(*rel);
        out.emplace_back(*rel, toQString(it->get<std::string>()));
    }
    return out;
}

void AccountBackupService::_restoreSafeBackupFilesToDocuments(const std::vector<std::pair<QString, QString>>& files)
{
    if (files.empty()) {
        return;
    }
    // writeRestoredFiles keeps every file inside its folder and never follows
    // a link; the attachment cache's parent is the documents folder here.
    const RestoredFiles written = writeRestoredFiles(QDir::cleanPath(_documentsDir()), files);
    Q_UNUSED(written);
}

QCoro::Task<int64_t> AccountBackupService::_rebaseRestoredImagePaths(AppDb& db)
{
    const QString docs = QDir::cleanPath(_documentsDir());
    QHash<QString, QString> index;
    for (const char* sub : kImageFolders) {
        indexFiles(docs + u'/' + QLatin1String(sub), true, &index);
    }
    indexFiles(docs, false, &index);
    if (index.isEmpty()) {
        co_return 0;
    }
    std::function<std::optional<QString>(const QString&)> mapper
        = [index](const QString& stored) -> std::optional<QString> {
        if (QFileInfo(stored).isFile()) {
            return std::nullopt;
        }
        const auto it = index.find(lastComponent(stored));
        if (it == index.end() || *it == stored) {
            return std::nullopt;
        }
        return *it;
    };
    co_return co_await db.snapshots().rebaseImagePaths(std::move(mapper));
}

namespace {

QCoro::Task<int64_t> rebaseStickerLocalPaths(AppDb& db, QString stickersRoot)
{
    const DbRows rows = co_await db.stickers().stickerLocalPathRowsForRebase();
    if (rows.empty()) {
        co_return 0;
    }
    QHash<QString, QString> index;
    indexFiles(stickersRoot, true, &index);
    if (index.isEmpty()) {
        co_return 0;
    }
    int64_t count = 0;
    for (const DbRow& row : rows) {
        const QString local = row.text(u"local_path").trimmed();
        if (!local.isEmpty() && QFileInfo(local).isFile()) {
            continue;
        }
        std::optional<QString> candidate;
        const QString fileName = row.text(u"file_name").trimmed();
        if (!fileName.isEmpty() && index.contains(fileName)) {
            candidate = index.value(fileName);
        } else if (!local.isEmpty() && index.contains(lastComponent(local))) {
            candidate = index.value(lastComponent(local));
        }
        if (!candidate || *candidate == local) {
            continue;
        }
        co_await db.stickers().stickerUpdateLocalPath(
            *candidate, row.text(u"pack_id"), row.integer(u"pack_version"), row.text(u"sticker_id"));
        ++count;
    }
    co_return count;
}

} // namespace

QCoro::Task<void> AccountBackupService::_applyPendingSafeImportPayload(AppDb& db, Json payload)
{
    const Json snapshot = _decodeSafeBackupDbSnapshot(
        payload.is_object() && payload.contains("db_snapshot") ? payload["db_snapshot"] : Json());
    const QString area = QStringLiteral("backup");
    if (!snapshot.empty()) {
        co_await db.snapshots().importTables(snapshot);
        try {
            const int64_t convos = co_await db.snapshots().applyDeletionTombstones();
            if (convos > 0) {
                _ctx.diag().event(area, QStringLiteral("tombstones_applied"),
                    {{QStringLiteral("convos"), static_cast<qlonglong>(convos)}});
            }
        } catch (...) {
            _ctx.diag().event(area, QStringLiteral("tombstones_failed"),
                {{QStringLiteral("err"), shortErrorTag(std::current_exception())}});
        }
        try {
            const int64_t n
                = co_await rebaseStickerLocalPaths(db, QDir::cleanPath(_documentsDir()) + QStringLiteral("/stickers"));
            if (n > 0) {
                _ctx.diag().event(area, QStringLiteral("sticker_paths_rebased"),
                    {{QStringLiteral("count"), static_cast<qlonglong>(n)}});
            }
        } catch (...) {
            _ctx.diag().event(area, QStringLiteral("sticker_paths_rebase_failed"),
                {{QStringLiteral("err"), shortErrorTag(std::current_exception())}});
        }
        try {
            const int64_t n = co_await _rebaseRestoredImagePaths(db);
            if (n > 0) {
                _ctx.diag().event(
                    area, QStringLiteral("image_paths_rebased"), {{QStringLiteral("rows"), static_cast<qlonglong>(n)}});
            }
        } catch (...) {
            _ctx.diag().event(area, QStringLiteral("image_paths_rebase_failed"),
                {{QStringLiteral("err"), shortErrorTag(std::current_exception())}});
        }
    }
    if (const Json* contacts = payload.is_object() ? json::strictArray(payload, "contacts") : nullptr) {
        for (const Json& c : *contacts) {
            if (!c.is_object()) {
                continue;
            }
            const QString profileId = jsonText(c, "profile_id").value_or(QString()).trimmed();
            if (profileId.isEmpty()) {
                continue;
            }
            std::optional<QString> name = jsonText(c, "display_name");
            if (name) {
                *name = name->trimmed();
                if (name->isEmpty()) {
                    name.reset();
                }
            }
            bool custom = false;
            if (name) {
                const Json* flag = json::member(c, "display_name_is_custom");
                if (flag == nullptr || flag->is_null()) {
                    custom = true;
                } else if (flag->is_boolean()) {
                    custom = flag->get<bool>();
                } else if (flag->is_number()) {
                    custom = flag->get<double>() != 0;
                } else {
                    custom = true;
                }
            }
            co_await db.contacts().contactUpsert(name, profileId, custom);
            co_await db.conversations().convoEnsure1to1(profileId);
        }
    }
    if (const Json* blocked = payload.is_object() ? json::strictArray(payload, "blocked_profiles") : nullptr) {
        for (const Json& b : *blocked) {
            if (!b.is_string()) {
                continue;
            }
            const QString id = toQString(b.get<std::string>()).trimmed();
            if (!id.isEmpty()) {
                co_await db.requests().blockedProfileSet(true, id);
            }
        }
    }
}

QCoro::Task<bool> AccountBackupService::_tryApplyPendingSafeImportPayload(Json payload)
{
    try {
        const QString pass = co_await SecureSecrets::create(_ctx).requireExistingDbPassphrase();
        std::unique_ptr<AppDb> db = co_await AppDb::open(_ctx, SecretBuffer(pass.toUtf8()), false);
        std::exception_ptr failure;
        try {
            co_await _applyPendingSafeImportPayload(*db, payload);
        } catch (...) {
            failure = std::current_exception();
        }
        co_await db->close();
        co_return !failure;
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<void> AccountBackupService::_importPendingSafeBackupIfAny()
{
    try {
        PreferencesStore& prefs = _host.backupPreferences();
        const QString text = prefs.getString(QString::fromLatin1(kPendingImportKey)).value_or(QString());
        AppDb* db = _host.backupStore();
        if (text.trimmed().isEmpty() || db == nullptr) {
            co_return;
        }
        const std::optional<Json> payload = parseJsonObject(text.toUtf8());
        if (!payload) {
            prefs.remove(QString::fromLatin1(kPendingImportKey));
            co_return;
        }
        const int64_t attempt = prefs.getInt(QString::fromLatin1(kPendingImportAttemptsKey)).value_or(0) + 1;
        prefs.setInt(QString::fromLatin1(kPendingImportAttemptsKey), attempt);
        std::exception_ptr failure;
        try {
            co_await _applyPendingSafeImportPayload(*db, *payload);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) {
            prefs.remove(QString::fromLatin1(kPendingImportKey));
            prefs.remove(QString::fromLatin1(kPendingImportAttemptsKey));
            _notify();
            co_return;
        }
        _ctx.diag().event(QStringLiteral("backup"), QStringLiteral("pending_import_failed"),
            {{QStringLiteral("attempt"), static_cast<qlonglong>(attempt)},
                {QStringLiteral("err"), shortErrorTag(failure)}});
        if (attempt >= kPendingImportMaxAttempts) {
            prefs.remove(QString::fromLatin1(kPendingImportKey));
            prefs.remove(QString::fromLatin1(kPendingImportAttemptsKey));
            prefs.setString(QString::fromLatin1(kLastAutoErrorKey),
                QStringLiteral("История из резервной копии не восстановилась на этом устройстве. Копия на сервере "
                               "не тронута — восстановите её ещё раз."));
            _notify();
        }
    } catch (...) {
    }
}

} // namespace quorvell
