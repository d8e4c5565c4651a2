#pragma once

// The store's files on disk, private to the store: the companions SQLite
// keeps beside the database file and the set-aside copies of unreadable or
// damaged databases.

#include <QString>

#include <cstdint>
#include <functional>

namespace quorvell::app_db_files {

inline constexpr const char* kCompanionSuffixes[] = {"-wal", "-shm", "-journal"};

// Moves a file; answers whether it moved.
using RenameFile = std::function<bool(const QString& from, const QString& to)>;
bool renameWithQFile(const QString& from, const QString& to);

// The path plus infix plus the first time stamp from ms on that no earlier
// set-aside copy (or one of its companions) uses.
QString freeBackupBase(const QString& path, const char* infix, int64_t ms);

enum class SetAsideResult {
    movedAside, // the database file and its companions now sit under a backup name
    cleared, // there was no database file; stray companions were moved aside
    blocked, // the path could not be cleared; every file is back where it was
};

// Sets an unreadable database at path aside under ".unencrypted_backup_<ms>"
// together with its companions, so the kept copy keeps the transactions its
// write-ahead log (or rollback journal) still holds. A companion the copy
// needs is never deleted: when it can't be moved, everything moved so far is
// put back and the answer is blocked. Only the shared-memory index, which
// SQLite rebuilds, is deleted when it can't be moved.
SetAsideResult setUnreadableAside(const QString& path, int64_t nowMs, const RenameFile& rename);

} // namespace quorvell::app_db_files
