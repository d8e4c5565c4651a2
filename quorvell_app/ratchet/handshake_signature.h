#pragma once

// The initiator's proof of identity on a prekey handshake: an Ed25519
// signature of its device identity key over a fixed byte layout binding both
// device ids, the ephemeral key and the prekeys used.

#include "crypto/primitives.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

namespace quorvell {

class HandshakeSignature {
public:
    static constexpr char kPrefix[] = "quorvell-hs-sig-v1";

    // Prefix, zero byte, four 16-bit-length-prefixed fields (initiator id,
    // responder id, both trimmed; ephemeral key; signed prekey key), signed
    // prekey id (32-bit), one-time prekey presence byte and id (32-bit), all
    // big-endian. ArgumentError "handshake signature field too long".
    static QByteArray message(std::optional<int64_t> otkId, const QString& responderDeviceId,
        QByteArrayView responderSpkPub, const QString& initiatorDeviceId, QByteArrayView initiatorEphPub,
        int64_t spkId);
    // Standard base64 (padded) of the 64-byte signature.
    static QString sign(const crypto::Ed25519KeyPair& identity, QByteArrayView message);
    // Never fails: anything wrong answers false.
    static bool verify(const QString& publicKeyB64, QByteArrayView message, const QString& signatureB64);
};

} // namespace quorvell
