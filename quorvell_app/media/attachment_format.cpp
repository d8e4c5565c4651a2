#include "media/attachment_format.h"

#include "core/base64.h"
#include "crypto/primitives.h"

#include <QFile>
#include <QtEndian>

namespace quorvell {

namespace af = attachment_format;

namespace {

QByteArray chunkNonce(const QByteArray& prefix, uint64_t index)
{
    QByteArray nonce = prefix;
    char be[8];
    qToBigEndian<quint64>(index, be);
    nonce.append(be, 8);
    return nonce;
}

// Bounds are checked by the callers.
QByteArrayView viewAt(const QByteArray& bytes, qsizetype at, qsizetype n)
{
    return QByteArrayView(bytes.constData() + at, n);
}

uint32_t readU32(const char* p)
{
    return qFromBigEndian<quint32>(p);
}

QByteArray u32Bytes(uint32_t v)
{
    char be[4];
    qToBigEndian<quint32>(v, be);
    return QByteArray(be, 4);
}

// Seals one chunk: answers the tag followed by the ciphertext.
QByteArray sealDetached(const QByteArray& key, const QByteArray& nonce, QByteArrayView plaintext)
{
    const QByteArray sealed = crypto::xchachaEncrypt(key, nonce, plaintext);
    const qsizetype ctLen = sealed.size() - af::kTagBytes;
    return sealed.right(af::kTagBytes) + sealed.left(ctLen);
}

QByteArray openDetached(const QByteArray& key, const QByteArray& nonce, QByteArrayView tag, QByteArrayView ct)
{
    QByteArray joined;
    joined.reserve(ct.size() + tag.size());
    joined.append(ct);
    joined.append(tag);
    auto plain = crypto::xchachaDecrypt(key, nonce, joined);
    if (!plain) {
        throw AttachmentAuthError();
    }
    return std::move(*plain);
}

void checkHeader(const QByteArray& header)
{
    const auto version = static_cast<uint8_t>(header[af::kMagicBytes]);
    if (version != 1) {
        throw AttachmentStateError(std::string(af::kUnsupportedVersion) + std::to_string(version));
    }
    const uint32_t chunk = readU32(header.constData() + 6);
    if (chunk < 1 || chunk > af::kMaxChunkBytes) {
        throw AttachmentStateError(af::kBadChunkSize);
    }
}

void checkDeclaredSize(int64_t actual, std::optional<int64_t> declared)
{
    if (!declared || *declared <= 0) {
        throw AttachmentStateError(af::kSizeNotDeclared);
    }
    if (actual < *declared) {
        throw AttachmentStateError(af::kTruncated);
    }
    if (actual > *declared) {
        throw AttachmentStateError(af::kSizeMismatch);
    }
}

} // namespace

QString attachmentErrorTypeName(const std::exception& error)
{
    if (dynamic_cast<const AttachmentStateError*>(&error)) {
        return QStringLiteral("StateError");
    }
    if (dynamic_cast<const AttachmentAuthError*>(&error)) {
        return QStringLiteral("AuthenticationError");
    }
    if (dynamic_cast<const AttachmentFileError*>(&error)) {
        return QStringLiteral("FileSystemException");
    }
    if (dynamic_cast<const AttachmentNotStreamable*>(&error)) {
        return QStringLiteral("AttachmentNotStreamable");
    }
    if (dynamic_cast<const std::bad_alloc*>(&error)) {
        return QStringLiteral("OutOfMemoryError");
    }
    return QStringLiteral("Exception");
}

QString attachmentErrorTypeName(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return attachmentErrorTypeName(e);
    } catch (...) {
        return QStringLiteral("Exception");
    }
}

QByteArray decodeFileKey(const QString& fileKeyB64)
{
    auto key = b64Decode(fileKeyB64, B64::standard);
    if (!key || key->size() != af::kFileKeyBytes) {
        throw AttachmentStateError(af::kBadFileKey);
    }
    return *key;
}

bool hasV1Magic(const QByteArray& bytes)
{
    return bytes.size() >= af::kMagicBytes && bytes.startsWith(af::kMagic);
}

std::optional<uint32_t> v1ChunkSizeOf(const QByteArray& leading)
{
    if (leading.size() < 10 || !hasV1Magic(leading) || static_cast<uint8_t>(leading[5]) != 1) {
        return std::nullopt;
    }
    const uint32_t chunk = readU32(leading.constData() + 6);
    if (chunk == 0) {
        return std::nullopt;
    }
    return chunk;
}

std::optional<uint32_t> v1ChunkSizeOfFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    return v1ChunkSizeOf(file.read(10));
}

bool isDataDecryptFailure(const std::exception& error)
{
    if (dynamic_cast<const AttachmentAuthError*>(&error)) {
        return true;
    }
    if (auto* state = dynamic_cast<const AttachmentStateError*>(&error)) {
        const std::string m = state->what();
        return m == af::kTruncated || m == af::kBadChunkSize || m == af::kTooShort || m == af::kSizeMismatch
            || m.rfind("unsupported attachment version", 0) == 0;
    }
    return false;
}

bool isDataDecryptFailure(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return isDataDecryptFailure(e);
    } catch (...) {
        return false;
    }
}

int64_t v1EncryptedSize(int64_t plainBytes)
{
    const int64_t chunks = (plainBytes + af::kWriterChunkBytes - 1) / af::kWriterChunkBytes;
    return plainBytes + af::kHeaderBytes + af::kRecordHeaderBytes * chunks;
}

QByteArray encryptV0WithNonce(const QByteArray& plaintext, const QByteArray& key, const QByteArray& nonce)
{
    return nonce + sealDetached(key, nonce, plaintext);
}

QByteArray encryptV0Pure(const QByteArray& plaintext, const QByteArray& key)
{
    return encryptV0WithNonce(plaintext, key, crypto::randomBytes(af::kBlobNonceBytes));
}

QByteArray encryptV1Pure(
    const QByteArray& plaintext, const QByteArray& key, const QByteArray& noncePrefix, uint32_t chunkBytes)
{
    QByteArray out = QByteArray(af::kMagic) + char(1) + u32Bytes(chunkBytes) + noncePrefix;
    uint64_t index = 0;
    for (qsizetype at = 0; at < plaintext.size(); at += chunkBytes, ++index) {
        const QByteArrayView chunk = viewAt(plaintext, at, std::min<qsizetype>(chunkBytes, plaintext.size() - at));
        out += u32Bytes(static_cast<uint32_t>(chunk.size()));
        out += sealDetached(key, chunkNonce(noncePrefix, index), chunk);
    }
    return out;
}

QByteArray decryptDownloadedPure(
    const QByteArray& ciphertext, const QByteArray& key, std::optional<int64_t> declaredSizeBytes)
{
    if (ciphertext.size() >= af::kHeaderBytes && hasV1Magic(ciphertext)) {
        checkHeader(ciphertext);
        checkDeclaredSize(ciphertext.size(), declaredSizeBytes);
        const uint32_t chunkSize = readU32(ciphertext.constData() + 6);
        const QByteArray prefix = ciphertext.mid(10, af::kNoncePrefixBytes);
        QByteArray plain;
        qsizetype at = af::kHeaderBytes;
        uint64_t index = 0;
        while (at < ciphertext.size()) {
            if (ciphertext.size() - at < af::kRecordHeaderBytes) {
                throw AttachmentStateError(af::kTruncated);
            }
            const uint32_t len = readU32(ciphertext.constData() + at);
            if (len > chunkSize) {
                throw AttachmentStateError(af::kBadChunkSize);
            }
            const QByteArrayView tag = viewAt(ciphertext, at + 4, af::kTagBytes);
            at += af::kRecordHeaderBytes;
            if (ciphertext.size() - at < static_cast<qsizetype>(len)) {
                throw AttachmentStateError(af::kTruncated);
            }
            plain += openDetached(key, chunkNonce(prefix, index++), tag, viewAt(ciphertext, at, len));
            at += len;
        }
        return plain;
    }
    if (ciphertext.size() < af::kBlobOverheadBytes) {
        throw AttachmentStateError(af::kTooShort);
    }
    return openDetached(key, ciphertext.left(af::kBlobNonceBytes),
        viewAt(ciphertext, af::kBlobNonceBytes, af::kTagBytes),
        viewAt(ciphertext, af::kBlobOverheadBytes, ciphertext.size() - af::kBlobOverheadBytes));
}

QByteArray encryptFileV1Pure(
    const QString& inputPath, const QString& outputPath, const QByteArray& key, const QByteArray& noncePrefix)
{
    QFile out(outputPath);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        throw AttachmentFileError("cannot open for writing: " + out.errorString().toStdString());
    }
    QFile in(inputPath);
    if (!in.open(QIODevice::ReadOnly)) {
        throw AttachmentFileError("cannot open for reading: " + in.errorString().toStdString());
    }
    // OpenSSL's digest: several times faster than Qt's on a large file.
    crypto::Sha256Stream digest;
    auto write = [&](const QByteArray& bytes) {
        if (out.write(bytes) != bytes.size()) {
            throw AttachmentFileError("write failed: " + out.errorString().toStdString());
        }
        digest.addData(bytes);
    };
    write(QByteArray(af::kMagic) + char(1) + u32Bytes(af::kWriterChunkBytes) + noncePrefix);
    uint64_t index = 0;
    while (true) {
        const QByteArray chunk = in.read(af::kWriterChunkBytes);
        if (chunk.isEmpty()) {
            if (in.error() != QFileDevice::NoError) {
                throw AttachmentFileError("read failed: " + in.errorString().toStdString());
            }
            break;
        }
        write(
            u32Bytes(static_cast<uint32_t>(chunk.size())) + sealDetached(key, chunkNonce(noncePrefix, index++), chunk));
    }
    if (!out.flush()) {
        throw AttachmentFileError("flush failed: " + out.errorString().toStdString());
    }
    return digest.result();
}

void decryptFileV1Pure(const QString& inputPath, const QString& outputPath, const QByteArray& key,
    const QByteArray& noncePrefix, uint32_t chunkBytes)
{
    QFile in(inputPath);
    if (!in.open(QIODevice::ReadOnly)) {
        throw AttachmentFileError("cannot open for reading: " + in.errorString().toStdString());
    }
    QFile out(outputPath);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        throw AttachmentFileError("cannot open for writing: " + out.errorString().toStdString());
    }
    int64_t chunks = 0;
    int64_t bytes = 0;
    try {
        if (!in.seek(af::kHeaderBytes)) {
            throw AttachmentFileError("seek failed");
        }
        auto readExact = [&in](qint64 n) {
            QByteArray got = in.read(n);
            if (got.size() != n) {
                throw AttachmentStateError(af::kTruncated);
            }
            return got;
        };
        for (uint64_t index = 0;; ++index) {
            const QByteArray lenBytes = in.read(4);
            if (lenBytes.isEmpty()) {
                break;
            }
            if (lenBytes.size() != 4) {
                throw AttachmentStateError(af::kTruncated);
            }
            const uint32_t len = readU32(lenBytes.constData());
            if (len > chunkBytes) {
                throw AttachmentStateError(af::kBadChunkSize);
            }
            const QByteArray tag = readExact(af::kTagBytes);
            const QByteArray ct = readExact(len);
            const QByteArray plain = openDetached(key, chunkNonce(noncePrefix, index), tag, ct);
            if (out.write(plain) != plain.size()) {
                throw AttachmentFileError("write failed: " + out.errorString().toStdString());
            }
            ++chunks;
            bytes += plain.size();
        }
        if (!out.flush()) {
            throw AttachmentFileError("flush failed: " + out.errorString().toStdString());
        }
    } catch (...) {
        in.close();
        out.close();
        QFile::remove(outputPath);
        throw AttachmentDecryptFailure{std::current_exception(), chunks, bytes};
    }
}

AttachmentNotStreamable::AttachmentNotStreamable(QString why)
    : std::runtime_error("AttachmentNotStreamable(" + why.toStdString() + ")")
    , reason(std::move(why))
{
}

AttachmentV1StreamDecryptor::AttachmentV1StreamDecryptor(QByteArray key)
    : _key(std::move(key))
{
}

void AttachmentV1StreamDecryptor::add(const QByteArray& bytes, const Sink& sink)
{
    if (bytes.isEmpty()) {
        return;
    }
    _buffer += bytes;
    qsizetype at = 0;
    if (!_noncePrefix) {
        if (_buffer.size() < af::kHeaderBytes) {
            return;
        }
        if (!hasV1Magic(_buffer)) {
            throw AttachmentNotStreamable(QStringLiteral("magic"));
        }
        if (static_cast<uint8_t>(_buffer[5]) != 1) {
            throw AttachmentNotStreamable(QStringLiteral("version"));
        }
        const uint32_t chunk = readU32(_buffer.constData() + 6);
        if (chunk < 1 || chunk > af::kMaxChunkBytes) {
            throw AttachmentNotStreamable(QStringLiteral("chunk_size"));
        }
        _chunkSize = chunk;
        _noncePrefix = _buffer.mid(10, af::kNoncePrefixBytes);
        at = af::kHeaderBytes;
    }
    while (_buffer.size() - at >= 4) {
        const uint32_t len = readU32(_buffer.constData() + at);
        if (len > _chunkSize) {
            throw AttachmentStateError(af::kBadChunkSize);
        }
        if (_buffer.size() - at < af::kRecordHeaderBytes + static_cast<qsizetype>(len)) {
            break;
        }
        const QByteArrayView tag = viewAt(_buffer, at + 4, af::kTagBytes);
        const QByteArrayView ct = viewAt(_buffer, at + af::kRecordHeaderBytes, len);
        const QByteArray plain = openDetached(_key, chunkNonce(*_noncePrefix, _chunkIndex), tag, ct);
        ++_chunkIndex;
        sink(plain);
        ++_chunks;
        _bytesOut += plain.size();
        at += af::kRecordHeaderBytes + len;
    }
    _buffer.remove(0, at);
}

} // namespace quorvell
