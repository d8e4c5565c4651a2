#pragma once

#include <QString>
#include <QStringList>

#include <utility>
#include <vector>

namespace quorvell {

struct RestoredFiles {
    QStringList written; // normalised relative paths
    QStringList refused; // the paths as given, with the reason
};

// Writes the files of a backup (relative path -> standard base64) below
// rootDir, which must be one of the application's own folders. Each path is
// normalised first; a path that escapes the folder, is not valid base64, or
// would go through a symbolic link (a linked folder on the way or a link at
// the file itself) is refused and nothing is written for it. Each file is
// written to a temporary name and renamed into place, so a file is either
// the old or the new one, never half-written.
RestoredFiles writeRestoredFiles(const QString& rootDir, const std::vector<std::pair<QString, QString>>& filesB64);

} // namespace quorvell
