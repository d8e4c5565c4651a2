#pragma once

#include "core/clock.h"
#include "security/keyed_async_lock.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace quorvell {

// Runs uploads of the safe backup one at a time, in call order, and skips
// an upload whose text was already uploaded successfully since a given
// time. The controller owns one gate for its whole life; the last success
// is kept in memory only. Use on one thread.
class SafeBackupUploadGate {
public:
    explicit SafeBackupUploadGate(std::shared_ptr<Clock> clock = systemClock())
        : _clock(std::move(clock))
    {
    }

    // None when skipped. A failure of the upload reaches the caller after
    // the queue moved on, and never counts as the last success.
    template <class T>
    QCoro::Task<std::optional<T>> run(std::function<bool(const T&)> succeeded, QString backupText,
        std::function<QCoro::Task<T>()> upload, std::optional<int64_t> skipIfStartedSinceMs = std::nullopt)
    {
        std::function<QCoro::Task<std::optional<T>>()> step
            = [this, succeeded = std::move(succeeded), backupText = std::move(backupText), upload = std::move(upload),
                  skipIfStartedSinceMs]() -> QCoro::Task<std::optional<T>> {
            return _runOne<T>(succeeded, backupText, upload, skipIfStartedSinceMs);
        };
        co_return co_await _queue.run<std::optional<T>>(QStringLiteral("upload"), std::move(step));
    }

    // Standard base64 of SHA-256 over "quorvell-backup-upload-dedupe|" + text.
    static QString _digest(const QString& backupText);

private:
    template <class T>
    QCoro::Task<std::optional<T>> _runOne(std::function<bool(const T&)> succeeded, QString backupText,
        std::function<QCoro::Task<T>()> upload, std::optional<int64_t> skipIfStartedSinceMs)
    {
        const QString digest = _digest(backupText);
        if (skipIfStartedSinceMs && _last && _last->second >= *skipIfStartedSinceMs && _last->first == digest) {
            co_return std::nullopt;
        }
        const int64_t startedMs = _clock->nowMs();
        T result = co_await upload();
        if (succeeded(result)) {
            _last = std::make_pair(digest, startedMs);
        }
        co_return std::optional<T>(std::move(result));
    }

    std::shared_ptr<Clock> _clock;
    KeyedAsyncLock _queue;
    std::optional<std::pair<QString, int64_t>> _last;
};

} // namespace quorvell
