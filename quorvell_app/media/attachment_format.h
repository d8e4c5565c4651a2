#pragma once

// The two attachment ciphertext formats and their plain (thread-free) readers
// and writers. Every attachment is sealed under its own random 32-byte file
// key with XChaCha20-Poly1305, no associated data, tag kept apart:
//
//   chunked file "QATT1" (version 1): magic, version byte 1, chunk size
//   (u32 BE), 16-byte nonce prefix, then records [L u32 BE][tag 16][ct L];
//   the nonce of record i is the prefix followed by i as u64 BE.
//
//   single blob (version 0): nonce 24, tag 16, ciphertext.
//
// The chunked format carries no end marker and no total length, so a reader
// cannot tell a file cut at a record boundary from a whole one by itself:
// every chunked reader here takes the size the sender declared and refuses a
// file of any other length. A record longer than the header's chunk size is
// refused before it is read, so a sender cannot make a reader hold an
// arbitrary amount of memory.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace quorvell {

namespace attachment_format {
inline constexpr char kMagic[] = "QATT1";
inline constexpr int kMagicBytes = 5;
inline constexpr int kHeaderBytes = 26;
inline constexpr int kRecordHeaderBytes = 20;
inline constexpr int kTagBytes = 16;
inline constexpr int kNoncePrefixBytes = 16;
inline constexpr int kBlobNonceBytes = 24;
inline constexpr int kBlobOverheadBytes = 40;
inline constexpr uint32_t kWriterChunkBytes = 65'536;
inline constexpr uint32_t kMaxChunkBytes = 4'194'304;
inline constexpr int kFileKeyBytes = 32;

// Messages of the state errors below; callers classify failures by them.
inline constexpr char kBadFileKey[] = "bad file_key";
inline constexpr char kBadChunkSize[] = "bad chunk size";
inline constexpr char kTruncated[] = "truncated attachment";
inline constexpr char kTooShort[] = "ciphertext too short";
inline constexpr char kUnsupportedVersion[] = "unsupported attachment version: ";
inline constexpr char kSizeMismatch[] = "attachment size mismatch";
inline constexpr char kSizeNotDeclared[] = "attachment size not declared";
} // namespace attachment_format

// A format or key failure; message() is one of the texts above.
class AttachmentStateError : public std::runtime_error {
public:
    explicit AttachmentStateError(const std::string& message)
        : std::runtime_error(message)
    {
    }
    QString message() const { return QString::fromStdString(what()); }
};

// A chunk (or blob) that does not authenticate: wrong key or altered bytes.
class AttachmentAuthError : public std::runtime_error {
public:
    AttachmentAuthError()
        : std::runtime_error("attachment authentication failed")
    {
    }
};

// A file that could not be opened, read or written.
class AttachmentFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The type name diagnostics and result reasons carry for an error.
QString attachmentErrorTypeName(const std::exception& error);
QString attachmentErrorTypeName(const std::exception_ptr& error);

// Decodes a standard base64 file key; AttachmentStateError "bad file_key"
// for anything that is not 32 bytes once decoded.
QByteArray decodeFileKey(const QString& fileKeyB64);

bool hasV1Magic(const QByteArray& bytes);
// The header's chunk size when the bytes begin a version-1 file (no upper
// bound applied); none for fewer than 10 bytes, no magic, another version
// byte or a chunk size of 0.
std::optional<uint32_t> v1ChunkSizeOf(const QByteArray& leading);
std::optional<uint32_t> v1ChunkSizeOfFile(const QString& path);

// True when the error means the ciphertext or the key is bad (retrying the
// same bytes cannot help).
bool isDataDecryptFailure(const std::exception_ptr& error);
bool isDataDecryptFailure(const std::exception& error);

// Ciphertext size of a chunked file for a plaintext of `plainBytes`.
int64_t v1EncryptedSize(int64_t plainBytes);

QByteArray encryptV0Pure(const QByteArray& plaintext, const QByteArray& key);
QByteArray encryptV0WithNonce(const QByteArray& plaintext, const QByteArray& key, const QByteArray& nonce);
// Whole-ciphertext reader of either form. declaredSizeBytes: the size the
// attachment's sender declared, required for the chunked form.
QByteArray decryptDownloadedPure(
    const QByteArray& ciphertext, const QByteArray& key, std::optional<int64_t> declaredSizeBytes);
// In-memory chunked writer (the file writer's twin), for small payloads and tests.
QByteArray encryptV1Pure(const QByteArray& plaintext, const QByteArray& key, const QByteArray& noncePrefix,
    uint32_t chunkBytes = attachment_format::kWriterChunkBytes);

// Writes a chunked file one chunk at a time; answers the SHA-256 of the
// whole written file. A partly written output is left for the caller.
QByteArray encryptFileV1Pure(
    const QString& inputPath, const QString& outputPath, const QByteArray& key, const QByteArray& noncePrefix);

// What stopped a chunked file decryption once both files were open, with
// the progress made before it (the partial output is already deleted).
struct AttachmentDecryptFailure {
    std::exception_ptr error;
    int64_t chunksOk = 0;
    int64_t bytesWritten = 0;
};

// Decrypts a chunked file record by record. Throws AttachmentDecryptFailure
// for failures after both files are open; opening failures pass unchanged.
void decryptFileV1Pure(const QString& inputPath, const QString& outputPath, const QByteArray& key,
    const QByteArray& noncePrefix, uint32_t chunkBytes);

// A record reader that takes the file in arbitrary pieces (a download that
// is still growing). Throws AttachmentNotStreamable for a bad header, the
// cipher's failure for a bad record and AttachmentStateError "bad chunk
// size" for a record longer than the header's chunk size.
class AttachmentNotStreamable : public std::runtime_error {
public:
    explicit AttachmentNotStreamable(QString reason);
    QString reason;
};

class AttachmentV1StreamDecryptor {
public:
    using Sink = std::function<void(const QByteArray& plaintext)>;
    explicit AttachmentV1StreamDecryptor(QByteArray key);

    void add(const QByteArray& bytes, const Sink& sink);
    bool cleanEnd() const { return _noncePrefix.has_value() && _buffer.isEmpty(); }
    int64_t chunks() const { return _chunks; }
    int64_t bytesOut() const { return _bytesOut; }
    uint32_t chunkSize() const { return _chunkSize; }

private:
    QByteArray _key;
    QByteArray _buffer;
    std::optional<QByteArray> _noncePrefix;
    uint64_t _chunkIndex = 0;
    uint32_t _chunkSize = 0;
    int64_t _chunks = 0;
    int64_t _bytesOut = 0;
};

} // namespace quorvell
