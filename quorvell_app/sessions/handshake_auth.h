#pragma once

// The decision on one inbound handshake's signature: whether a signature is
// required from the peer device, whether the one given holds, and which
// signer to remember once the handshake decrypts.

#include "ratchet/session_v1.h"

#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <optional>

namespace quorvell {

struct HandshakeAuthVerdict {
    static constexpr const char* kRequireAllKey = "hs_auth.require_all";
    static constexpr const char* kEnforceDisabledKey = "hs_auth.enforce_disabled";
    static constexpr const char* kCounterPrefix = "hs_auth.";
    static constexpr const char* kRejectedCounter = "hs_auth.rejected";

    QString peerDeviceId;
    std::optional<QString> signature;
    int knownKeyCount = 0;
    std::optional<QString> expectedKey;
    bool capable = false;
    bool requireAll = false;
    bool enforcementOff = false;
    bool decided = false;
    QString outcome = QStringLiteral("eval_error");
    bool rejected = false;
    std::optional<QString> signerToRemember;

    // What the store knows of the peer device, read by the manager.
    struct Facts {
        QStringList knownKeys;
        QString storedCapableKey; // trimmed; empty when none
        bool requireAllOn = false;
        bool enforceDisabledOn = false;
    };
    // Which store facts the verdict needs, in the order it reads them.
    static std::optional<QString> expectedKeyFor(const Facts& facts);
    // Whether a rejection is possible at all, so the off switch must be read.
    bool mayReject() const { return capable || requireAll || signature.has_value(); }
    static HandshakeAuthVerdict build(
        const QString& peerDeviceId, const std::optional<QString>& signature, const Facts& facts);

    // Settles the verdict for one signed prekey candidate of this device.
    void decide(const PrekeyHeaderV1& header, const QString& ownDeviceId, QByteArrayView candidateSpkPub);
};

} // namespace quorvell
