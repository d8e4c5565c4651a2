#include "media/cache_manager.h"

#include "core/clock.h"
#include "core/path_provider.h"
#include "core/runtime_context.h"
#include "core/worker_run.h"
#include "media/attachment_cache.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

namespace quorvell {

namespace {

std::optional<QString> rootOrNone(const QString& dir)
{
    if (dir.isEmpty()) {
        return std::nullopt;
    }
    return dir;
}

std::optional<QString> subOf(const std::optional<QString>& dir, const char* name)
{
    if (!dir) {
        return std::nullopt;
    }
    return *dir + QLatin1Char('/') + QLatin1String(name);
}

bool nameMatches(const QString& name, const QString& prefix, const QString& suffix)
{
    return name.startsWith(prefix) && (suffix.isEmpty() || name.endsWith(suffix));
}

struct CacheRoots {
    std::optional<QString> documents;
    std::optional<QString> support;
    std::optional<QString> temp;
    std::optional<QString> attachmentsParent;
};

CacheRoots cacheRootsOf(const PathProvider& paths)
{
    return {rootOrNone(paths.applicationDocumentsDirectory()), rootOrNone(paths.applicationSupportDirectory()),
        rootOrNone(paths.temporaryDirectory()), rootOrNone(attachmentCacheParentDirectory(paths))};
}

} // namespace

CacheManager::CacheManager(RuntimeContext& ctx, std::function<void()> clearImageCache)
    : _ctx(ctx)
    , _clearImageCache(std::move(clearImageCache))
{
}

int64_t CacheManager::_dirSize(const std::optional<QString>& dir)
{
    if (!dir || !QFileInfo(*dir).isDir()) {
        return 0;
    }
    int64_t total = 0;
    QDirIterator it(*dir, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        if (info.isFile() && !info.isSymLink()) {
            total += info.size();
        }
    }
    return total;
}

int64_t CacheManager::_matchingFilesSize(
    const std::optional<QString>& dir, const QString& prefix, const QString& suffix)
{
    if (!dir || !QFileInfo(*dir).isDir()) {
        return 0;
    }
    int64_t total = 0;
    for (const QFileInfo& info : QDir(*dir).entryInfoList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (!info.isSymLink() && nameMatches(info.fileName(), prefix, suffix)) {
            total += info.size();
        }
    }
    return total;
}

int64_t CacheManager::_fileSize(const std::optional<QString>& file)
{
    if (!file) {
        return 0;
    }
    const QFileInfo info(*file);
    return info.isFile() ? info.size() : 0;
}

void CacheManager::_deleteDir(const std::optional<QString>& dir)
{
    if (dir && QFileInfo(*dir).isDir()) {
        QDir(*dir).removeRecursively();
    }
}

void CacheManager::_deleteMatchingFiles(const std::optional<QString>& dir, const QString& prefix, const QString& suffix)
{
    if (!dir || !QFileInfo(*dir).isDir()) {
        return;
    }
    for (const QFileInfo& info : QDir(*dir).entryInfoList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (nameMatches(info.fileName(), prefix, suffix)) {
            QFile::remove(info.filePath());
        }
    }
}

QCoro::Task<CacheUsage> CacheManager::computeUsage()
{
    const CacheRoots roots = cacheRootsOf(_ctx.paths());
    std::function<CacheUsage()> job = [roots] {
        CacheUsage u;
        u.attachments = _dirSize(subOf(roots.attachmentsParent, "attachments"));
        // Clearing keeps every attachment.
        u.protectedAttachments = _dirSize(subOf(roots.attachmentsParent, "attachments"));
        u.contactAvatars = _dirSize(subOf(roots.documents, "contact_avatars"));
        u.coverCache = _matchingFilesSize(roots.documents, QStringLiteral("cover_cache_"));
        u.emojiAnimations = _matchingFilesSize(roots.temp, QStringLiteral("noto_emoji_"), QStringLiteral(".json"));
        u.voiceTranscripts = _dirSize(subOf(roots.support, "voice_transcripts"));
        u.speechModel = _dirSize(subOf(roots.support, "whisper"));
        u.recentAttachments = _dirSize(subOf(roots.support, "recent_attachments"));
        u.stickers = _dirSize(subOf(roots.documents, "stickers"));
        u.profileMedia = _dirSize(subOf(roots.documents, "profile_media"))
            + _dirSize(subOf(roots.documents, "profile_avatars")) + _fileSize(subOf(roots.documents, "my_avatar.png"));
        return u;
    };
    try {
        co_return co_await runOnWorker<CacheUsage>(std::move(job));
    } catch (...) {
        co_return CacheUsage{};
    }
}

QCoro::Task<void> CacheManager::clearMediaCache()
{
    const CacheRoots roots = cacheRootsOf(_ctx.paths());
    std::function<int()> job = [roots] {
        _deleteDir(subOf(roots.documents, "contact_avatars"));
        _deleteDir(subOf(roots.support, "voice_transcripts"));
        _deleteMatchingFiles(roots.documents, QStringLiteral("cover_cache_"));
        _deleteMatchingFiles(roots.temp, QStringLiteral("noto_emoji_"), QStringLiteral(".json"));
        return 0;
    };
    try {
        co_await runOnWorker<int>(std::move(job));
    } catch (...) {
        // Clearing is best effort: what could not be deleted stays.
    }
    if (_clearImageCache) {
        try {
            _clearImageCache();
        } catch (...) {
        }
    }
}

QCoro::Task<void> CacheManager::deleteWhisperModel()
{
    const auto whisper = subOf(rootOrNone(_ctx.paths().applicationSupportDirectory()), "whisper");
    std::function<int()> job = [whisper] {
        _deleteDir(whisper);
        return 0;
    };
    try {
        co_await runOnWorker<int>(std::move(job));
    } catch (...) {
    }
}

FileExistsCache& FileExistsCache::of(RuntimeContext& ctx)
{
    return ctx.slot<FileExistsCache>();
}

bool FileExistsCache::exists(const QString& path, const Clock& clock)
{
    if (path.isEmpty()) {
        return false;
    }
    const int64_t now = clock.nowUs();
    auto it = _checkedAt.find(path);
    if (it != _checkedAt.end() && now - it->second.first < kTrustUs) {
        return true;
    }
    if (!QFileInfo::exists(path)) {
        if (it != _checkedAt.end()) {
            _order.erase(it->second.second);
            _checkedAt.erase(it);
        }
        return false;
    }
    if (it != _checkedAt.end()) {
        it->second.first = now; // keeps its place in the order
        return true;
    }
    if (_checkedAt.size() >= kMaxEntries) {
        _checkedAt.erase(_order.front());
        _order.pop_front();
    }
    _order.push_back(path);
    _checkedAt.emplace(path, std::make_pair(now, std::prev(_order.end())));
    return true;
}

} // namespace quorvell
