#include "core/path_provider.h"

#include <QDir>
#include <QStandardPaths>

namespace quorvell {

namespace {
QString writable(QStandardPaths::StandardLocation loc)
{
    return QStandardPaths::writableLocation(loc);
}
} // namespace

QString StandardPathProvider::applicationSupportDirectory() const
{
    return writable(QStandardPaths::AppDataLocation);
}

QString StandardPathProvider::applicationDocumentsDirectory() const
{
    // The application's own documents live beside its support data, never
    // loose in the user's Documents folder.
    return writable(QStandardPaths::AppDataLocation) + QStringLiteral("/documents");
}

QString StandardPathProvider::applicationCacheDirectory() const
{
    return writable(QStandardPaths::CacheLocation);
}

QString StandardPathProvider::temporaryDirectory() const
{
    return QDir::tempPath();
}

} // namespace quorvell
