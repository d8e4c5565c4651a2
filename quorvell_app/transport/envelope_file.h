#pragma once

// The offline envelope file: already-encrypted outgoing messages of one
// conversation, carried by hand (a shared file, a storage stick) when no
// server is reachable. The sending device signs the file with its identity
// key; the receiver checks the signature (and, when it knows the sender's
// key, that it is that key) before it feeds anything to its decryption.

#include "crypto/primitives.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <nlohmann/json_fwd.hpp>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

namespace quorvell {

// One carried ciphertext; every text trimmed.
struct OfflineEnvelope {
    static constexpr qsizetype kMaxIdChars = 128;
    static constexpr qsizetype kMaxCiphertextChars = 2'097'152;

    QString msgId;
    QString toDeviceId;
    QString ciphertextB64; // the relay envelope ciphertext, standard base64

    // {"msg_id", "to_device_id", "ciphertext_b64"}
    nlohmann::ordered_json toJson() const;
    // None when a field is empty or too long after trimming. A field of
    // another JSON type than text (or null) throws std::invalid_argument.
    static std::optional<OfflineEnvelope> tryParse(const nlohmann::ordered_json& obj);

    bool operator==(const OfflineEnvelope&) const = default;
};

// A file whose signature (and sender key, when one was known) checked out.
struct ParsedEnvelopeFile {
    QString fromDeviceId;
    std::vector<OfflineEnvelope> envelopes;
    bool senderKnown = false; // a known key was supplied and it matched
};

// A file that is no valid envelope file; code() is one of "too_large",
// "not_json", "bad_format", "too_many", "bad_envelope",
// "sender_key_mismatch", "bad_signature".
class EnvelopeFileException : public std::runtime_error {
public:
    explicit EnvelopeFileException(QString code);
    const QString& code() const { return _code; }

private:
    QString _code;
};

class EnvelopeFile {
public:
    static constexpr int kVersion = 1;
    static constexpr size_t kMaxEnvelopes = 500;
    static constexpr qsizetype kMaxFileBytes = 8'388'608;
    static constexpr const char* kMimeType = "application/x-quorvell-envelopes";

    // The file's bytes. Throws std::invalid_argument "no envelopes" or
    // "too many envelopes".
    static QCoro::Task<QByteArray> build(int64_t createdAtMs, const crypto::Ed25519KeyPair& identity,
        std::vector<OfflineEnvelope> envelopes, QString fromDeviceId);
    // Checks in a fixed order and throws EnvelopeFileException with the first
    // failing check's code; a field of the wrong JSON type throws
    // std::invalid_argument instead (the file could not be read at all).
    static QCoro::Task<ParsedEnvelopeFile> parse(
        QByteArray bytes, std::optional<QString> knownIdentityPubB64 = std::nullopt);
    // "messages-" plus the UTC date (year, month, day) plus ".quorvell".
    static QString suggestedFileName(const QDateTime& time);

    // What the signature covers: "quorvell-envelope-file-v1", a line feed
    // and the compact JSON of {"v", "from_device_id", "created_at_ms",
    // "envelopes"}.
    static QByteArray signingBytes(
        const QString& fromDeviceId, int64_t createdAtMs, const std::vector<OfflineEnvelope>& envelopes);
};

} // namespace quorvell
