#pragma once

// Counts the durable syncs SQLite asks of the disk: a VFS that wraps the
// process's default one and counts every xSync, by file (the write-ahead log,
// the database file, anything else). Installed once in a benchmark's main
// before any store opens; every connection opened after that with the
// default VFS goes through it. With the store's settings (WAL, synchronous
// FULL) each synced commit is one sync of the log, a checkpoint one of the log
// and one of the database file.

#include "support/forwarding_vfs.h"

#include <sqlcipher/sqlite3.h>

#include <atomic>
#include <cstdint>

namespace quorvell::bench {

struct SyncCounts {
    int64_t wal = 0;
    int64_t db = 0;
    int64_t other = 0;
    int64_t total() const { return wal + db + other; }
    // A checkpoint syncs the log and the database file once each, and the
    // first synced commit after it also syncs the restarted log's header:
    // every other sync of the log is a synced commit.
    int64_t syncedCommits() const { return wal - 2 * db; }
    SyncCounts operator-(const SyncCounts& o) const { return {wal - o.wal, db - o.db, other - o.other}; }
};

class WalSyncCounter {
public:
    // Wraps the default VFS (once per process).
    static void install()
    {
        if (state().base) {
            return;
        }
        sqlite3_initialize();
        sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
        state().base = base;
        static sqlite3_vfs vfs = test::forwardingVfs<&baseVfs>("quorvell-sync-count");
        vfs.szOsFile = static_cast<int>(sizeof(CountedFile)) + base->szOsFile;
        vfs.xOpen = &xOpen;
        sqlite3_vfs_register(&vfs, 1);
    }

    static SyncCounts now() { return {state().wal.load(), state().db.load(), state().other.load()}; }

private:
    struct CountedFile {
        test::ForwardingFile forwarding;
        int kind; // 0 other, 1 database, 2 log
    };

    struct State {
        sqlite3_vfs* base = nullptr;
        std::atomic<int64_t> wal{0};
        std::atomic<int64_t> db{0};
        std::atomic<int64_t> other{0};
    };

    static State& state()
    {
        static State s;
        return s;
    }

    static sqlite3_vfs* baseVfs() { return state().base; }

    static int xOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags)
    {
        auto* counted = reinterpret_cast<CountedFile*>(file);
        counted->forwarding.real = reinterpret_cast<sqlite3_file*>(counted + 1);
        counted->kind = (flags & SQLITE_OPEN_MAIN_DB) ? 1 : (flags & SQLITE_OPEN_WAL) ? 2 : 0;
        const int rc = state().base->xOpen(state().base, name, counted->forwarding.real, flags, outFlags);
        counted->forwarding.base.pMethods = counted->forwarding.real->pMethods ? &methods() : nullptr;
        return rc;
    }

    static const sqlite3_io_methods& methods()
    {
        static const sqlite3_io_methods m = [] {
            sqlite3_io_methods io = test::forwardingIoMethods(3);
            io.xSync = [](sqlite3_file* f, int flags) {
                switch (reinterpret_cast<CountedFile*>(f)->kind) {
                case 1:
                    ++state().db;
                    break;
                case 2:
                    ++state().wal;
                    break;
                default:
                    ++state().other;
                }
                return test::forwardedFile(f)->pMethods->xSync(test::forwardedFile(f), flags);
            };
            return io;
        }();
        return m;
    }
};

} // namespace quorvell::bench
