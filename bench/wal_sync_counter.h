#pragma once

// Counts the durable syncs SQLite asks of the disk: a VFS that wraps the
// process's default one and counts every xSync, by file (the write-ahead log,
// the database file, anything else). Installed once in a benchmark's main
// before any store opens; every connection opened after that with the
// default VFS goes through it. With the store's settings (WAL, synchronous
// FULL) each synced commit is one sync of the log, a checkpoint one of the log
// and one of the database file.

#include <sqlcipher/sqlite3.h>

#include <atomic>
#include <cstdint>
#include <cstring>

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
        static sqlite3_vfs vfs;
        std::memset(&vfs, 0, sizeof vfs);
        vfs.iVersion = 1;
        vfs.szOsFile = static_cast<int>(sizeof(CountedFile)) + base->szOsFile;
        vfs.mxPathname = base->mxPathname;
        vfs.zName = "quorvell-sync-count";
        vfs.xOpen = &xOpen;
        vfs.xDelete = [](sqlite3_vfs*, const char* p, int s) { return state().base->xDelete(state().base, p, s); };
        vfs.xAccess
            = [](sqlite3_vfs*, const char* p, int f, int* o) { return state().base->xAccess(state().base, p, f, o); };
        vfs.xFullPathname = [](sqlite3_vfs*, const char* p, int n, char* o) {
            return state().base->xFullPathname(state().base, p, n, o);
        };
        vfs.xDlOpen = [](sqlite3_vfs*, const char* p) { return state().base->xDlOpen(state().base, p); };
        vfs.xDlError = [](sqlite3_vfs*, int n, char* o) { state().base->xDlError(state().base, n, o); };
        vfs.xDlSym = [](sqlite3_vfs*, void* h, const char* s) { return state().base->xDlSym(state().base, h, s); };
        vfs.xDlClose = [](sqlite3_vfs*, void* h) { state().base->xDlClose(state().base, h); };
        vfs.xRandomness = [](sqlite3_vfs*, int n, char* o) { return state().base->xRandomness(state().base, n, o); };
        vfs.xSleep = [](sqlite3_vfs*, int us) { return state().base->xSleep(state().base, us); };
        vfs.xCurrentTime = [](sqlite3_vfs*, double* t) { return state().base->xCurrentTime(state().base, t); };
        vfs.xGetLastError
            = [](sqlite3_vfs*, int n, char* o) { return state().base->xGetLastError(state().base, n, o); };
        sqlite3_vfs_register(&vfs, 1);
    }

    static SyncCounts now() { return {state().wal.load(), state().db.load(), state().other.load()}; }

private:
    struct CountedFile {
        sqlite3_file base;
        sqlite3_file* real;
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

    static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<CountedFile*>(f)->real; }

    static int xOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags)
    {
        auto* counted = reinterpret_cast<CountedFile*>(file);
        counted->real = reinterpret_cast<sqlite3_file*>(counted + 1);
        counted->kind = (flags & SQLITE_OPEN_MAIN_DB) ? 1 : (flags & SQLITE_OPEN_WAL) ? 2 : 0;
        const int rc = state().base->xOpen(state().base, name, counted->real, flags, outFlags);
        counted->base.pMethods = counted->real->pMethods ? &methods() : nullptr;
        return rc;
    }

    static const sqlite3_io_methods& methods()
    {
        static const sqlite3_io_methods m = [] {
            sqlite3_io_methods io;
            std::memset(&io, 0, sizeof io);
            io.iVersion = 3;
            io.xClose = [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); };
            io.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
                return real(f)->pMethods->xRead(real(f), b, n, o);
            };
            io.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
                return real(f)->pMethods->xWrite(real(f), b, n, o);
            };
            io.xTruncate = [](sqlite3_file* f, sqlite3_int64 s) { return real(f)->pMethods->xTruncate(real(f), s); };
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
                return real(f)->pMethods->xSync(real(f), flags);
            };
            io.xFileSize = [](sqlite3_file* f, sqlite3_int64* s) { return real(f)->pMethods->xFileSize(real(f), s); };
            io.xLock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); };
            io.xUnlock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); };
            io.xCheckReservedLock
                = [](sqlite3_file* f, int* r) { return real(f)->pMethods->xCheckReservedLock(real(f), r); };
            io.xFileControl
                = [](sqlite3_file* f, int op, void* a) { return real(f)->pMethods->xFileControl(real(f), op, a); };
            io.xSectorSize = [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); };
            io.xDeviceCharacteristics
                = [](sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); };
            io.xShmMap = [](sqlite3_file* f, int pg, int sz, int ext, void volatile** p) {
                return real(f)->pMethods->xShmMap(real(f), pg, sz, ext, p);
            };
            io.xShmLock
                = [](sqlite3_file* f, int o, int n, int fl) { return real(f)->pMethods->xShmLock(real(f), o, n, fl); };
            io.xShmBarrier = [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); };
            io.xShmUnmap = [](sqlite3_file* f, int d) { return real(f)->pMethods->xShmUnmap(real(f), d); };
            io.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
                return real(f)->pMethods->xFetch(real(f), o, n, p);
            };
            io.xUnfetch
                = [](sqlite3_file* f, sqlite3_int64 o, void* p) { return real(f)->pMethods->xUnfetch(real(f), o, p); };
            return io;
        }();
        return m;
    }
};

} // namespace quorvell::bench
