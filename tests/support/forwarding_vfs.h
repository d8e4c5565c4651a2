#pragma once

// The pass-through half of an SQLite VFS that wraps another: every call goes
// to the wrapped VFS or file unchanged, and a wrapper replaces only the calls
// it watches (its xOpen, a file's xWrite or xSync...). A wrapper's file starts
// with ForwardingFile; the wrapped VFS's file follows the wrapper's own.

#include <sqlcipher/sqlite3.h>

namespace quorvell::test {

struct ForwardingFile {
    sqlite3_file base;
    sqlite3_file* real;
};

inline sqlite3_file* forwardedFile(sqlite3_file* f)
{
    return reinterpret_cast<ForwardingFile*>(f)->real;
}

// A version-1 VFS named `name` whose calls other than xOpen go to Base().
// xOpen and szOsFile are the wrapper's to set.
template <sqlite3_vfs* (*Base)()> sqlite3_vfs forwardingVfs(const char* name)
{
    sqlite3_vfs vfs{};
    vfs.iVersion = 1;
    vfs.mxPathname = Base()->mxPathname;
    vfs.zName = name;
    vfs.xDelete = [](sqlite3_vfs*, const char* p, int s) { return Base()->xDelete(Base(), p, s); };
    vfs.xAccess = [](sqlite3_vfs*, const char* p, int f, int* o) { return Base()->xAccess(Base(), p, f, o); };
    vfs.xFullPathname
        = [](sqlite3_vfs*, const char* p, int n, char* o) { return Base()->xFullPathname(Base(), p, n, o); };
    vfs.xDlOpen = [](sqlite3_vfs*, const char* p) { return Base()->xDlOpen(Base(), p); };
    vfs.xDlError = [](sqlite3_vfs*, int n, char* o) { Base()->xDlError(Base(), n, o); };
    vfs.xDlSym = [](sqlite3_vfs*, void* h, const char* s) { return Base()->xDlSym(Base(), h, s); };
    vfs.xDlClose = [](sqlite3_vfs*, void* h) { Base()->xDlClose(Base(), h); };
    vfs.xRandomness = [](sqlite3_vfs*, int n, char* o) { return Base()->xRandomness(Base(), n, o); };
    vfs.xSleep = [](sqlite3_vfs*, int us) { return Base()->xSleep(Base(), us); };
    vfs.xCurrentTime = [](sqlite3_vfs*, double* t) { return Base()->xCurrentTime(Base(), t); };
    vfs.xGetLastError = [](sqlite3_vfs*, int n, char* o) { return Base()->xGetLastError(Base(), n, o); };
    return vfs;
}

// File methods of `version` (2 leaves out memory-mapped reads, 3 has them)
// that forward every call to the wrapped file.
inline sqlite3_io_methods forwardingIoMethods(int version)
{
    sqlite3_io_methods io{};
    io.iVersion = version;
    io.xClose = [](sqlite3_file* f) { return forwardedFile(f)->pMethods->xClose(forwardedFile(f)); };
    io.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
        return forwardedFile(f)->pMethods->xRead(forwardedFile(f), b, n, o);
    };
    io.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
        return forwardedFile(f)->pMethods->xWrite(forwardedFile(f), b, n, o);
    };
    io.xTruncate
        = [](sqlite3_file* f, sqlite3_int64 s) { return forwardedFile(f)->pMethods->xTruncate(forwardedFile(f), s); };
    io.xSync = [](sqlite3_file* f, int flags) { return forwardedFile(f)->pMethods->xSync(forwardedFile(f), flags); };
    io.xFileSize
        = [](sqlite3_file* f, sqlite3_int64* s) { return forwardedFile(f)->pMethods->xFileSize(forwardedFile(f), s); };
    io.xLock = [](sqlite3_file* f, int l) { return forwardedFile(f)->pMethods->xLock(forwardedFile(f), l); };
    io.xUnlock = [](sqlite3_file* f, int l) { return forwardedFile(f)->pMethods->xUnlock(forwardedFile(f), l); };
    io.xCheckReservedLock
        = [](sqlite3_file* f, int* r) { return forwardedFile(f)->pMethods->xCheckReservedLock(forwardedFile(f), r); };
    io.xFileControl = [](sqlite3_file* f, int op, void* a) {
        return forwardedFile(f)->pMethods->xFileControl(forwardedFile(f), op, a);
    };
    io.xSectorSize = [](sqlite3_file* f) { return forwardedFile(f)->pMethods->xSectorSize(forwardedFile(f)); };
    io.xDeviceCharacteristics
        = [](sqlite3_file* f) { return forwardedFile(f)->pMethods->xDeviceCharacteristics(forwardedFile(f)); };
    io.xShmMap = [](sqlite3_file* f, int pg, int sz, int ext, void volatile** p) {
        return forwardedFile(f)->pMethods->xShmMap(forwardedFile(f), pg, sz, ext, p);
    };
    io.xShmLock = [](sqlite3_file* f, int o, int n, int fl) {
        return forwardedFile(f)->pMethods->xShmLock(forwardedFile(f), o, n, fl);
    };
    io.xShmBarrier = [](sqlite3_file* f) { forwardedFile(f)->pMethods->xShmBarrier(forwardedFile(f)); };
    io.xShmUnmap = [](sqlite3_file* f, int d) { return forwardedFile(f)->pMethods->xShmUnmap(forwardedFile(f), d); };
    if (version >= 3) {
        io.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
            return forwardedFile(f)->pMethods->xFetch(forwardedFile(f), o, n, p);
        };
        io.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) {
            return forwardedFile(f)->pMethods->xUnfetch(forwardedFile(f), o, p);
        };
    }
    return io;
}

} // namespace quorvell::test
