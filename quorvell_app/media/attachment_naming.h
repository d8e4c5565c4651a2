#pragma once

// MIME types, extensions and safe names for attachment files, and the
// temporary copy made under a readable name when an attachment is shared or
// opened with another program.

#include <QString>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <optional>

namespace quorvell {

class PathProvider;

inline constexpr int kAttachmentNameMaxUnits = 180;
// Linux refuses a file name longer than 255 bytes.
inline constexpr int kAttachmentNameMaxBytes = 255;
inline constexpr int64_t kExportCopyMaxAgeMs = 600'000;
inline constexpr char kExportFolderName[] = "quorvell_share";

QString normalizeMime(const QString& mime);
bool _isMeaningfulMime(const QString& mime);

QString attachmentMimeFor(const std::optional<QString>& name, const std::optional<QString>& mime = std::nullopt);
std::optional<QString> attachmentMimeForOrNull(const std::optional<QString>& name);
QString attachmentExtensionFor(const std::optional<QString>& name, const std::optional<QString>& mime);

// A name that is safe as one path segment: no folders, no control or bidi
// control characters, none of the characters Windows refuses, at most 180
// UTF-16 units and 255 UTF-8 bytes, extension kept. Empty when nothing is left.
QString sanitizeAttachmentFileName(const QString& name);

// createdAtMs is read in the local time zone when the name is built from it.
QString attachmentExportFileName(
    int64_t createdAtMs, const std::optional<QString>& name, const QString& prefix, const std::optional<QString>& mime);

// The file to hand to another program: the cached file itself when its name
// is already the export name, else a fresh copy in its own sub-folder of the
// private export folder (copies older than ten minutes are pruned first).
// Copy failures are thrown (AttachmentFileError).
QCoro::Task<QString> prepareAttachmentFileForExport(const PathProvider& paths, int64_t createdAtMs,
    std::optional<QString> name, std::optional<QString> mime, QString cachedFile);

void _pruneExportCopies(const QString& folder, int64_t nowMs);

} // namespace quorvell
