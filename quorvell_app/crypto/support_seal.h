#pragma once

// Sealed boxes between a device and the support desk: a fresh ephemeral
// X25519 key per message, HKDF-SHA256 over the shared secret with salt
// E || recipient key, and XChaCha20-Poly1305 without associated data.
// Sealed form (standard base64): E (32), nonce (24), ciphertext, tag (16).

#include "crypto/random_source.h"

#include <QByteArray>
#include <QString>

namespace quorvell {

class SupportSeal {
public:
    static constexpr char kLabel[] = "quorvell/support/seal/v1";
    static constexpr qsizetype kMinSealedBytes = 72;

    explicit SupportSeal(RandomBytesFn random = {});

    // ArgumentError "support seal: private seed must be 32 bytes, got N".
    static QByteArray publicKeyFromSeed(QByteArrayView seed);
    // ArgumentError "support seal: recipient public key must be 32 bytes, got N"
    // before any random bytes are drawn.
    QString seal(QByteArrayView plaintext, QByteArrayView recipientPublicKey) const;
    // FormatError "support seal: not valid base64" / "support seal: wire too
    // short"; AuthenticationError for a wrong key or altered bytes.
    static QByteArray open(QByteArrayView recipientSeed, const QString& sealed);

private:
    RandomBytesFn _random;
};

} // namespace quorvell
