#pragma once

// Local message content is sealed a second time, inside the encrypted
// database, under the device's content key. Sealed form: nonce (24), tag
// (16), ciphertext; no associated data. The tag stands before the
// ciphertext, unlike the ratchet and room ciphertexts; every stored value is
// in this layout.

#include "core/secret.h"
#include "crypto/random_source.h"

#include <QByteArray>

#include <memory>

namespace quorvell {

class CryptoProvider {
public:
    virtual ~CryptoProvider() = default;
    virtual QByteArray encrypt(QByteArrayView plaintext) const = 0;
    // crypto::StateError "ciphertext too short" under 40 bytes;
    // crypto::AuthenticationError for a wrong key or altered bytes.
    virtual QByteArray decrypt(QByteArrayView sealed) const = 0;
};

class ContentCryptoProvider final : public CryptoProvider {
public:
    explicit ContentCryptoProvider(SecretBytes<32> key, RandomBytesFn random = {});
    QByteArray encrypt(QByteArrayView plaintext) const override;
    QByteArray decrypt(QByteArrayView sealed) const override;
    // A provider of its own for work on another thread, so the job owns what
    // it uses while this one may be replaced.
    std::shared_ptr<const ContentCryptoProvider> copyForWorker() const;

private:
    SecretBytes<32> _key;
    RandomBytesFn _random;
};

// Building the provider from the keychain's content key belongs to the
// secrets layer above; this layer makes one from key bytes.
struct CryptoFactory {
    static std::unique_ptr<ContentCryptoProvider> fromKey(const SecretBytes<32>& key);
};

} // namespace quorvell
