#include "crypto/support_seal.h"

#include "core/base64.h"
#include "core/secret.h"
#include "crypto/crypto_errors.h"
#include "crypto/primitives.h"

#include <string>

namespace quorvell {

namespace {

void requireLen(QByteArrayView bytes, const char* what)
{
    if (bytes.size() != 32) {
        throw crypto::ArgumentError(
            std::string("support seal: ") + what + " must be 32 bytes, got " + std::to_string(bytes.size()));
    }
}

SecretBytes<32> seedOf(QByteArrayView bytes)
{
    return SecretBytes<32>::fromBytes(reinterpret_cast<const uint8_t*>(bytes.data()));
}

SecretBytes<32> deriveKey(
    QByteArrayView ephemeralPub, const SecretBytes<32>& own, QByteArrayView peerPub, QByteArrayView recipientPub)
{
    auto shared = crypto::x25519(own, peerPub);
    if (!shared) {
        throw crypto::ArgumentError("invalid X25519 public key");
    }
    QByteArray salt;
    salt.reserve(64);
    salt.append(ephemeralPub);
    salt.append(recipientPub);
    return crypto::hkdfSha256Key(crypto::secretView(*shared), salt, SupportSeal::kLabel);
}

} // namespace

SupportSeal::SupportSeal(RandomBytesFn random)
    : _random(random ? std::move(random) : systemRandomBytes())
{
}

QByteArray SupportSeal::publicKeyFromSeed(QByteArrayView seed)
{
    requireLen(seed, "private seed");
    return crypto::x25519PublicFromPrivate(seedOf(seed));
}

QString SupportSeal::seal(QByteArrayView plaintext, QByteArrayView recipientPublicKey) const
{
    requireLen(recipientPublicKey, "recipient public key");
    QByteArray ephBytes = _random(32);
    if (ephBytes.size() != 32) {
        throw crypto::StateError("random source returned the wrong number of bytes");
    }
    const SecretBytes<32> eph = seedOf(ephBytes);
    secureWipe(ephBytes);
    const QByteArray ephPub = crypto::x25519PublicFromPrivate(eph);
    const SecretBytes<32> key = deriveKey(ephPub, eph, recipientPublicKey, recipientPublicKey);
    const QByteArray nonce = _random(24);
    if (nonce.size() != 24) {
        throw crypto::StateError("random source returned the wrong number of bytes");
    }
    QByteArray out = ephPub + nonce + crypto::xchachaEncrypt(crypto::secretView(key), nonce, plaintext);
    return QString::fromLatin1(b64Encode(out, B64::standard));
}

QByteArray SupportSeal::open(QByteArrayView recipientSeed, const QString& sealed)
{
    requireLen(recipientSeed, "recipient private seed");
    auto bytes = b64Decode(sealed.trimmed().toLatin1(), B64::standard);
    if (!bytes) {
        throw crypto::FormatError("support seal: not valid base64");
    }
    if (bytes->size() < kMinSealedBytes) {
        throw crypto::FormatError("support seal: wire too short");
    }
    const QByteArrayView all(*bytes);
    const QByteArrayView eph = all.first(32);
    const SecretBytes<32> own = seedOf(recipientSeed);
    const QByteArray ownPub = crypto::x25519PublicFromPrivate(own);
    const SecretBytes<32> key = deriveKey(eph, own, eph, ownPub);
    auto opened = crypto::xchachaDecrypt(crypto::secretView(key), all.sliced(32, 24), all.sliced(56));
    if (!opened) {
        throw crypto::AuthenticationError();
    }
    return std::move(*opened);
}

} // namespace quorvell
