#pragma once

// Every temporary or derived media file (share copies, edited images,
// thumbnails, compressed videos, sticker work files) lives in one per-user
// folder under the application's cache directory, readable by this user
// only: never in the shared system temporary directory, where other local
// users could read a decrypted attachment or plant a file in its place.

#include <QString>

namespace quorvell {

class PathProvider;

// The private media work folder (created with mode 0700 when missing, and
// set back to 0700 when found wider). Empty when it cannot be made.
QString mediaWorkDirectory(const PathProvider& paths);
// A named folder inside it, created 0700 as well. Empty on failure.
QString mediaWorkSubdirectory(const PathProvider& paths, const QString& name);

} // namespace quorvell
