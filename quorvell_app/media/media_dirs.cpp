#include "media/media_dirs.h"

#include "core/path_provider.h"

#include <QDir>
#include <QFile>

namespace quorvell {

namespace {

constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
    | QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser;

bool ensurePrivateDir(const QString& path)
{
    if (!QDir().mkpath(path)) {
        return false;
    }
    if (QFile::permissions(path) != kOwnerOnly) {
        return QFile::setPermissions(path, kOwnerOnly);
    }
    return true;
}

} // namespace

QString mediaWorkDirectory(const PathProvider& paths)
{
    const QString cache = paths.applicationCacheDirectory();
    if (cache.isEmpty()) {
        return {};
    }
    const QString root = cache + QStringLiteral("/media_work");
    return ensurePrivateDir(root) ? root : QString();
}

QString mediaWorkSubdirectory(const PathProvider& paths, const QString& name)
{
    const QString root = mediaWorkDirectory(paths);
    if (root.isEmpty()) {
        return {};
    }
    const QString sub = root + QLatin1Char('/') + name;
    return ensurePrivateDir(sub) ? sub : QString();
}

} // namespace quorvell
