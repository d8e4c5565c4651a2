#include "media/attachment_service.h"

#include "core/base64.h"
#include "core/runtime_context.h"
#include "core/worker_run.h"
#include "crypto/primitives.h"
#include "security/auth_signer.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <memory>
#include <random>

namespace quorvell {

namespace af = attachment_format;

namespace {

const QString kAreaAttachments = QStringLiteral("attachments");

// A job that could not be handed to a worker (tests stand in for a pool that
// refuses work with it).
class WorkerUnavailable : public std::runtime_error {
public:
    WorkerUnavailable()
        : std::runtime_error("worker unavailable")
    {
    }
};

} // namespace

AttachmentService::AttachmentService(RuntimeContext& ctx, BlobClient* blobClient)
    : _ctx(ctx)
    , _blob(blobClient)
{
}

QString AttachmentService::pJoin(const QString& dir, const QString& name)
{
    return dir.endsWith(QLatin1Char('/')) ? dir + name : dir + QLatin1Char('/') + name;
}

QString AttachmentService::randTag()
{
    // Only makes temporary names unique; not a secret.
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device seed;
    std::minstd_rand gen(seed());
    QString tag;
    for (int i = 0; i < 8; ++i) {
        tag += QLatin1Char(kAlphabet[gen() % 36]);
    }
    return tag;
}

QCoro::Task<QByteArray> AttachmentService::_runWorker(std::function<QByteArray()> job)
{
    if (_workerUnavailable) {
        throw WorkerUnavailable();
    }
    co_return co_await runOnWorker<QByteArray>(std::move(job));
}

QCoro::Task<QByteArray> AttachmentService::_offMainThread(int64_t jobBytes, std::function<QByteArray()> job)
{
    if (jobBytes <= kInlineJobMaxBytes) {
        co_return job();
    }
    std::exception_ptr failure;
    try {
        co_return co_await _runWorker(job);
    } catch (...) {
        failure = std::current_exception();
    }
    if (isDataDecryptFailure(failure)) {
        std::rethrow_exception(failure);
    }
    _ctx.diag().event(kAreaAttachments, QStringLiteral("crypto_isolate_fallback"),
        {{QStringLiteral("bytes"), QVariant::fromValue<qint64>(jobBytes)},
            {QStringLiteral("reason"), attachmentErrorTypeName(failure)}});
    co_return job();
}

QCoro::Task<AttachmentUploadBundle> AttachmentService::encryptForUpload(QByteArray plaintext)
{
    const QByteArray key = crypto::randomBytes(af::kFileKeyBytes);
    std::function<QByteArray()> job = [plaintext, key] { return encryptV0Pure(plaintext, key); };
    QByteArray ciphertext = co_await _offMainThread(plaintext.size(), std::move(job));
    co_return AttachmentUploadBundle{QString::fromLatin1(b64Encode(key)), std::move(ciphertext)};
}

QCoro::Task<AttachmentEncryptedFileBundle> AttachmentService::encryptFileForUpload(
    QString plaintextFile, QString tempDir)
{
    const int64_t n = QFileInfo(plaintextFile).size();
    const QByteArray key = crypto::randomBytes(af::kFileKeyBytes);
    const QString output = pJoin(tempDir,
        QString::fromLatin1(kTempPrefix) + QString::number(QDateTime::currentMSecsSinceEpoch()) + QLatin1Char('_')
            + randTag() + QStringLiteral(".bin"));
    const QByteArray prefix = crypto::randomBytes(af::kNoncePrefixBytes);
    std::function<QByteArray()> job
        = [plaintextFile, output, key, prefix] { return encryptFileV1Pure(plaintextFile, output, key, prefix); };
    QByteArray digest;
    std::exception_ptr failure;
    try {
        digest = co_await _runWorker(job);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        _ctx.diag().event(kAreaAttachments, QStringLiteral("crypto_isolate_fallback"),
            {{QStringLiteral("bytes"), QVariant::fromValue<qint64>(n)},
                {QStringLiteral("reason"), attachmentErrorTypeName(failure)}, {QStringLiteral("file"), true}});
        QFile::remove(output);
        digest = job();
    }
    co_return AttachmentEncryptedFileBundle{
        QString::fromLatin1(b64Encode(key)), output, QFileInfo(output).size(), QString::fromLatin1(b64Encode(digest))};
}

QCoro::Task<QByteArray> AttachmentService::decryptDownloaded(
    QByteArray ciphertext, QString fileKeyB64, std::optional<int64_t> declaredSizeBytes)
{
    const QByteArray key = decodeFileKey(fileKeyB64);
    std::function<QByteArray()> job
        = [ciphertext, key, declaredSizeBytes] { return decryptDownloadedPure(ciphertext, key, declaredSizeBytes); };
    co_return co_await _offMainThread(ciphertext.size(), std::move(job));
}

void AttachmentService::_logAndRethrow(const AttachmentDecryptFailure& failure)
{
    _ctx.diag().event(QStringLiteral("attachment"), QStringLiteral("decrypt_failed"),
        {{QStringLiteral("reason"), attachmentErrorTypeName(failure.error)},
            {QStringLiteral("chunks_ok"), QVariant::fromValue<qint64>(failure.chunksOk)},
            {QStringLiteral("bytes_written"), QVariant::fromValue<qint64>(failure.bytesWritten)}});
    std::rethrow_exception(failure.error);
}

QCoro::Task<QString> AttachmentService::decryptDownloadedFileToFile(
    QString ciphertextFile, QString fileKeyB64, QString destination, std::optional<int64_t> declaredSizeBytes)
{
    const QByteArray key = decodeFileKey(fileKeyB64);
    QByteArray header;
    int64_t fileSize = 0;
    {
        QFile in(ciphertextFile);
        if (!in.open(QIODevice::ReadOnly)) {
            throw AttachmentFileError("cannot open for reading: " + in.errorString().toStdString());
        }
        header = in.read(af::kHeaderBytes);
        fileSize = in.size();
    }
    if (header.size() == af::kHeaderBytes && hasV1Magic(header)) {
        const auto version = static_cast<uint8_t>(header[5]);
        if (version != 1) {
            throw AttachmentStateError(std::string(af::kUnsupportedVersion) + std::to_string(version));
        }
        const auto chunk = v1ChunkSizeOf(header);
        if (!chunk || *chunk > af::kMaxChunkBytes) {
            throw AttachmentStateError(af::kBadChunkSize);
        }
        if (!declaredSizeBytes || *declaredSizeBytes <= 0) {
            throw AttachmentStateError(af::kSizeNotDeclared);
        }
        if (fileSize != *declaredSizeBytes) {
            throw AttachmentStateError(fileSize < *declaredSizeBytes ? af::kTruncated : af::kSizeMismatch);
        }
        const QByteArray prefix = header.mid(10, af::kNoncePrefixBytes);
        QDir().mkpath(QFileInfo(destination).absolutePath());
        const uint32_t chunkBytes = *chunk;
        // The job reports a failure after opening as a value, so a worker
        // that fails for that reason is never retried.
        auto failure = std::make_shared<std::optional<AttachmentDecryptFailure>>();
        std::function<QByteArray()> job = [ciphertextFile, destination, key, prefix, chunkBytes, failure] {
            try {
                decryptFileV1Pure(ciphertextFile, destination, key, prefix, chunkBytes);
            } catch (const AttachmentDecryptFailure& f) {
                *failure = f;
            }
            return QByteArray();
        };
        bool workerFailed = false;
        try {
            co_await _runWorker(job);
        } catch (...) {
            workerFailed = true;
        }
        if (!workerFailed && *failure) {
            _logAndRethrow(**failure);
        }
        if (workerFailed) {
            failure->reset();
            job();
            if (*failure) {
                _logAndRethrow(**failure);
            }
        }
        co_return destination;
    }
    QFile in(ciphertextFile);
    if (!in.open(QIODevice::ReadOnly)) {
        throw AttachmentFileError("cannot open for reading: " + in.errorString().toStdString());
    }
    const QByteArray whole = in.readAll();
    in.close();
    const QByteArray plain = co_await decryptDownloaded(whole, fileKeyB64, declaredSizeBytes);
    QDir().mkpath(QFileInfo(destination).absolutePath());
    QFile out(destination);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(plain) != plain.size() || !out.flush()) {
        throw AttachmentFileError("cannot write: " + out.errorString().toStdString());
    }
    co_return destination;
}

QString AttachmentService::sizeBucket(int64_t bytes)
{
    if (bytes < 1'048'576) {
        return QStringLiteral("<1M");
    }
    if (bytes < 8'388'608) {
        return QStringLiteral("1-8M");
    }
    if (bytes < 25'165'824) {
        return QStringLiteral("8-24M");
    }
    if (bytes < 104'857'600) {
        return QStringLiteral("24-100M");
    }
    return QStringLiteral(">100M");
}

DiagFields AttachmentService::uploadResultFields(int64_t sizeBytes, int64_t encryptMs, const QString& mode, bool ok,
    int64_t uploadMs, const std::optional<QString>& why, std::exception_ptr error)
{
    DiagFields fields{{QStringLiteral("mode"), mode}};
    if (why) {
        fields.emplace_back(QStringLiteral("why"), *why);
    }
    fields.emplace_back(QStringLiteral("ok"), ok);
    fields.emplace_back(QStringLiteral("size"), sizeBucket(sizeBytes));
    fields.emplace_back(QStringLiteral("encrypt_ms"), QVariant::fromValue<qint64>(encryptMs));
    fields.emplace_back(QStringLiteral("upload_ms"), QVariant::fromValue<qint64>(uploadMs));
    if (error) {
        fields.emplace_back(QStringLiteral("err"), attachmentErrorTypeName(error));
    }
    return fields;
}

void AttachmentService::logUploadResult(int64_t sizeBytes, int64_t encryptMs, const QString& mode, bool ok,
    int64_t uploadMs, const std::optional<QString>& why, std::exception_ptr error)
{
    try {
        _ctx.diag().event(kAreaAttachments, QStringLiteral("upload_result"),
            uploadResultFields(sizeBytes, encryptMs, mode, ok, uploadMs, why, error));
    } catch (...) {
        // Logging never changes the outcome of an upload.
    }
}

QCoro::Task<EncryptedAttachment> AttachmentService::encryptAndUpload(QByteArray plaintext, QString mime,
    int64_t ttlSeconds, BlobClient::CancelToken cancelToken, BlobClient::UploadProgress onUploadProgress,
    bool resumable)
{
    QElapsedTimer stopwatch;
    stopwatch.start();
    const AttachmentUploadBundle bundle = co_await encryptForUpload(plaintext);
    const int64_t encryptMs = stopwatch.elapsed();
    const QString token = QString::fromLatin1(b64Encode(crypto::randomBytes(32)));
    QElapsedTimer uploadWatch;
    uploadWatch.start();
    std::optional<QString> why;
    if (!resumable) {
        why = QStringLiteral("flag_off");
    }
    const QByteArray ciphertext = bundle.ciphertext;
    std::optional<BlobUploadResult> result;
    bool viaSession = false;
    std::exception_ptr failure;
    try {
        if (resumable) {
            BlobClient::ReadChunk read = [ciphertext](int64_t offset, int64_t length) -> QCoro::Task<QByteArray> {
                co_return ciphertext.mid(offset, length);
            };
            try {
                result = co_await _blob->uploadCiphertextResumable(token, AuthSigner::sha256B64(ciphertext),
                    cancelToken, ciphertext.size(), onUploadProgress, std::move(read), ttlSeconds);
                viaSession = true;
            } catch (const BlobResumableUnsupported&) {
                why = QStringLiteral("relay_unsupported");
            }
        }
        if (!result) {
            result = co_await _blob->uploadCiphertext(ciphertext, token, ttlSeconds);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const QString mode = resumable && !why ? QStringLiteral("session") : QStringLiteral("plain_mem");
        logUploadResult(ciphertext.size(), encryptMs, mode, false, uploadWatch.elapsed(), why, failure);
        std::rethrow_exception(failure);
    }
    logUploadResult(ciphertext.size(), encryptMs, viaSession ? QStringLiteral("session") : QStringLiteral("plain_mem"),
        true, uploadWatch.elapsed(), viaSession ? std::nullopt : why);
    co_return EncryptedAttachment{
        result->blobId, result->sizeBytes, result->expiresAtMs, bundle.fileKeyB64, token, mime};
}

QCoro::Task<EncryptedAttachment> AttachmentService::encryptFileAndUpload(QString plaintextFile,
    BlobClient::CancelToken cancelToken, QString mime, BlobClient::UploadProgress onUploadProgress, bool resumable,
    QString tempDir, int64_t ttlSeconds)
{
    QElapsedTimer stopwatch;
    stopwatch.start();
    const AttachmentEncryptedFileBundle bundle = co_await encryptFileForUpload(plaintextFile, tempDir);
    const int64_t encryptMs = stopwatch.elapsed();
    const QString token = QString::fromLatin1(b64Encode(crypto::randomBytes(32)));
    QElapsedTimer uploadWatch;
    uploadWatch.start();
    std::optional<QString> why;
    if (!resumable) {
        why = QStringLiteral("flag_off");
    }
    std::optional<BlobUploadResult> result;
    bool viaSession = false;
    std::exception_ptr failure;
    try {
        if (resumable) {
            // One read handle for the whole session: the client asks for one
            // range at a time.
            auto handle = std::make_shared<QFile>(bundle.file);
            if (!handle->open(QIODevice::ReadOnly)) {
                throw AttachmentFileError("cannot open for reading: " + handle->errorString().toStdString());
            }
            BlobClient::ReadChunk read = [handle](int64_t offset, int64_t length) -> QCoro::Task<QByteArray> {
                if (!handle->seek(offset)) {
                    throw AttachmentFileError("seek failed");
                }
                co_return handle->read(length);
            };
            try {
                result = co_await _blob->uploadCiphertextResumable(token, bundle.sha256B64, cancelToken,
                    bundle.sizeBytes, onUploadProgress, std::move(read), ttlSeconds);
                viaSession = true;
            } catch (const BlobResumableUnsupported&) {
                why = QStringLiteral("relay_unsupported");
            }
            handle->close();
        }
        if (!result) {
            result = co_await _blob->uploadCiphertextFile(
                bundle.file, token, bundle.sha256B64, cancelToken, onUploadProgress, ttlSeconds);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    QFile::remove(bundle.file);
    if (failure) {
        const QString mode = resumable && !why ? QStringLiteral("session") : QStringLiteral("plain_file");
        logUploadResult(bundle.sizeBytes, encryptMs, mode, false, uploadWatch.elapsed(), why, failure);
        std::rethrow_exception(failure);
    }
    logUploadResult(bundle.sizeBytes, encryptMs, viaSession ? QStringLiteral("session") : QStringLiteral("plain_file"),
        true, uploadWatch.elapsed(), viaSession ? std::nullopt : why);
    co_return EncryptedAttachment{
        result->blobId, result->sizeBytes, result->expiresAtMs, bundle.fileKeyB64, token, mime};
}

} // namespace quorvell
