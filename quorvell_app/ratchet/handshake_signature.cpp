#include "ratchet/handshake_signature.h"

#include "core/base64.h"
#include "crypto/crypto_errors.h"

namespace quorvell {

namespace {

void appendU16Field(QByteArray& out, QByteArrayView field)
{
    if (field.size() > 65'535) {
        throw crypto::ArgumentError("handshake signature field too long");
    }
    out.append(static_cast<char>((field.size() >> 8) & 0xff));
    out.append(static_cast<char>(field.size() & 0xff));
    out.append(field);
}

void appendU32(QByteArray& out, int64_t value)
{
    const auto v = static_cast<uint32_t>(value);
    out.append(static_cast<char>((v >> 24) & 0xff));
    out.append(static_cast<char>((v >> 16) & 0xff));
    out.append(static_cast<char>((v >> 8) & 0xff));
    out.append(static_cast<char>(v & 0xff));
}

} // namespace

QByteArray HandshakeSignature::message(std::optional<int64_t> otkId, const QString& responderDeviceId,
    QByteArrayView responderSpkPub, const QString& initiatorDeviceId, QByteArrayView initiatorEphPub, int64_t spkId)
{
    QByteArray out;
    out.append(kPrefix);
    out.append('\0');
    appendU16Field(out, initiatorDeviceId.trimmed().toUtf8());
    appendU16Field(out, responderDeviceId.trimmed().toUtf8());
    appendU16Field(out, initiatorEphPub);
    appendU16Field(out, responderSpkPub);
    appendU32(out, spkId);
    out.append(otkId ? '\1' : '\0');
    appendU32(out, otkId.value_or(0));
    return out;
}

QString HandshakeSignature::sign(const crypto::Ed25519KeyPair& identity, QByteArrayView message)
{
    return QString::fromLatin1(b64Encode(crypto::ed25519Sign(identity, message), B64::standard));
}

bool HandshakeSignature::verify(const QString& publicKeyB64, QByteArrayView message, const QString& signatureB64)
{
    try {
        auto pub = b64Decode(publicKeyB64.trimmed().toLatin1(), B64::standard);
        auto sig = b64Decode(signatureB64.trimmed().toLatin1(), B64::standard);
        if (!pub || !sig || pub->size() != 32 || sig->size() != 64) {
            return false;
        }
        return crypto::ed25519Verify(*pub, message, *sig);
    } catch (...) {
        return false;
    }
}

} // namespace quorvell
