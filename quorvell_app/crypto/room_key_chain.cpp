#include "crypto/room_key_chain.h"

#include "core/base64.h"
#include "crypto/crypto_errors.h"
#include "crypto/primitives.h"

namespace quorvell {

namespace {
void appendU32Field(QByteArray& out, QByteArrayView field)
{
    const auto n = static_cast<uint32_t>(field.size());
    out.append(static_cast<char>((n >> 24) & 0xff));
    out.append(static_cast<char>((n >> 16) & 0xff));
    out.append(static_cast<char>((n >> 8) & 0xff));
    out.append(static_cast<char>(n & 0xff));
    out.append(field);
}
} // namespace

RoomKeyChain::RoomKeyChain(RandomBytesFn random)
    : _random(random ? std::move(random) : systemRandomBytes())
{
}

SecretBytes<32> RoomKeyChain::randomKey() const
{
    return secret32From(_random(32));
}

RoomChainStep RoomKeyChain::step(const SecretBytes<32>& chainKey, const QString& roomId)
{
    const QByteArray salt = roomId.toUtf8();
    return RoomChainStep{
        crypto::hkdfSha256Key(crypto::secretView(chainKey), salt, kMessageLabel),
        crypto::hkdfSha256Key(crypto::secretView(chainKey), salt, kChainLabel),
    };
}

std::optional<RoomChainAdvance> RoomKeyChain::advanceTo(
    const SecretBytes<32>& chainKey, int64_t fromCounter, const QString& roomId, int64_t targetCounter)
{
    // Unsigned difference: exact once target >= from, and free of overflow.
    if (targetCounter < fromCounter
        || static_cast<uint64_t>(targetCounter) - static_cast<uint64_t>(fromCounter) > kMaxAdvance) {
        return std::nullopt;
    }
    RoomChainAdvance out;
    SecretBytes<32> chain = SecretBytes<32>::fromBytes(chainKey.data());
    for (int64_t i = fromCounter; i < targetCounter; ++i) {
        RoomChainStep s = step(chain, roomId);
        out.skipped.emplace(i, std::move(s.messageKey));
        chain = std::move(s.nextChainKey);
    }
    RoomChainStep last = step(chain, roomId);
    out.messageKey = std::move(last.messageKey);
    out.nextChainKey = std::move(last.nextChainKey);
    return out;
}

QByteArray RoomKeyChain::aad(int64_t counter, int64_t epoch, const QString& roomId, const QString& senderDeviceId)
{
    return (roomId + QLatin1Char('|') + senderDeviceId + QLatin1Char('|') + QString::number(epoch) + QLatin1Char('|')
        + QString::number(counter))
        .toUtf8();
}

RoomSealedMessage RoomKeyChain::encrypt(
    QByteArrayView aad, const SecretBytes<32>& messageKey, QByteArrayView plaintext) const
{
    const QByteArray nonce = _random(24);
    if (nonce.size() != 24) {
        throw crypto::StateError("random source returned the wrong number of bytes");
    }
    const QByteArray sealed = crypto::xchachaEncrypt(crypto::secretView(messageKey), nonce, plaintext, aad);
    return RoomSealedMessage{
        QString::fromLatin1(b64Encode(sealed, B64::standard)), QString::fromLatin1(b64Encode(nonce, B64::standard))};
}

std::optional<QByteArray> RoomKeyChain::decrypt(
    QByteArrayView aad, const QString& ciphertextB64, const SecretBytes<32>& messageKey, const QString& nonceB64)
{
    try {
        auto ct = b64Decode(ciphertextB64.toLatin1(), B64::standard);
        auto nonce = b64Decode(nonceB64.toLatin1(), B64::standard);
        if (!ct || !nonce || nonce->size() != 24 || ct->size() < 16) {
            return std::nullopt;
        }
        return crypto::xchachaDecrypt(crypto::secretView(messageKey), *nonce, *ct, aad);
    } catch (...) {
        return std::nullopt;
    }
}

SecretBytes<32> RoomMessageSignature::newSeed()
{
    return secret32From(crypto::randomBytes(32));
}

QByteArray RoomMessageSignature::publicKeyForSeed(const SecretBytes<32>& seed)
{
    return crypto::ed25519PublicFromSeed(seed);
}

QByteArray RoomMessageSignature::signedBytes(QByteArrayView aad, QByteArrayView ciphertext, QByteArrayView nonce)
{
    QByteArray out;
    out.reserve(static_cast<qsizetype>(sizeof kLabel) + 12 + aad.size() + nonce.size() + ciphertext.size());
    out.append(kLabel);
    appendU32Field(out, aad);
    appendU32Field(out, nonce);
    appendU32Field(out, ciphertext);
    return out;
}

QByteArray RoomMessageSignature::sign(
    QByteArrayView aad, QByteArrayView ciphertext, QByteArrayView nonce, const SecretBytes<32>& seed)
{
    return crypto::ed25519Sign(seed, signedBytes(aad, ciphertext, nonce));
}

bool RoomMessageSignature::verify(QByteArrayView aad, QByteArrayView ciphertext, QByteArrayView nonce,
    QByteArrayView publicKey, QByteArrayView signature)
{
    if (publicKey.size() != 32 || signature.size() != 64) {
        return false;
    }
    try {
        return crypto::ed25519Verify(publicKey, signedBytes(aad, ciphertext, nonce), signature);
    } catch (...) {
        return false;
    }
}

QString RoomSendSlot::toString() const
{
    return QStringLiteral("RoomSendSlot(%1, epoch=%2, counter=%3, key=<redacted>)").arg(roomId).arg(epoch).arg(counter);
}

QString RoomRecvSlot::toString() const
{
    return QStringLiteral("RoomRecvSlot(%1, from=%2, epoch=%3, counter=%4, key=<redacted>)")
        .arg(roomId, from)
        .arg(epoch)
        .arg(counter);
}

} // namespace quorvell
