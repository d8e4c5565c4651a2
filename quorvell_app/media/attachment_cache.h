#pragma once

// Where decrypted attachments are cached, how a cache of an earlier layout
// is taken over, what the mobile-data download choice means, and the sweep
// of stale decrypted or edited temporary copies.

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <optional>

namespace quorvell {

class DiagLog;
class PathProvider;
class RuntimeContext;

inline constexpr char kCellularAutoDownloadPref[] = "auto_download_cellular_v1";
inline constexpr char kEditedTempFolderName[] = "quorvell_edited";
inline constexpr int64_t kDecryptedTempMaxAgeMs = 1'800'000;
inline constexpr int64_t kCellularUpTo15MbBytes = 15'728'640;

enum class CellularAutoDownload { everything, upTo15Mb, photosOnly, nothing };
QString toText(CellularAutoDownload value);
// The value of that exact name; anything else (and none) is everything.
CellularAutoDownload cellularAutoDownloadFromPref(const std::optional<QString>& name);
// Whether an incoming attachment is fetched at once on mobile data.
bool cellularAllowsDownload(CellularAutoDownload choice, int64_t declaredSizeBytes, const QString& mime);

// Connection kinds as the reachability service names them ("wifi",
// "ethernet", "mobile", "vpn", ...): true only when mobile data is the way
// out, none when the list says nothing either way.
std::optional<bool> isCellularOnly(const QStringList& kinds);

QString attachmentCacheParentDirectory(const PathProvider& paths);
QString attachmentCacheDirectory(const PathProvider& paths);
// This platform never had another cache layout.
std::optional<QString> legacyAttachmentCacheDirectory();

QString adoptLegacyAttachmentFile(DiagLog& log, const std::optional<QString>& legacyDir, const QString& wantedFile);
int moveLegacyAttachmentFiles(const QString& legacyDir, const QString& currentDir);
QCoro::Task<void> migrateLegacyIosAttachmentCache(RuntimeContext& ctx);

// Deletes plain files directly in editedDir last modified at or before
// nowMs minus 30 minutes (links and sub-folders are left alone); answers
// how many. The task sweeps the private "quorvell_edited" folder on a
// worker and logs what it deleted. Never throws.
int deleteStaleDecryptedCopies(const QString& editedDir, int64_t nowMs);
QCoro::Task<int> sweepDecryptedTempCopies(RuntimeContext& ctx);
// The private folder decrypted and edited copies are written to.
QString decryptedTempDirectory(const PathProvider& paths);

} // namespace quorvell
