#include "media/attachment_cache.h"

#include "core/diag_log.h"
#include "core/path_provider.h"
#include "core/runtime_context.h"
#include "core/worker_run.h"
#include "media/media_dirs.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <array>

namespace quorvell {

namespace {

constexpr std::array<const char*, 4> kCellularNames{"everything", "upTo15Mb", "photosOnly", "nothing"};

} // namespace

QString toText(CellularAutoDownload value)
{
    return QStringLiteral("CellularAutoDownload.") + QLatin1String(kCellularNames[static_cast<size_t>(value)]);
}

CellularAutoDownload cellularAutoDownloadFromPref(const std::optional<QString>& name)
{
    if (name) {
        for (size_t i = 0; i < kCellularNames.size(); ++i) {
            if (*name == QLatin1String(kCellularNames[i])) {
                return static_cast<CellularAutoDownload>(i);
            }
        }
    }
    return CellularAutoDownload::everything;
}

bool cellularAllowsDownload(CellularAutoDownload choice, int64_t declaredSizeBytes, const QString& mime)
{
    switch (choice) {
    case CellularAutoDownload::everything:
        return true;
    case CellularAutoDownload::upTo15Mb:
        return declaredSizeBytes >= 1 && declaredSizeBytes <= kCellularUpTo15MbBytes;
    case CellularAutoDownload::photosOnly:
        return mime.startsWith(QStringLiteral("image/"));
    case CellularAutoDownload::nothing:
        return false;
    }
    return true;
}

std::optional<bool> isCellularOnly(const QStringList& kinds)
{
    if (kinds.isEmpty()) {
        return std::nullopt;
    }
    if (kinds.contains(QStringLiteral("wifi")) || kinds.contains(QStringLiteral("ethernet"))) {
        return false;
    }
    if (kinds.contains(QStringLiteral("mobile"))) {
        return true;
    }
    return std::nullopt;
}

QString attachmentCacheParentDirectory(const PathProvider& paths)
{
    return paths.applicationDocumentsDirectory();
}

QString attachmentCacheDirectory(const PathProvider& paths)
{
    return attachmentCacheParentDirectory(paths) + QStringLiteral("/attachments");
}

std::optional<QString> legacyAttachmentCacheDirectory()
{
    return std::nullopt;
}

QString adoptLegacyAttachmentFile(DiagLog& log, const std::optional<QString>& legacyDir, const QString& wantedFile)
{
    if (!legacyDir || QFileInfo::exists(wantedFile)) {
        return wantedFile;
    }
    const QString legacyFile = QDir(*legacyDir).filePath(QFileInfo(wantedFile).fileName());
    if (!QFileInfo(legacyFile).isFile()) {
        return wantedFile;
    }
    if (!QDir().mkpath(QFileInfo(wantedFile).absolutePath()) || !QFile::rename(legacyFile, wantedFile)) {
        log.event(QStringLiteral("media"), QStringLiteral("attachment_cache_adopt_failed"),
            {{QStringLiteral("err"), QStringLiteral("FileSystemException")}});
    }
    return wantedFile;
}

int moveLegacyAttachmentFiles(const QString& legacyDir, const QString& currentDir)
{
    QDir legacy(legacyDir);
    if (!legacy.exists()) {
        return 0;
    }
    QDir().mkpath(currentDir);
    const QString conflicts = QFileInfo(currentDir).absolutePath() + QStringLiteral("/attachments_move_conflicts");
    int moved = 0;
    for (const QFileInfo& entry : legacy.entryInfoList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (entry.isSymLink() || !entry.isFile()) {
            continue;
        }
        const QString target = QDir(currentDir).filePath(entry.fileName());
        const QFileInfo targetInfo(target);
        if (!targetInfo.exists()) {
            if (QFile::rename(entry.filePath(), target)) {
                ++moved;
            }
        } else if (targetInfo.size() == entry.size()) {
            QFile::remove(entry.filePath());
        } else if (QDir().mkpath(conflicts)) {
            QFile::rename(entry.filePath(), QDir(conflicts).filePath(entry.fileName()));
        }
    }
    if (legacy.isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
        legacy.removeRecursively();
    }
    return moved;
}

QCoro::Task<void> migrateLegacyIosAttachmentCache(RuntimeContext& ctx)
{
    const auto legacy = legacyAttachmentCacheDirectory();
    if (!legacy || !QFileInfo::exists(*legacy)) {
        co_return;
    }
    const QString current = attachmentCacheDirectory(ctx.paths());
    const QString legacyDir = *legacy;
    std::function<int()> job = [legacyDir, current] { return moveLegacyAttachmentFiles(legacyDir, current); };
    try {
        const int files = co_await runOnWorker<int>(std::move(job));
        ctx.diag().event(QStringLiteral("media"), QStringLiteral("attachment_cache_moved"),
            {{QStringLiteral("files"), files}, {QStringLiteral("legacy_left"), QFileInfo::exists(legacyDir)}});
    } catch (...) {
        ctx.diag().event(QStringLiteral("media"), QStringLiteral("attachment_cache_move_failed"),
            {{QStringLiteral("err"), QStringLiteral("FileSystemException")}});
    }
}

QString decryptedTempDirectory(const PathProvider& paths)
{
    return mediaWorkSubdirectory(paths, QString::fromLatin1(kEditedTempFolderName));
}

int deleteStaleDecryptedCopies(const QString& editedDir, int64_t nowMs)
{
    QDir dir(editedDir);
    if (editedDir.isEmpty() || !dir.exists()) {
        return 0;
    }
    const int64_t cutoff = nowMs - kDecryptedTempMaxAgeMs;
    int deleted = 0;
    for (const QFileInfo& entry : dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (entry.isSymLink() || !entry.isFile() || entry.lastModified().toMSecsSinceEpoch() > cutoff) {
            continue;
        }
        if (QFile::remove(entry.filePath())) {
            ++deleted;
        }
    }
    return deleted;
}

QCoro::Task<int> sweepDecryptedTempCopies(RuntimeContext& ctx)
{
    const QString edited = decryptedTempDirectory(ctx.paths());
    // File times are wall-clock times, so the cutoff is too.
    const int64_t now = QDateTime::currentMSecsSinceEpoch();
    std::function<int()> job = [edited, now] { return deleteStaleDecryptedCopies(edited, now); };
    int deleted = 0;
    try {
        deleted = co_await runOnWorker<int>(std::move(job));
    } catch (...) {
        co_return 0;
    }
    if (deleted > 0) {
        ctx.diag().event(
            QStringLiteral("storage"), QStringLiteral("decrypted_temp_swept"), {{QStringLiteral("files"), deleted}});
    }
    co_return deleted;
}

} // namespace quorvell
