#include "crypto/content_crypto_provider.h"

#include "crypto/crypto_errors.h"
#include "crypto/primitives.h"

namespace quorvell {

namespace {
constexpr qsizetype kNonce = 24;
constexpr qsizetype kTag = 16;
} // namespace

ContentCryptoProvider::ContentCryptoProvider(SecretBytes<32> key, RandomBytesFn random)
    : _key(std::move(key))
    , _random(random ? std::move(random) : systemRandomBytes())
{
}

std::shared_ptr<const ContentCryptoProvider> ContentCryptoProvider::copyForWorker() const
{
    return std::make_shared<const ContentCryptoProvider>(SecretBytes<32>::fromBytes(_key.data()), _random);
}

QByteArray ContentCryptoProvider::encrypt(QByteArrayView plaintext) const
{
    const QByteArray nonce = _random(kNonce);
    if (nonce.size() != kNonce) {
        throw crypto::StateError("random source returned the wrong number of bytes");
    }
    const QByteArray sealed = crypto::xchachaEncrypt(crypto::secretView(_key), nonce, plaintext);
    QByteArray out;
    out.reserve(kNonce + sealed.size());
    out.append(nonce);
    out.append(sealed.right(kTag));
    out.append(sealed.left(sealed.size() - kTag));
    return out;
}

QByteArray ContentCryptoProvider::decrypt(QByteArrayView sealed) const
{
    if (sealed.size() < kNonce + kTag) {
        throw crypto::StateError("ciphertext too short");
    }
    QByteArray ctAndTag;
    ctAndTag.reserve(sealed.size() - kNonce);
    ctAndTag.append(sealed.sliced(kNonce + kTag));
    ctAndTag.append(sealed.sliced(kNonce, kTag));
    auto opened = crypto::xchachaDecrypt(crypto::secretView(_key), sealed.first(kNonce), ctAndTag);
    if (!opened) {
        throw crypto::AuthenticationError();
    }
    return std::move(*opened);
}

std::unique_ptr<ContentCryptoProvider> CryptoFactory::fromKey(const SecretBytes<32>& key)
{
    return std::make_unique<ContentCryptoProvider>(SecretBytes<32>::fromBytes(key.data()));
}

} // namespace quorvell
