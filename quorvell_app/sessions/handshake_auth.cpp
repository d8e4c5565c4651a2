// The handshake-authentication decision.
#include "sessions/handshake_auth.h"

#include "core/base64.h"
#include "ratchet/handshake_signature.h"

namespace quorvell {

std::optional<QString> HandshakeAuthVerdict::expectedKeyFor(const Facts& facts)
{
    if (!facts.storedCapableKey.isEmpty() && facts.knownKeys.contains(facts.storedCapableKey)) {
        return facts.storedCapableKey;
    }
    if (facts.knownKeys.size() == 1) {
        return facts.knownKeys.front();
    }
    return std::nullopt;
}

HandshakeAuthVerdict HandshakeAuthVerdict::build(
    const QString& peerDeviceId, const std::optional<QString>& signature, const Facts& facts)
{
    HandshakeAuthVerdict v;
    v.peerDeviceId = peerDeviceId;
    v.signature = signature;
    v.knownKeyCount = static_cast<int>(facts.knownKeys.size());
    v.expectedKey = expectedKeyFor(facts);
    v.capable = !facts.storedCapableKey.isEmpty() && v.expectedKey && *v.expectedKey == facts.storedCapableKey;
    v.requireAll = v.expectedKey && facts.requireAllOn;
    v.enforcementOff = v.mayReject() && facts.enforceDisabledOn;
    return v;
}

void HandshakeAuthVerdict::decide(
    const PrekeyHeaderV1& header, const QString& ownDeviceId, QByteArrayView candidateSpkPub)
{
    decided = true;
    signerToRemember.reset();
    rejected = false;
    try {
        const bool strict = capable || (requireAll && knownKeyCount == 1);
        bool reject = false;
        if (!expectedKey) {
            outcome = knownKeyCount > 0 ? QStringLiteral("key_conflict")
                : signature             ? QStringLiteral("unknown_signed")
                                        : QStringLiteral("unknown_unsigned");
        } else if (signature) {
            const auto eph = b64Decode(header.senderEphPubB64);
            if (!eph) {
                throw std::runtime_error("bad sender_eph_pub_b64");
            }
            const QByteArray message = HandshakeSignature::message(
                header.otkId, ownDeviceId, candidateSpkPub, header.senderDeviceId, *eph, header.spkId);
            if (HandshakeSignature::verify(*expectedKey, message, *signature)) {
                outcome = QStringLiteral("ok");
                signerToRemember = expectedKey;
            } else {
                // A signature that is there but does not hold is refused
                // whatever the peer is known for: accepting it would let
                // anyone who strips or forges one through.
                outcome = QStringLiteral("bad");
                reject = true;
            }
        } else {
            outcome = QStringLiteral("missing");
            reject = strict;
        }
        if (reject && enforcementOff) {
            outcome += QStringLiteral("_switch_off");
            reject = false;
        }
        rejected = reject;
    } catch (...) {
        outcome = QStringLiteral("eval_error");
        rejected = false;
        signerToRemember.reset();
    }
}

} // namespace quorvell
