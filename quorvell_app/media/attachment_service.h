#pragma once

// Seals attachments for the blob server and opens them again. Large work
// runs on a worker thread; when a worker cannot be used the same job runs on
// the calling thread, except that bad data is never tried twice. One service
// per controller, created with the controller's blob client.

#include "core/diag_log.h"
#include "media/attachment_format.h"
#include "transport/blob_client.h"

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <optional>

namespace quorvell {

class RuntimeContext;

struct AttachmentUploadBundle {
    QString fileKeyB64;
    QByteArray ciphertext; // single-blob form
};

struct AttachmentEncryptedFileBundle {
    QString fileKeyB64;
    QString file; // the caller owns and deletes it
    int64_t sizeBytes = 0;
    QString sha256B64;
};

// What a sender puts into the attachment event.
struct EncryptedAttachment {
    QString blobId;
    int64_t sizeBytes = 0; // as the blob server reported it
    int64_t expiresAtMs = 0;
    QString fileKeyB64;
    QString blobAccessTokenB64;
    QString mime;
};

class AttachmentService {
public:
    static constexpr int64_t kInlineJobMaxBytes = 262'143;
    static constexpr const char* kTempPrefix = "quorvell_att_";

    AttachmentService(RuntimeContext& ctx, BlobClient* blobClient);

    QCoro::Task<AttachmentUploadBundle> encryptForUpload(QByteArray plaintext);
    QCoro::Task<AttachmentEncryptedFileBundle> encryptFileForUpload(QString plaintextFile, QString tempDir);
    // declaredSizeBytes: the ciphertext size the attachment event declared;
    // required for the chunked form (see attachment_format.h).
    QCoro::Task<QByteArray> decryptDownloaded(
        QByteArray ciphertext, QString fileKeyB64, std::optional<int64_t> declaredSizeBytes);
    QCoro::Task<QString> decryptDownloadedFileToFile(
        QString ciphertextFile, QString fileKeyB64, QString destination, std::optional<int64_t> declaredSizeBytes);

    QCoro::Task<EncryptedAttachment> encryptAndUpload(QByteArray plaintext, QString mime, int64_t ttlSeconds,
        BlobClient::CancelToken cancelToken = nullptr, BlobClient::UploadProgress onUploadProgress = nullptr,
        bool resumable = false);
    QCoro::Task<EncryptedAttachment> encryptFileAndUpload(QString plaintextFile, BlobClient::CancelToken cancelToken,
        QString mime, BlobClient::UploadProgress onUploadProgress, bool resumable, QString tempDir, int64_t ttlSeconds);

    // The "upload_result" line; never throws.
    static DiagFields uploadResultFields(int64_t sizeBytes, int64_t encryptMs, const QString& mode, bool ok,
        int64_t uploadMs, const std::optional<QString>& why, std::exception_ptr error = nullptr);
    void logUploadResult(int64_t sizeBytes, int64_t encryptMs, const QString& mode, bool ok, int64_t uploadMs,
        const std::optional<QString>& why, std::exception_ptr error = nullptr);

    static QString sizeBucket(int64_t bytes);
    static QString pJoin(const QString& dir, const QString& name);
    static QString randTag();

    // Tests: make the next worker jobs fail to start, as a worker that
    // cannot be used would.
    void setWorkerUnavailableForTest(bool unavailable) { _workerUnavailable = unavailable; }

private:
    QCoro::Task<QByteArray> _offMainThread(int64_t jobBytes, std::function<QByteArray()> job);
    QCoro::Task<QByteArray> _runWorker(std::function<QByteArray()> job);
    [[noreturn]] void _logAndRethrow(const AttachmentDecryptFailure& failure);

    RuntimeContext& _ctx;
    BlobClient* _blob;
    bool _workerUnavailable = false;
};

} // namespace quorvell
