#include "transport/blob_client.h"

#include "core/base64.h"
#include "core/json.h"
#include "core/runtime_context.h"
#include "core/scheduler.h"
#include "models/attachment_failure.h"
#include "security/auth_signer.h"
#include "transport/resilient_http_client.h"
#include "transport/server_clock.h"
#include "transport/transport_util_p.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <array>

namespace quorvell {

namespace {

const QByteArray kOctetStream = "application/octet-stream";

// The upload session no longer exists on the server.
struct SessionGone { };

// A chunk answer that ends the upload at once.
struct FatalUploadStatus {
    int status = 0;
    QString body;
};

// The download must start again without a range.
struct RestartWithoutRange { };

// A download past its cap.
class DownloadTooLarge : public BlobError {
public:
    using BlobError::BlobError;
};

DownloadTooLarge downloadTooLarge(int64_t cap)
{
    return DownloadTooLarge(QStringLiteral("blob download larger than the expected %1 bytes").arg(cap).toStdString());
}

int64_t downloadCap(std::optional<int64_t> expectedSizeBytes)
{
    return std::min(expectedSizeBytes.value_or(BlobClient::kMaxDownloadBytes), BlobClient::kMaxDownloadBytes);
}

// A download answer outside 200-299, seen in its head.
struct FailedStatus {
    int status = 0;
};

using transport_util::ok2xx;

bool isCancelled(const BlobClient::CancelToken& token)
{
    return token && token->cancelled;
}

void throwIfCancelled(const BlobClient::CancelToken& token)
{
    if (isCancelled(token)) {
        throw AttachmentFailure(AttachmentFailureCode::uploadCanceled);
    }
}

[[noreturn]] void throwDiscarded()
{
    throw HttpTransportError("the blob client was closed");
}

QString failedText(const HttpResponse& r)
{
    return QStringLiteral("blob upload failed: %1 %2").arg(r.status).arg(r.text());
}

Json successObject(const HttpResponse& r)
{
    auto j = parseJsonObject(r.body);
    if (!j) {
        throw BlobError("blob server answer is not a JSON object");
    }
    return std::move(*j);
}

int64_t requiredInt(const Json& obj, const char* key)
{
    const Json* v = json::member(obj, key);
    const auto n = v ? json::truncatedInt(*v) : std::nullopt;
    if (!n) {
        throw BlobError(std::string("blob server answer without a number in \"") + key + "\"");
    }
    return *n;
}

int64_t intOr(const Json& obj, const char* key, int64_t fallback)
{
    const Json* v = json::member(obj, key);
    if (!v || v->is_null()) {
        return fallback;
    }
    return requiredInt(obj, key);
}

BlobUploadResult uploadResult(const Json& obj)
{
    const auto id = json::strictString(obj, "blob_id");
    if (!id) {
        throw BlobError("blob server answer without a text in \"blob_id\"");
    }
    return BlobUploadResult{
        QString::fromStdString(*id), requiredInt(obj, "size_bytes"), requiredInt(obj, "expires_at_ms")};
}

// The wait before the next attempt of a chunk: 1, 2, 4, 8, then 15 s.
int64_t backoffMs(int attempt)
{
    constexpr std::array<int64_t, 5> kWaits{1000, 2000, 4000, 8000, 15000};
    return kWaits[static_cast<size_t>(std::clamp(attempt, 0, 4))];
}

} // namespace

struct BlobClient::PutOutcome {
    int64_t offset = 0;
    std::optional<BlobUploadResult> result;
    bool conflict = false; // a 409 that names the server's offset
};

struct BlobClient::Session {
    QString id;
    int64_t offset = 0;
    int64_t maxChunkBytes = 0;
};

BlobClient::BlobClient(
    RuntimeContext& ctx, QUrl baseUrl, QString deviceId, DeviceKeys keys, QString profileId, QString buildNumber)
    : _ctx(ctx)
    , _baseUrl(std::move(baseUrl))
    , _deviceId(std::move(deviceId))
    , _keys(std::move(keys))
    , _profileId(std::move(profileId))
    , _http(std::make_unique<ResilientHttpClient>(ctx, std::move(buildNumber)))
{
}

BlobClient::~BlobClient() = default;

void BlobClient::close()
{
    _http->close();
}

void BlobClient::setTransportPaths(std::shared_ptr<const TransportPaths> paths)
{
    _http->setTransportPaths(std::move(paths));
}

int64_t BlobClient::downloadCapFor(int64_t declaredPlaintextBytes)
{
    if (declaredPlaintextBytes <= 0 || declaredPlaintextBytes >= kMaxDownloadBytes) {
        return kMaxDownloadBytes;
    }
    // The larger framing of the two attachment forms: one sealed blob (a
    // 24-byte nonce and a 16-byte tag), or a 26-byte header and a 4-byte
    // length and a 16-byte tag per 64 KiB chunk.
    constexpr int64_t kChunk = 65'536;
    const int64_t chunked = 26 + 20 * ((declaredPlaintextBytes + kChunk - 1) / kChunk);
    return std::min(declaredPlaintextBytes + std::max<int64_t>(40, chunked), kMaxDownloadBytes);
}

int64_t BlobClient::uploadTimeoutFor(int64_t bytes)
{
    const int64_t seconds = 10 + (std::max<int64_t>(bytes, 0) + 255'999) / 256'000;
    return std::clamp<int64_t>(seconds, 90, 600) * 1000;
}

QString BlobClient::_blobAccessTokenHashB64(const QString& accessTokenB64)
{
    const auto raw = accessTokenB64.isEmpty() ? std::nullopt : b64DecodeAny(accessTokenB64.toLatin1());
    if (!raw || raw->isEmpty() || accessTokenB64.toLatin1() != accessTokenB64.toUtf8()) {
        throw BlobError("bad blob access token");
    }
    return AuthSigner::sha256B64(*raw);
}

QUrl BlobClient::_url(const QString& absolutePath, std::optional<int64_t> ttlSeconds) const
{
    QString target = absolutePath;
    if (ttlSeconds) {
        target += QStringLiteral("?ttl_seconds=") + QString::number(*ttlSeconds);
    }
    return _baseUrl.resolved(QUrl(target, QUrl::StrictMode));
}

QCoro::Task<std::shared_ptr<const crypto::Ed25519KeyPair>> BlobClient::_identity()
{
    if (!_signs()) {
        throw BlobError("BlobClient auth is not configured");
    }
    if (_identityKey) {
        auto cached = _identityKey;
        co_return cached;
    }
    const auto alive = _lifetime.token();
    auto pair = co_await _keys.loadIdentityKeyPair(_deviceId, _profileId);
    if (!alive) {
        throwDiscarded();
    }
    // Two first requests may both load it: both get the same key.
    _identityKey = std::make_shared<const crypto::Ed25519KeyPair>(std::move(pair));
    auto loaded = _identityKey;
    co_return loaded;
}

QCoro::Task<HttpHeaders> BlobClient::_signatureHeaders(
    std::function<QByteArray(int64_t tsMs, const QString& nonceB64)> textFor)
{
    if (!_signs()) {
        co_return HttpHeaders();
    }
    const auto alive = _lifetime.token();
    const auto key = co_await _identity();
    if (!alive) {
        throwDiscarded();
    }
    const int64_t ts = ServerClock::instance(_ctx).nowMs();
    const QString nonce = AuthSigner::randomNonceB64();
    const QString signature = AuthSigner::signEd25519B64(*key, textFor(ts, nonce));
    co_return HttpHeaders{{"x-quorvell-device-id", _deviceId.toUtf8()}, {"x-quorvell-ts-ms", QByteArray::number(ts)},
        {"x-quorvell-nonce-b64", nonce.toUtf8()}, {"x-quorvell-signature-b64", signature.toUtf8()}};
}

QCoro::Task<BlobUploadResult> BlobClient::uploadCiphertext(
    QByteArray ciphertext, QString accessTokenB64, int64_t ttlSeconds)
{
    const QString bodyHash = AuthSigner::sha256B64(ciphertext);
    const QString tokenHash = _blobAccessTokenHashB64(accessTokenB64);
    const QString deviceId = _deviceId;
    const auto alive = _lifetime.token();
    auto text = [=](int64_t ts, const QString& nonce) {
        return AuthSigner::relayHttpBlobUploadMessage(deviceId, ttlSeconds, bodyHash, tokenHash, ts, nonce);
    };
    HttpHeaders headers = co_await _signatureHeaders(text);
    if (!alive) {
        throwDiscarded();
    }
    headers.prepend({"x-quorvell-blob-access-token-sha256-b64", tokenHash.toUtf8()});
    headers.prepend({"x-quorvell-body-sha256-b64", bodyHash.toUtf8()});
    headers.prepend({"content-type", kOctetStream});
    HttpRequest request{"POST", _url(QStringLiteral("/v1/blob/upload"), ttlSeconds), std::move(headers),
        std::move(ciphertext), false, 0};
    request.timeoutMs = uploadTimeoutFor(request.body.size());
    const HttpResponse r = co_await _http->send(std::move(request));
    if (!ok2xx(r.status)) {
        throw BlobError(failedText(r).toStdString());
    }
    co_return uploadResult(successObject(r));
}

QCoro::Task<BlobUploadResult> BlobClient::uploadCiphertextFile(QString filePath, QString accessTokenB64,
    QString bodySha256B64, CancelToken cancelToken, UploadProgress onUploadProgress, int64_t ttlSeconds)
{
    auto file = std::make_shared<QFile>(filePath);
    if (!file->open(QIODevice::ReadOnly)) {
        throw BlobError(QStringLiteral("blob upload cannot read the file: %1").arg(file->errorString()).toStdString());
    }
    const int64_t length = file->size();
    const QString tokenHash = _blobAccessTokenHashB64(accessTokenB64);
    const QString deviceId = _deviceId;
    const auto alive = _lifetime.token();
    auto text = [=](int64_t ts, const QString& nonce) {
        return AuthSigner::relayHttpBlobUploadMessage(deviceId, ttlSeconds, bodySha256B64, tokenHash, ts, nonce);
    };
    HttpHeaders headers = co_await _signatureHeaders(text);
    if (!alive) {
        throwDiscarded();
    }
    headers.prepend({"x-quorvell-blob-access-token-sha256-b64", tokenHash.toUtf8()});
    headers.prepend({"x-quorvell-body-sha256-b64", bodySha256B64.toUtf8()});
    headers.prepend({"content-type", kOctetStream});

    auto sent = std::make_shared<int64_t>(0);
    HttpStreamOptions options;
    options.body = HttpBodyStream{length, [file, sent, length, cancelToken, onUploadProgress](int64_t maxBytes) {
                                      throwIfCancelled(cancelToken);
                                      QByteArray piece = file->read(maxBytes);
                                      if (piece.isEmpty()) {
                                          throw BlobError("blob upload: the file ended before its length");
                                      }
                                      *sent += piece.size();
                                      if (onUploadProgress) {
                                          onUploadProgress(*sent, length);
                                      }
                                      return piece;
                                  }};
    options.headTimeoutMs = kFileUploadTimeoutMs;
    options.bodyTimeoutMs = kFileUploadTimeoutMs;
    HttpRequest request{"POST", _url(QStringLiteral("/v1/blob/upload"), ttlSeconds), std::move(headers), {}, false, 0};

    HttpResponse r;
    try {
        r = co_await _http->stream(std::move(request), std::move(options));
    } catch (const AttachmentFailure&) {
        throw;
    } catch (const HttpTimeoutError&) {
        throwIfCancelled(cancelToken);
        throw AttachmentFailure(AttachmentFailureCode::uploadTimedOut);
    } catch (...) {
        throwIfCancelled(cancelToken);
        throw;
    }
    throwIfCancelled(cancelToken);
    if (!ok2xx(r.status)) {
        throw BlobError(failedText(r).toStdString());
    }
    co_return uploadResult(successObject(r));
}

QCoro::Task<BlobClient::Session> BlobClient::_openSession(
    QString bodySha256B64, QString tokenHashB64, int64_t totalLength, int64_t ttlSeconds)
{
    const QString deviceId = _deviceId;
    const auto alive = _lifetime.token();
    auto text = [=](int64_t ts, const QString& nonce) {
        return CanonicalText(u"QUORVELL-RELAY-HTTP-BLOB-SESSION-CREATE-V1")
            .field(u"device_id", deviceId)
            .field(u"ttl_seconds", ttlSeconds)
            .field(u"upload_length", totalLength)
            .field(u"body_sha256_b64", bodySha256B64)
            .field(u"access_token_sha256_b64", tokenHashB64)
            .stamp(ts, nonce)
            .bytes();
    };
    HttpHeaders headers = co_await _signatureHeaders(text);
    if (!alive) {
        throwDiscarded();
    }
    headers.prepend({"x-quorvell-upload-length", QByteArray::number(totalLength)});
    headers.prepend({"x-quorvell-blob-access-token-sha256-b64", tokenHashB64.toUtf8()});
    headers.prepend({"x-quorvell-body-sha256-b64", bodySha256B64.toUtf8()});
    HttpRequest request{"POST", _url(QStringLiteral("/v1/blob/upload/session"), ttlSeconds), std::move(headers), {},
        false, kOpenSessionTimeoutMs};
    const HttpResponse r = co_await _http->send(std::move(request));
    if (r.status == 404 || r.status == 405) {
        throw BlobResumableUnsupported();
    }
    if (!ok2xx(r.status)) {
        throw BlobError(failedText(r).toStdString());
    }
    const Json obj = successObject(r);
    const auto id = json::strictString(obj, "session_id");
    if (!id || id->empty()) {
        throw BlobError("blob server answer without a text in \"session_id\"");
    }
    co_return Session{QString::fromStdString(*id), intOr(obj, "offset", 0), intOr(obj, "max_chunk_bytes", 0)};
}

QCoro::Task<BlobClient::PutOutcome> BlobClient::_putChunk(QString sessionId, int64_t offset, QByteArray chunk,
    CancelToken cancelToken, std::function<void(int64_t sentInChunk)> onPiece)
{
    const QString chunkHash = AuthSigner::sha256B64(chunk);
    const QString deviceId = _deviceId;
    const auto alive = _lifetime.token();
    auto text = [=](int64_t ts, const QString& nonce) {
        return CanonicalText(u"QUORVELL-RELAY-HTTP-BLOB-SESSION-PUT-V1")
            .field(u"device_id", deviceId)
            .field(u"session_id", sessionId)
            .field(u"offset", offset)
            .field(u"chunk_sha256_b64", chunkHash)
            .stamp(ts, nonce)
            .bytes();
    };
    HttpHeaders headers = co_await _signatureHeaders(text);
    if (!alive) {
        throwDiscarded();
    }
    headers.prepend({"x-quorvell-chunk-sha256-b64", chunkHash.toUtf8()});
    headers.prepend({"x-quorvell-upload-offset", QByteArray::number(offset)});
    headers.prepend({"content-type", kOctetStream});

    const int64_t length = chunk.size();
    auto pos = std::make_shared<int64_t>(0);
    HttpStreamOptions options;
    options.body = HttpBodyStream{length, [chunk, pos, cancelToken, onPiece](int64_t maxBytes) {
                                      throwIfCancelled(cancelToken);
                                      const QByteArray piece = chunk.mid(*pos, maxBytes);
                                      *pos += piece.size();
                                      if (onPiece) {
                                          onPiece(*pos);
                                      }
                                      return piece;
                                  }};
    options.headTimeoutMs = uploadTimeoutFor(length);
    options.bodyTimeoutMs = kChunkAnswerTimeoutMs;
    chunk.clear(); // the body keeps the one copy
    HttpRequest request{"PUT", _url(QStringLiteral("/v1/blob/upload/session/") + urlPathSegment(sessionId)),
        std::move(headers), {}, false, 0};

    HttpResponse r;
    try {
        r = co_await _http->stream(std::move(request), std::move(options));
    } catch (const AttachmentFailure&) {
        throw;
    } catch (...) {
        throwIfCancelled(cancelToken);
        throw;
    }
    if (r.status == 404) {
        throw SessionGone();
    }
    if (r.status == 409) {
        const auto obj = parseJsonObject(r.body);
        const Json* at = obj ? json::member(*obj, "offset") : nullptr;
        const auto serverOffset = at ? json::truncatedInt(*at) : std::nullopt;
        if (!serverOffset) {
            throw BlobError("blob upload busy");
        }
        co_return PutOutcome{*serverOffset, std::nullopt, true};
    }
    if (ok2xx(r.status)) {
        const Json obj = successObject(r);
        PutOutcome outcome{requiredInt(obj, "offset"), std::nullopt, false};
        if (json::strictBool(obj, "complete") == std::optional<bool>(true)) {
            outcome.result = uploadResult(obj);
        }
        co_return outcome;
    }
    if (r.status == 429 || r.status >= 500) {
        throw BlobError(QStringLiteral("blob upload retryable: %1").arg(r.status).toStdString());
    }
    throw FatalUploadStatus{r.status, r.text()};
}

QCoro::Task<std::optional<int64_t>> BlobClient::_sessionOffsetOrNull(QString sessionId)
{
    const QString deviceId = _deviceId;
    const auto alive = _lifetime.token();
    auto text = [=](int64_t ts, const QString& nonce) {
        return CanonicalText(u"QUORVELL-RELAY-HTTP-BLOB-SESSION-STATUS-V1")
            .field(u"device_id", deviceId)
            .field(u"session_id", sessionId)
            .stamp(ts, nonce)
            .bytes();
    };
    HttpResponse r;
    try {
        HttpHeaders headers = co_await _signatureHeaders(text);
        if (!alive) {
            throwDiscarded();
        }
        HttpRequest request{"GET", _url(QStringLiteral("/v1/blob/upload/session/") + urlPathSegment(sessionId)),
            std::move(headers), {}, false, kSessionStatusTimeoutMs};
        r = co_await _http->send(std::move(request));
    } catch (const HttpTransportError&) {
        co_return std::nullopt;
    }
    if (r.status == 404) {
        throw SessionGone();
    }
    if (r.status != 200) {
        co_return std::nullopt;
    }
    const auto obj = parseJsonObject(r.body);
    const Json* at = obj ? json::member(*obj, "offset") : nullptr;
    co_return at ? json::truncatedInt(*at) : std::nullopt;
}

QCoro::Task<BlobUploadResult> BlobClient::uploadCiphertextResumable(QString accessTokenB64, QString bodySha256B64,
    CancelToken cancelToken, int64_t totalLength, UploadProgress onUploadProgress, ReadChunk readChunk,
    int64_t ttlSeconds)
{
    const QString tokenHash = _blobAccessTokenHashB64(accessTokenB64);
    Scheduler& scheduler = _ctx.scheduler();
    // Fixed for the whole upload: neither a new session nor a server that
    // keeps moving the offset around extends it.
    const int64_t deadline = scheduler.nowMs() + kResumableDeadlineMs;
    auto highWater = std::make_shared<int64_t>(0);
    const auto report = [highWater, onUploadProgress, totalLength](int64_t sent) {
        if (sent > *highWater) {
            *highWater = sent;
            if (onUploadProgress) {
                onUploadProgress(sent, totalLength);
            }
        }
    };
    const auto alive = _lifetime.token();
    bool sessionRestarted = false;

    for (;;) {
        throwIfCancelled(cancelToken);
        const Session session = co_await _openSession(bodySha256B64, tokenHash, totalLength, ttlSeconds);
        if (!alive) {
            throwDiscarded();
        }
        const int64_t serverMax
            = session.maxChunkBytes < 1 ? kDefaultMaxChunkBytes : std::max(session.maxChunkBytes, kMinChunkBytes);
        const int64_t chunkSize = std::min(std::max((totalLength + 7) / 8, kMinChunkBytes), serverMax);
        int64_t offset = std::clamp<int64_t>(session.offset, 0, totalLength);
        int attempt = 0;
        bool gone = false;

        while (!gone) {
            throwIfCancelled(cancelToken);
            std::exception_ptr failure;
            try {
                const int64_t length = std::clamp<int64_t>(totalLength - offset, 0, chunkSize);
                QByteArray bytes = co_await readChunk(offset, length);
                if (!alive) {
                    throwDiscarded();
                }
                const int64_t chunkOffset = offset;
                auto onPiece = [report, chunkOffset](int64_t sentInChunk) { report(chunkOffset + sentInChunk); };
                const PutOutcome outcome
                    = co_await _putChunk(session.id, chunkOffset, std::move(bytes), cancelToken, onPiece);
                if (!alive) {
                    throwDiscarded();
                }
                if (outcome.result) {
                    report(outcome.offset);
                    co_return *outcome.result;
                }
                if (outcome.offset < 0 || outcome.offset > totalLength || outcome.offset == chunkOffset) {
                    // An offset that cannot be right, or one that does not move:
                    // sending again at once would loop without end. It counts
                    // as a failed attempt, against the deadline.
                    throw BlobError(QStringLiteral("blob upload stalled: server offset %1 after a chunk at %2")
                                        .arg(outcome.offset)
                                        .arg(chunkOffset)
                                        .toStdString());
                }
                if (outcome.conflict && scheduler.nowMs() > deadline) {
                    throw BlobError("blob upload stalled: offset conflicts past the deadline");
                }
                offset = outcome.offset;
                report(offset);
                attempt = 0;
                continue;
            } catch (const AttachmentFailure&) {
                throw;
            } catch (const SessionGone&) {
                gone = true;
            } catch (const FatalUploadStatus& fatal) {
                throw BlobError(
                    QStringLiteral("blob upload failed: %1 %2").arg(fatal.status).arg(fatal.body).toStdString());
            } catch (...) {
                failure = std::current_exception();
            }
            if (gone) {
                break;
            }
            throwIfCancelled(cancelToken);
            if (scheduler.nowMs() > deadline) {
                std::rethrow_exception(failure);
            }
            co_await scheduler.sleep(backoffMs(attempt));
            if (!alive) {
                throwDiscarded();
            }
            throwIfCancelled(cancelToken);
            try {
                const auto serverOffset = co_await _sessionOffsetOrNull(session.id);
                if (!alive) {
                    throwDiscarded();
                }
                if (serverOffset && *serverOffset >= 0 && *serverOffset <= totalLength) {
                    offset = *serverOffset;
                }
            } catch (const SessionGone&) {
                gone = true;
            }
            ++attempt;
        }

        if (sessionRestarted) {
            throw BlobError("blob upload failed: 404 upload session gone");
        }
        sessionRestarted = true;
        *highWater = 0;
    }
}

QCoro::Task<HttpHeaders> BlobClient::_downloadHeaders(QString blobId, std::optional<QString> accessToken)
{
    const QString token = accessToken ? accessToken->trimmed() : QString();
    const QString tokenHash = token.isEmpty() ? QString() : _blobAccessTokenHashB64(token);
    const QString deviceId = _deviceId;
    auto text = [=](int64_t ts, const QString& nonce) {
        return AuthSigner::relayHttpBlobGetMessage(deviceId, blobId, tokenHash, ts, nonce);
    };
    HttpHeaders headers = co_await _signatureHeaders(text);
    if (!token.isEmpty()) {
        headers.prepend({"x-quorvell-blob-access-token-b64", token.toUtf8()});
    }
    co_return headers;
}

QCoro::Task<QByteArray> BlobClient::downloadCiphertext(
    QString blobId, std::optional<QString> accessToken, std::optional<int64_t> expectedSizeBytes)
{
    const QString path = QStringLiteral("/v1/blob/") + urlPathSegment(blobId);
    const auto alive = _lifetime.token();
    HttpHeaders headers = co_await _downloadHeaders(blobId, accessToken);
    if (!alive) {
        throwDiscarded();
    }
    auto body = std::make_shared<QByteArray>();
    const int64_t cap = downloadCap(expectedSizeBytes);
    const auto tooLarge = [cap] { return downloadTooLarge(cap); };
    HttpStreamOptions options;
    options.headTimeoutMs = kDownloadHeadTimeoutMs;
    options.stallTimeoutMs = kDownloadStallMs;
    options.stallMessage = QStringLiteral("blob download stalled");
    options.onHead = [cap, tooLarge](const HttpResponse& head) {
        if (!ok2xx(head.status)) {
            // The failure names only the status: the body is not read.
            throw BlobError(QStringLiteral("blob download failed: %1").arg(head.status).toStdString());
        }
        bool known = false;
        const int64_t announced = head.header("content-length").trimmed().toLongLong(&known);
        if (known && announced > cap) {
            throw tooLarge();
        }
        return true;
    };
    options.onPiece = [body, cap, tooLarge](const QByteArray& piece) {
        if (body->size() + piece.size() > cap) {
            throw tooLarge();
        }
        body->append(piece);
    };
    HttpRequest request{"GET", _url(path), std::move(headers), {}, false, 0};
    co_await _http->stream(std::move(request), std::move(options));
    QByteArray out = std::move(*body);
    co_return out;
}

QCoro::Task<QString> BlobClient::downloadCiphertextToFile(
    QString blobId, std::optional<QString> accessToken, QString targetFile, DownloadToFileOptions options)
{
    const auto alive = _lifetime.token();
    bool restart = false;
    QString done;
    try {
        done = co_await _downloadToFile(blobId, accessToken, targetFile, options);
    } catch (const RestartWithoutRange&) {
        restart = true;
    }
    if (!restart) {
        co_return done;
    }
    if (!alive) {
        throwDiscarded();
    }
    // The server no longer matches the partial file: once more from the start.
    QFile::remove(targetFile);
    options.resume = false;
    done = co_await _downloadToFile(blobId, accessToken, targetFile, options);
    co_return done;
}

QCoro::Task<QString> BlobClient::_downloadToFile(
    QString blobId, std::optional<QString> accessToken, QString targetFile, DownloadToFileOptions options)
{
    const QString path = QStringLiteral("/v1/blob/") + urlPathSegment(blobId);
    int64_t held = 0;
    if (options.resume) {
        const QFileInfo info(targetFile);
        held = info.exists() && info.isFile() ? std::max<int64_t>(info.size(), 0) : 0;
    }
    const auto alive = _lifetime.token();
    HttpHeaders headers = co_await _downloadHeaders(blobId, accessToken);
    if (!alive) {
        throwDiscarded();
    }
    if (held > 0) {
        headers.append({"range", "bytes=" + QByteArray::number(held) + "-"});
    }

    struct Sink {
        QFile file;
        int64_t count = 0;
        std::optional<int64_t> total;
    };
    auto sink = std::make_shared<Sink>();
    sink->file.setFileName(targetFile);
    const int64_t cap = downloadCap(options.expectedSizeBytes);
    HttpStreamOptions stream;
    stream.headTimeoutMs = kDownloadHeadTimeoutMs;
    stream.stallTimeoutMs = kDownloadStallMs;
    stream.stallMessage = QStringLiteral("blob download stalled");
    stream.onHead = [sink, held, targetFile, cap](const HttpResponse& head) {
        const bool appending = head.status == 206 && held > 0
            && head.header("content-range").startsWith("bytes " + QByteArray::number(held) + "-");
        if (held > 0 && (head.status == 416 || (head.status == 206 && !appending))) {
            throw RestartWithoutRange();
        }
        if (!ok2xx(head.status)) {
            throw FailedStatus{head.status};
        }
        bool known = false;
        const int64_t length = head.header("content-length").trimmed().toLongLong(&known);
        if (known && length > cap - (appending ? held : 0)) {
            throw downloadTooLarge(cap);
        }
        QDir().mkpath(QFileInfo(targetFile).absolutePath());
        const QIODevice::OpenMode mode
            = appending ? (QIODevice::WriteOnly | QIODevice::Append) : (QIODevice::WriteOnly | QIODevice::Truncate);
        if (!sink->file.open(mode)) {
            throw BlobError(
                QStringLiteral("blob download cannot write the file: %1").arg(sink->file.errorString()).toStdString());
        }
        sink->count = appending ? held : 0;
        if (known) {
            sink->total = length + sink->count;
        }
        return true;
    };
    stream.onPiece = [sink, options, cap](const QByteArray& piece) {
        if (sink->count + piece.size() > cap) {
            throw downloadTooLarge(cap);
        }
        if (sink->file.write(piece) != piece.size() || (options.awaitWrites && !sink->file.flush())) {
            throw BlobError(
                QStringLiteral("blob download cannot write the file: %1").arg(sink->file.errorString()).toStdString());
        }
        sink->count += piece.size();
        if (options.onProgress) {
            options.onProgress(sink->count, sink->total);
        }
    };

    HttpRequest request{"GET", _url(path), std::move(headers), {}, false, 0};
    try {
        co_await _http->stream(std::move(request), std::move(stream));
        if (!sink->file.flush()) {
            throw BlobError(
                QStringLiteral("blob download cannot write the file: %1").arg(sink->file.errorString()).toStdString());
        }
    } catch (const RestartWithoutRange&) {
        sink->file.close();
        throw;
    } catch (const FailedStatus& failed) {
        // Nothing was received: a file from before stays as it was.
        throw BlobError(QStringLiteral("blob download failed: %1").arg(failed.status).toStdString());
    } catch (const DownloadTooLarge&) {
        // No part of a blob past the cap is worth resuming.
        sink->file.close();
        QFile::remove(targetFile);
        throw;
    } catch (...) {
        sink->file.close();
        if (!options.resume) {
            QFile::remove(targetFile);
        }
        throw;
    }
    sink->file.close();
    co_return targetFile;
}

} // namespace quorvell
