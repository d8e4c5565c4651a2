#pragma once

// The client of the blob endpoints under the relay's HTTP base: it moves
// opaque ciphertexts (encrypted attachments and stickers) up and down.
// Uploads go from memory in one request, from a file streamed in one
// request, or in chunks through a resumable upload session; downloads go
// into memory or into a file that can be resumed by byte range. Bodies are
// streamed: a transfer holds at most one chunk (uploads) or one piece
// (downloads) in memory. Requests are signed with the device's identity key
// when the client knows both its device id and its profile id.

#include "core/lifetime.h"
#include "crypto/primitives.h"
#include "security/device_keys.h"
#include "transport/http_message.h"

#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace quorvell {

class ResilientHttpClient;
class RuntimeContext;
class TransportPaths;

struct BlobUploadResult {
    QString blobId;
    int64_t sizeBytes = 0; // size of the stored ciphertext
    int64_t expiresAtMs = 0; // when the server drops the blob
};

// Set by the owner of an upload to cancel it; the client only reads it, at
// each 64 KiB piece and between requests.
struct BlobUploadCancelToken {
    bool cancelled = false;
};

// A blob operation that failed ("blob upload failed: 413 ...", "blob
// download failed: 404", "bad blob access token", ...).
class BlobError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The server offers no upload sessions: the caller uploads in one request.
class BlobResumableUnsupported : public std::runtime_error {
public:
    BlobResumableUnsupported()
        : std::runtime_error("blob server offers no resumable uploads")
    {
    }
};

class BlobClient {
public:
    // (bytes accepted so far, total)
    using UploadProgress = std::function<void(int64_t sent, int64_t total)>;
    // (bytes held in the file so far, expected total when the server names it)
    using DownloadProgress = std::function<void(int64_t received, std::optional<int64_t> total)>;
    // At most `length` bytes of the ciphertext from `offset` (a shorter
    // answer is sent as it is).
    using ReadChunk = std::function<QCoro::Task<QByteArray>(int64_t offset, int64_t length)>;
    using CancelToken = std::shared_ptr<const BlobUploadCancelToken>;

    struct DownloadToFileOptions {
        // Flush each piece to the file before taking the next.
        bool awaitWrites = false;
        DownloadProgress onProgress;
        // Continue a partial file by byte range and keep it on failure.
        bool resume = false;
        // The most the whole file may hold (the part resumed included);
        // none, or more than kMaxDownloadBytes: kMaxDownloadBytes.
        std::optional<int64_t> expectedSizeBytes;
    };

    static constexpr int64_t kFileUploadTimeoutMs = 1'800'000;
    static constexpr int64_t kResumableDeadlineMs = 180'000;
    static constexpr int64_t kOpenSessionTimeoutMs = 30'000;
    static constexpr int64_t kSessionStatusTimeoutMs = 20'000;
    static constexpr int64_t kChunkAnswerTimeoutMs = 60'000;
    static constexpr int64_t kDownloadHeadTimeoutMs = 30'000;
    static constexpr int64_t kDownloadStallMs = 45'000;
    static constexpr int64_t kMinChunkBytes = 524'288;
    static constexpr int64_t kDefaultMaxChunkBytes = 8'388'608;
    // No download is larger than the largest attachment the application
    // takes (100 MiB) with its encryption framing (a header and 20 bytes per
    // 64 KiB chunk, some 32 KiB at that size), rounded up to a whole MiB: a
    // server or mirror that sends more cannot fill the disk or memory.
    static constexpr int64_t kMaxDownloadBytes = 104'857'600 + 1'048'576;
    // The most a download may hold for an attachment whose event declares
    // this plaintext size: the size with its encryption framing, within
    // kMaxDownloadBytes. A size of 0 or less declares nothing.
    static int64_t downloadCapFor(int64_t declaredPlaintextBytes);

    // deviceId or profileId empty: requests go unsigned.
    BlobClient(RuntimeContext& ctx, QUrl baseUrl, QString deviceId, DeviceKeys keys, QString profileId,
        QString buildNumber = {});
    ~BlobClient();
    BlobClient(const BlobClient&) = delete;
    BlobClient& operator=(const BlobClient&) = delete;

    QCoro::Task<BlobUploadResult> uploadCiphertext(QByteArray ciphertext, QString accessTokenB64, int64_t ttlSeconds);
    // bodySha256B64: standard base64 of the SHA-256 of the whole file.
    QCoro::Task<BlobUploadResult> uploadCiphertextFile(QString filePath, QString accessTokenB64, QString bodySha256B64,
        CancelToken cancelToken, UploadProgress onUploadProgress, int64_t ttlSeconds);
    // Throws BlobResumableUnsupported when the server has no sessions.
    QCoro::Task<BlobUploadResult> uploadCiphertextResumable(QString accessTokenB64, QString bodySha256B64,
        CancelToken cancelToken, int64_t totalLength, UploadProgress onUploadProgress, ReadChunk readChunk,
        int64_t ttlSeconds);

    // The whole blob in memory. A body larger than expectedSizeBytes (or
    // kMaxDownloadBytes, whichever is smaller) fails as soon as it shows, and
    // 45 s without data fails the download ("blob download stalled").
    QCoro::Task<QByteArray> downloadCiphertext(
        QString blobId, std::optional<QString> accessToken, std::optional<int64_t> expectedSizeBytes = std::nullopt);
    // Answers the target file's path.
    QCoro::Task<QString> downloadCiphertextToFile(
        QString blobId, std::optional<QString> accessToken, QString targetFile, DownloadToFileOptions options);

    // Time limit of one upload request or chunk: 10 s plus a second per
    // 256,000 bytes (rounded up), within 90 s .. 600 s. In milliseconds.
    static int64_t uploadTimeoutFor(int64_t bytes);
    // Standard base64 SHA-256 of the decoded token; BlobError "bad blob
    // access token" for an empty or undecodable one.
    static QString _blobAccessTokenHashB64(const QString& accessTokenB64);

    void close();
    // Requests for the relay's origin go through the local transport proxy
    // while it runs (none: directly).
    void setTransportPaths(std::shared_ptr<const TransportPaths> paths);

private:
    struct PutOutcome;
    struct Session;

    QUrl _url(const QString& absolutePath, std::optional<int64_t> ttlSeconds = std::nullopt) const;
    bool _signs() const { return !_deviceId.isEmpty() && !_profileId.isEmpty(); }
    // The four signature headers over the text `textFor` builds with the
    // time and nonce; none when the client does not sign.
    QCoro::Task<HttpHeaders> _signatureHeaders(
        std::function<QByteArray(int64_t tsMs, const QString& nonceB64)> textFor);
    QCoro::Task<std::shared_ptr<const crypto::Ed25519KeyPair>> _identity();
    QCoro::Task<Session> _openSession(
        QString bodySha256B64, QString tokenHashB64, int64_t totalLength, int64_t ttlSeconds);
    QCoro::Task<PutOutcome> _putChunk(QString sessionId, int64_t offset, QByteArray chunk, CancelToken cancelToken,
        std::function<void(int64_t sentInChunk)> onPiece);
    QCoro::Task<std::optional<int64_t>> _sessionOffsetOrNull(QString sessionId);
    QCoro::Task<HttpHeaders> _downloadHeaders(QString blobId, std::optional<QString> accessToken);
    QCoro::Task<QString> _downloadToFile(
        QString blobId, std::optional<QString> accessToken, QString targetFile, DownloadToFileOptions options);

    RuntimeContext& _ctx;
    QUrl _baseUrl;
    QString _deviceId;
    DeviceKeys _keys;
    QString _profileId;
    std::unique_ptr<ResilientHttpClient> _http;
    std::shared_ptr<const crypto::Ed25519KeyPair> _identityKey;
    LifetimeGuard _lifetime;
};

} // namespace quorvell
