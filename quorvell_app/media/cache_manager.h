#pragma once

// Disk usage per kind of cached data, the user's "clear media cache" and
// "delete speech model" actions, a short-lived memory of files known to
// exist, and one running task per key for concurrent identical requests.

#include "core/async.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <unordered_map>

namespace quorvell {

class Clock;
class RuntimeContext;

struct CacheUsage {
    int64_t attachments = 0;
    int64_t protectedAttachments = 0;
    int64_t contactAvatars = 0;
    int64_t coverCache = 0;
    int64_t emojiAnimations = 0;
    int64_t voiceTranscripts = 0;
    int64_t speechModel = 0;
    int64_t recentAttachments = 0;
    int64_t stickers = 0;
    int64_t profileMedia = 0;

    int64_t clearableBytes() const
    {
        return attachments + contactAvatars + coverCache + emojiAnimations + voiceTranscripts - protectedAttachments;
    }
    int64_t totalBytes() const
    {
        return attachments + contactAvatars + coverCache + emojiAnimations + voiceTranscripts + speechModel
            + recentAttachments + stickers + profileMedia;
    }
    bool operator==(const CacheUsage&) const = default;
};

class CacheManager {
public:
    // clearImageCache empties the interface's decoded-image cache (none: nothing to empty).
    explicit CacheManager(RuntimeContext& ctx, std::function<void()> clearImageCache = nullptr);

    // Measured on a worker, one field after another; never fails.
    QCoro::Task<CacheUsage> computeUsage();
    // Contact avatars, voice transcripts, cover cache and emoji animations;
    // attachments, stickers, profile media and the speech model stay.
    QCoro::Task<void> clearMediaCache();
    QCoro::Task<void> deleteWhisperModel();

    static int64_t _dirSize(const std::optional<QString>& dir);
    static int64_t _matchingFilesSize(
        const std::optional<QString>& dir, const QString& prefix, const QString& suffix = QString());
    static int64_t _fileSize(const std::optional<QString>& file);
    static void _deleteDir(const std::optional<QString>& dir);
    static void _deleteMatchingFiles(
        const std::optional<QString>& dir, const QString& prefix, const QString& suffix = QString());

private:
    RuntimeContext& _ctx;
    std::function<void()> _clearImageCache;
};

// Remembers a positive answer for five seconds of the runtime's clock, at
// most 512 paths (the oldest remembered goes first). One per runtime:
// FileExistsCache::of(ctx).
class FileExistsCache {
public:
    static constexpr int64_t kTrustUs = 5'000'000;
    static constexpr size_t kMaxEntries = 512;

    static FileExistsCache& of(RuntimeContext& ctx);
    bool exists(const QString& path, const Clock& clock);
    size_t size() const { return _checkedAt.size(); }

private:
    std::list<QString> _order;
    std::unordered_map<QString, std::pair<int64_t, std::list<QString>::iterator>> _checkedAt;
};

// Joins concurrent requests for one key to one running task; the key is
// forgotten when that task ends (a newer task under the key stays).
template <class T> class InflightRequests {
public:
    SharedTask<T> run(const QString& key, const std::function<QCoro::Task<T>()>& start)
    {
        if (auto it = _running.find(key); it != _running.end()) {
            return it->second;
        }
        SharedTask<T> task(start());
        _running.emplace(key, task);
        auto state = task.state();
        task.onDone([this, key, state] {
            auto it = _running.find(key);
            if (it != _running.end() && it->second.state() == state) {
                _running.erase(it);
            }
        });
        return task;
    }
    size_t size() const { return _running.size(); }

private:
    std::unordered_map<QString, SharedTask<T>> _running;
};

} // namespace quorvell
