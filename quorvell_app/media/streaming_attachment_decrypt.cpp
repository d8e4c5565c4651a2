#include "media/streaming_attachment_decrypt.h"

#include "core/async.h"
#include "media/attachment_format.h"

#include <QFile>
#include <QPromise>

#include <qcoro/qcorofuture.h>

#include <condition_variable>
#include <mutex>

namespace quorvell {

struct StreamingAttachmentDecrypt::Shared {
    QString inputPath;
    QString outputPath;
    QByteArray key;
    int64_t declaredSize = 0;

    std::mutex mutex;
    std::condition_variable wake;
    int64_t available = 0;
    std::optional<int64_t> finalLength;
    bool abort = false;
    uint64_t commands = 0; // rises with every command

    QPromise<StreamingDecryptResult> promise;
    std::once_flag replied;
    std::optional<StreamingDecryptResult> stored;
};

namespace {

using StreamShared = StreamingAttachmentDecrypt::Shared;

void replyOnce(StreamShared& s, StreamingDecryptResult result)
{
    std::call_once(s.replied, [&] {
        {
            std::lock_guard lock(s.mutex);
            s.stored = result;
        }
        s.promise.start();
        s.promise.addResult(result);
        s.promise.finish();
    });
}

// The worker: one read loop over the growing file, woken by each command.
void streamWorkerMain(std::shared_ptr<StreamShared> s)
{
    AttachmentV1StreamDecryptor decryptor(s->key);
    std::optional<QFile> in;
    std::optional<QFile> out;
    int64_t readOffset = 0;
    uint64_t seenCommands = 0;
    bool again = true;

    auto closeAndDelete = [&] {
        in.reset();
        out.reset();
        QFile::remove(s->outputPath);
    };
    auto fail = [&](const QString& reason) {
        closeAndDelete();
        replyOnce(*s, {false, reason, decryptor.chunks(), decryptor.bytesOut()});
    };

    try {
        while (true) {
            int64_t target = 0;
            std::optional<int64_t> finalLength;
            {
                std::unique_lock lock(s->mutex);
                // A pass that read something goes on at once; otherwise the
                // next command (a larger count, the end, a stop) wakes it.
                s->wake.wait(lock, [&] { return again || s->abort || s->commands != seenCommands; });
                seenCommands = s->commands;
                again = false;
                if (s->abort) {
                    lock.unlock();
                    fail(QStringLiteral("abort"));
                    return;
                }
                finalLength = s->finalLength;
                target = finalLength.value_or(s->available);
            }
            if (readOffset < target) {
                if (!in) {
                    in.emplace(s->inputPath);
                    out.emplace(s->outputPath);
                    if (!in->open(QIODevice::ReadOnly) || !out->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
                        throw AttachmentFileError("cannot open the stream's files");
                    }
                }
                if (!in->seek(readOffset)) {
                    throw AttachmentFileError("seek failed");
                }
                const QByteArray bytes
                    = in->read(std::min(target - readOffset, StreamingAttachmentDecrypt::kMaxReadBytes));
                if (bytes.isEmpty()) {
                    if (!finalLength) {
                        continue;
                    }
                    fail(QStringLiteral("short_read"));
                    return;
                }
                readOffset += bytes.size();
                decryptor.add(bytes, [&](const QByteArray& plain) {
                    if (out->write(plain) != plain.size()) {
                        throw AttachmentFileError("write failed");
                    }
                });
                again = true;
                continue;
            }
            if (finalLength) {
                if (!decryptor.cleanEnd()) {
                    fail(QStringLiteral("trailing"));
                    return;
                }
                // Without an end marker a file cut at a record boundary
                // looks whole: only the declared size tells.
                if (*finalLength != s->declaredSize) {
                    fail(QStringLiteral("size_mismatch"));
                    return;
                }
                if (!out) {
                    out.emplace(s->outputPath);
                    if (!out->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
                        throw AttachmentFileError("cannot open the output");
                    }
                }
                if (!out->flush()) {
                    throw AttachmentFileError("flush failed");
                }
                in.reset();
                out.reset();
                replyOnce(*s, {true, std::nullopt, decryptor.chunks(), decryptor.bytesOut()});
                return;
            }
        }
    } catch (const AttachmentNotStreamable& e) {
        fail(e.reason);
    } catch (const std::exception& e) {
        fail(attachmentErrorTypeName(e));
    } catch (...) {
        fail(QStringLiteral("Exception"));
    }
}

} // namespace

StreamingAttachmentDecrypt::StreamingAttachmentDecrypt(std::shared_ptr<Shared> shared)
    : _shared(std::move(shared))
    , _future(_shared->promise.future())
{
    _thread = std::thread(streamWorkerMain, _shared);
}

std::unique_ptr<StreamingAttachmentDecrypt> StreamingAttachmentDecrypt::start(
    const QString& fileKeyB64, const QString& outputPath, const QString& inputPath, int64_t declaredSizeBytes)
{
    QByteArray key;
    try {
        key = decodeFileKey(fileKeyB64);
    } catch (const AttachmentStateError&) {
        return nullptr;
    }
    if (declaredSizeBytes <= 0) {
        return nullptr;
    }
    auto shared = std::make_shared<Shared>();
    shared->inputPath = inputPath;
    shared->outputPath = outputPath;
    shared->key = key;
    shared->declaredSize = declaredSizeBytes;
    return std::unique_ptr<StreamingAttachmentDecrypt>(new StreamingAttachmentDecrypt(std::move(shared)));
}

StreamingAttachmentDecrypt::~StreamingAttachmentDecrypt()
{
    {
        std::lock_guard lock(_shared->mutex);
        _shared->abort = true;
        ++_shared->commands;
    }
    _shared->wake.notify_all();
    if (_thread.joinable()) {
        _thread.join();
    }
}

void StreamingAttachmentDecrypt::notifyAvailable(int64_t bytes)
{
    if (_finished || bytes <= _available) {
        return;
    }
    _available = bytes;
    {
        std::lock_guard lock(_shared->mutex);
        _shared->available = bytes;
        ++_shared->commands;
    }
    _shared->wake.notify_all();
}

std::optional<StreamingDecryptResult> StreamingAttachmentDecrypt::result() const
{
    std::lock_guard lock(_shared->mutex);
    return _shared->stored;
}

QCoro::Task<StreamingDecryptResult> StreamingAttachmentDecrypt::finish(int64_t finalLength)
{
    if (!_finished) {
        _finished = true;
        {
            std::lock_guard lock(_shared->mutex);
            _shared->finalLength = finalLength;
            ++_shared->commands;
        }
        _shared->wake.notify_all();
    }
    // The future lives in the shared state, which outlives this handle.
    QFuture<StreamingDecryptResult> future = _future;
    co_return co_await future;
}

QCoro::Task<void> StreamingAttachmentDecrypt::abort(Scheduler& scheduler)
{
    if (auto done = result()) {
        co_return;
    }
    _finished = true;
    {
        std::lock_guard lock(_shared->mutex);
        _shared->abort = true;
        ++_shared->commands;
    }
    _shared->wake.notify_all();
    QFuture<StreamingDecryptResult> future = _future;
    auto wait = [](QFuture<StreamingDecryptResult> f) -> QCoro::Task<StreamingDecryptResult> { co_return co_await f; };
    auto got = co_await awaitWithTimeout(scheduler, wait(future), kAbortWaitMs);
    if (!got) {
        replyOnce(*_shared, {false, QStringLiteral("abort"), 0, 0});
    }
}

} // namespace quorvell
