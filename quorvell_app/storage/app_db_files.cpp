// Where the store's file lives, and setting unreadable or damaged files
// aside.
#include "storage/app_db.h"
#include "storage/app_db_files_p.h"

#include "core/path_provider.h"
#include "core/runtime_context.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <utility>
#include <vector>

namespace quorvell {

namespace app_db_files {

bool renameWithQFile(const QString& from, const QString& to)
{
    return QFile::rename(from, to);
}

QString freeBackupBase(const QString& path, const char* infix, int64_t ms)
{
    for (;; ++ms) {
        const QString base = path + QLatin1String(infix) + QString::number(ms);
        bool taken = QFileInfo::exists(base);
        for (const char* s : kCompanionSuffixes) {
            taken = taken || QFileInfo::exists(base + QLatin1String(s));
        }
        if (!taken) {
            return base;
        }
    }
}

SetAsideResult setUnreadableAside(const QString& path, int64_t nowMs, const RenameFile& rename)
{
    const QString base = freeBackupBase(path, AppDb::kUnreadableBackupInfix, nowMs);
    std::vector<std::pair<QString, QString>> moved;
    auto putBack = [&] {
        for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
            rename(it->second, it->first);
        }
        return SetAsideResult::blocked;
    };
    const bool mainExisted = QFileInfo::exists(path);
    if (mainExisted) {
        if (!rename(path, base)) {
            return SetAsideResult::blocked;
        }
        moved.emplace_back(path, base);
    }
    for (const char* s : kCompanionSuffixes) {
        const QString suffix = QLatin1String(s);
        const QString from = path + suffix;
        if (!QFileInfo::exists(from)) {
            continue;
        }
        if (rename(from, base + suffix)) {
            moved.emplace_back(from, base + suffix);
            continue;
        }
        if (suffix != QLatin1String("-shm")) {
            // The log holds committed transactions the file lacks, the
            // journal what undoes a half-written one: without them the kept
            // copy loses history or is damaged.
            return putBack();
        }
        // A new database must never start beside an old index.
        QFile::remove(from);
        if (QFileInfo::exists(from)) {
            return putBack();
        }
    }
    return mainExisted ? SetAsideResult::movedAside : SetAsideResult::cleared;
}

} // namespace app_db_files

QString AppDb::databasePath(RuntimeContext& ctx)
{
    return QDir(ctx.paths().applicationDocumentsDirectory()).filePath(QLatin1String(kDatabaseFileName));
}

QCoro::Task<QString> AppDb::databaseDirectory(RuntimeContext& ctx)
{
    co_return ctx.paths().applicationDocumentsDirectory();
}

QCoro::Task<bool> AppDb::localDatabaseFileExists(RuntimeContext& ctx)
{
    try {
        co_return QFileInfo::exists(databasePath(ctx));
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<bool> AppDb::localDatabaseExists(RuntimeContext& ctx)
{
    try {
        co_return QFileInfo::exists(databasePath(ctx));
    } catch (...) {
        co_return true;
    }
}

QCoro::Task<QString> AppDb::quarantineLocalDatabaseFiles(RuntimeContext& ctx)
{
    return quarantineDatabaseFilesAt(ctx, databasePath(ctx));
}

QCoro::Task<QString> AppDb::quarantineDatabaseFilesAt(RuntimeContext& ctx, QString path)
{
    const QString base = app_db_files::freeBackupBase(path, kCorruptBackupInfix, ctx.clock().nowMs());
    QFile::rename(path, base);
    for (const char* s : app_db_files::kCompanionSuffixes) {
        QFile::rename(path + QLatin1String(s), base + QLatin1String(s));
    }
    co_return base;
}

QCoro::Task<void> AppDb::deleteLocalDatabaseFiles(RuntimeContext& ctx)
{
    const QString path = databasePath(ctx);
    QFile::remove(path);
    for (const char* s : app_db_files::kCompanionSuffixes) {
        QFile::remove(path + QLatin1String(s));
    }
    const QFileInfo info(path);
    const QString name = info.fileName();
    const QStringList patterns = {name + QLatin1String(kUnreadableBackupInfix) + QLatin1Char('*'),
        name + QLatin1String(kCorruptBackupInfix) + QLatin1Char('*'), name + QLatin1String(".superseded_*")};
    // Regular files only: a link of that name is removed, never followed.
    const QFileInfoList found = info.absoluteDir().entryInfoList(patterns, QDir::Files | QDir::System | QDir::Hidden);
    for (const auto& f : found) {
        if (f.isSymLink() || f.isFile()) {
            QFile::remove(f.absoluteFilePath());
        }
    }
    co_return;
}

QCoro::Task<bool> AppDb::tryRestoreQuarantinedDatabase(RuntimeContext& ctx)
{
    Q_UNUSED(ctx);
    co_return false;
}

QCoro::Task<bool> AppDb::hasQuarantinedBackups(RuntimeContext& ctx)
{
    const QFileInfo info(databasePath(ctx));
    const QDir dir = info.absoluteDir();
    const QStringList names
        = dir.entryList({info.fileName() + QLatin1String(kUnreadableBackupInfix) + QLatin1Char('*'),
                            info.fileName() + QLatin1String(kCorruptBackupInfix) + QLatin1Char('*')},
            QDir::Files);
    co_return !names.isEmpty();
}

} // namespace quorvell
