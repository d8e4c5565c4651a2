#pragma once

// Decrypts a chunked attachment while it downloads: a thread of its own
// follows the growing ciphertext file up to the byte counts the download
// announces and writes each complete chunk's plaintext as soon as it is on
// disk. The streamed attempt only saves time: any result but ok means the
// caller decrypts the finished file again as a whole. Every result other
// than ok leaves no output file behind.

#include <QFuture>
#include <QString>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

namespace quorvell {

class Scheduler;

struct StreamingDecryptResult {
    bool ok = false;
    // none when ok; "abort", "short_read", "trailing", "magic", "version",
    // "chunk_size", "size_mismatch", or the type name of the error that
    // stopped the work.
    std::optional<QString> reason;
    int64_t chunks = 0;
    int64_t bytes = 0;
};

class StreamingAttachmentDecrypt {
public:
    static constexpr int64_t kMaxReadBytes = 524'288;
    static constexpr int64_t kAbortWaitMs = 2'000;

    // None when the key is not 32 bytes of base64 or no ciphertext size was
    // declared (the caller then decrypts the whole file once it is there).
    static std::unique_ptr<StreamingAttachmentDecrypt> start(
        const QString& fileKeyB64, const QString& outputPath, const QString& inputPath, int64_t declaredSizeBytes);
    ~StreamingAttachmentDecrypt();
    StreamingAttachmentDecrypt(const StreamingAttachmentDecrypt&) = delete;
    StreamingAttachmentDecrypt& operator=(const StreamingAttachmentDecrypt&) = delete;

    // Ciphertext bytes now on disk; counts that do not grow are ignored.
    void notifyAvailable(int64_t bytes);
    // The download is complete at this length; answers the one result.
    QCoro::Task<StreamingDecryptResult> finish(int64_t finalLength);
    // Stops the work; answers once the result is in, at the latest after
    // two seconds of the scheduler's time (then the result says "abort").
    QCoro::Task<void> abort(Scheduler& scheduler);
    // The result once there is one (for a caller that aborted).
    std::optional<StreamingDecryptResult> result() const;

    struct Shared;

private:
    explicit StreamingAttachmentDecrypt(std::shared_ptr<Shared> shared);

    std::shared_ptr<Shared> _shared;
    QFuture<StreamingDecryptResult> _future;
    std::thread _thread;
    int64_t _available = 0;
    bool _finished = false;
};

} // namespace quorvell
