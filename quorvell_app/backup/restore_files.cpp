#include "backup/restore_files.h"

#include "backup/restore_payload_validation.h"
#include "core/base64.h"
#include "core/secret.h"
#include "crypto/primitives.h"

#include <QDir>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvell {

namespace {

class Fd {
public:
    explicit Fd(int fd = -1)
        : _fd(fd)
    {
    }
    ~Fd()
    {
        if (_fd >= 0) {
            ::close(_fd);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept
        : _fd(o._fd)
    {
        o._fd = -1;
    }
    Fd& operator=(Fd&& o) noexcept
    {
        std::swap(_fd, o._fd);
        return *this;
    }
    int get() const { return _fd; }
    bool ok() const { return _fd >= 0; }

private:
    int _fd;
};

bool writeAll(int fd, const QByteArray& bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += n;
    }
    return true;
}

// Empty when written, else why not.
QString writeOne(int rootFd, const QString& relative, const QByteArray& bytes)
{
    const QStringList parts = relative.split(QLatin1Char('/'));
    Fd dir(::dup(rootFd));
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        const QByteArray name = QFile::encodeName(parts[i]);
        if (::mkdirat(dir.get(), name.constData(), 0700) != 0 && errno != EEXIST) {
            return QStringLiteral("cannot create folder");
        }
        // O_NOFOLLOW: a symbolic link in place of the folder is refused.
        Fd next(::openat(dir.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.ok()) {
            return errno == ELOOP || errno == ENOTDIR ? QStringLiteral("symbolic link or not a folder on the way")
                                                      : QStringLiteral("cannot open folder");
        }
        dir = std::move(next);
    }
    const QByteArray name = QFile::encodeName(parts.back());
    struct stat st { };
    if (::fstatat(dir.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0
        && (S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode))) {
        return QStringLiteral("existing symbolic link or not a file");
    }
    const QByteArray tmp = QByteArray(".restore-") + crypto::randomBytes(8).toHex() + ".tmp";
    Fd out(::openat(dir.get(), tmp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.ok()) {
        return QStringLiteral("cannot create file");
    }
    const bool ok = writeAll(out.get(), bytes) && ::fsync(out.get()) == 0;
    out = Fd();
    if (!ok || ::renameat(dir.get(), tmp.constData(), dir.get(), name.constData()) != 0) {
        ::unlinkat(dir.get(), tmp.constData(), 0);
        return QStringLiteral("cannot write file");
    }
    return {};
}

} // namespace

RestoredFiles writeRestoredFiles(const QString& rootDir, const std::vector<std::pair<QString, QString>>& filesB64)
{
    crypto::ensureInitialized();
    RestoredFiles result;
    QDir().mkpath(rootDir);
    Fd root(::open(QFile::encodeName(rootDir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const auto& [path, data] : filesB64) {
        if (!root.ok()) {
            result.refused << path + QStringLiteral(": cannot open the restore folder");
            continue;
        }
        const auto relative = normalizeSafeBackupRelativePath(path);
        if (!relative) {
            result.refused << path + QStringLiteral(": outside the restore folder");
            continue;
        }
        auto bytes = b64Decode(data.trimmed(), B64::standard);
        if (!bytes) {
            result.refused << path + QStringLiteral(": not base64");
            continue;
        }
        const QString why = writeOne(root.get(), *relative, *bytes);
        secureWipe(*bytes);
        if (why.isEmpty()) {
            result.written << *relative;
        } else {
            result.refused << path + QStringLiteral(": ") + why;
        }
    }
    return result;
}

} // namespace quorvell
