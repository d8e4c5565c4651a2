#pragma once

// A power cut for SQLite files: a VFS over the process's default one that
// keeps, for every file it opens by name, the content as of that file's last
// sync. Writes and truncations reach the real file at once (the running
// process sees them, as with the operating system's cache) but count as
// durable only when the file is synced. durableImages() is what a power cut
// at that moment would leave on the disk; writeImages() puts it back in place
// of the files. Registered as the default while an object lives.

#include "support/forwarding_vfs.h"

#include <sqlcipher/sqlite3.h>

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <variant>
#include <vector>

namespace quorvell::test {

class PowerCutVfs {
public:
    PowerCutVfs()
    {
        sqlite3_initialize();
        base() = sqlite3_vfs_find(nullptr);
        _vfs = forwardingVfs<&baseVfs>("quorvell-power-cut");
        _vfs.szOsFile = static_cast<int>(sizeof(File)) + base()->szOsFile;
        _vfs.pAppData = this;
        _vfs.xOpen = &xOpen;
        _vfs.xDelete = [](sqlite3_vfs* vfs, const char* path, int syncDir) {
            auto* self = static_cast<PowerCutVfs*>(vfs->pAppData);
            {
                std::lock_guard lock(self->_mutex);
                self->_files.erase(QString::fromUtf8(path));
            }
            return base()->xDelete(base(), path, syncDir);
        };
        sqlite3_vfs_register(&_vfs, 1);
    }
    ~PowerCutVfs() { sqlite3_vfs_unregister(&_vfs); }
    PowerCutVfs(const PowerCutVfs&) = delete;
    PowerCutVfs& operator=(const PowerCutVfs&) = delete;

    // Path -> content as of its last sync, for every file opened so far.
    std::map<QString, QByteArray> durableImages() const
    {
        std::lock_guard lock(_mutex);
        std::map<QString, QByteArray> out;
        for (const auto& [path, state] : _files) {
            out.emplace(path, state.durable);
        }
        return out;
    }

    // Replaces each file with its image (the files must be closed).
    static void writeImages(const std::map<QString, QByteArray>& images)
    {
        for (const auto& [path, bytes] : images) {
            QFile f(path);
            if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
                f.write(bytes);
            }
        }
    }

private:
    struct Truncate {
        qint64 size;
    };
    struct Write {
        qint64 offset;
        QByteArray bytes;
    };
    struct State {
        QByteArray durable;
        std::vector<std::variant<Write, Truncate>> pending;
    };
    struct File {
        ForwardingFile forwarding;
        PowerCutVfs* owner;
        QString path; // empty: not followed
    };

    static sqlite3_vfs*& base()
    {
        static sqlite3_vfs* vfs = nullptr;
        return vfs;
    }
    static sqlite3_vfs* baseVfs() { return base(); }
    static File* me(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
    static sqlite3_file* real(sqlite3_file* f) { return forwardedFile(f); }

    static int xOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags)
    {
        auto* self = static_cast<PowerCutVfs*>(vfs->pAppData);
        File* f = me(file);
        new (&f->path) QString();
        f->forwarding.real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + sizeof(File));
        f->owner = self;
        const bool followed = name && (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL));
        if (followed) {
            f->path = QString::fromUtf8(name);
            std::lock_guard lock(self->_mutex);
            if (self->_files.find(f->path) == self->_files.end()) {
                QFile existing(f->path);
                State state;
                if (existing.open(QIODevice::ReadOnly)) {
                    state.durable = existing.readAll();
                }
                self->_files.emplace(f->path, std::move(state));
            }
        }
        const int rc = base()->xOpen(base(), name, f->forwarding.real, flags, outFlags);
        f->forwarding.base.pMethods = f->forwarding.real->pMethods ? &methods() : nullptr;
        if (!f->forwarding.base.pMethods) {
            f->path.~QString();
        }
        return rc;
    }

    template <class Op> static void note(sqlite3_file* file, Op op)
    {
        File* f = me(file);
        if (f->path.isEmpty()) {
            return;
        }
        std::lock_guard lock(f->owner->_mutex);
        const auto it = f->owner->_files.find(f->path);
        if (it != f->owner->_files.end()) {
            it->second.pending.emplace_back(std::move(op));
        }
    }

    static void settle(sqlite3_file* file)
    {
        File* f = me(file);
        if (f->path.isEmpty()) {
            return;
        }
        std::lock_guard lock(f->owner->_mutex);
        const auto it = f->owner->_files.find(f->path);
        if (it == f->owner->_files.end()) {
            return;
        }
        State& s = it->second;
        for (auto& op : s.pending) {
            if (const auto* w = std::get_if<Write>(&op)) {
                const qint64 end = w->offset + w->bytes.size();
                if (s.durable.size() < end) {
                    s.durable.resize(end, '\0');
                }
                std::memcpy(s.durable.data() + w->offset, w->bytes.constData(), static_cast<size_t>(w->bytes.size()));
            } else {
                const qint64 size = std::get<Truncate>(op).size;
                if (s.durable.size() > size) {
                    s.durable.truncate(size);
                }
            }
        }
        s.pending.clear();
    }

    static const sqlite3_io_methods& methods()
    {
        static const sqlite3_io_methods m = [] {
            sqlite3_io_methods io = forwardingIoMethods(2);
            io.xClose = [](sqlite3_file* f) {
                const int rc = real(f)->pMethods->xClose(real(f));
                me(f)->path.~QString();
                return rc;
            };
            io.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
                note(f, Write{o, QByteArray(static_cast<const char*>(b), n)});
                return real(f)->pMethods->xWrite(real(f), b, n, o);
            };
            io.xTruncate = [](sqlite3_file* f, sqlite3_int64 s) {
                note(f, Truncate{s});
                return real(f)->pMethods->xTruncate(real(f), s);
            };
            io.xSync = [](sqlite3_file* f, int flags) {
                const int rc = real(f)->pMethods->xSync(real(f), flags);
                if (rc == SQLITE_OK) {
                    settle(f);
                }
                return rc;
            };
            return io;
        }();
        return m;
    }

    sqlite3_vfs _vfs{};
    mutable std::mutex _mutex;
    std::map<QString, State> _files;
};

} // namespace quorvell::test
