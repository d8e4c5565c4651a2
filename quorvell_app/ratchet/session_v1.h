#pragma once

// The prekey handshake: an initiator combines a fresh ephemeral X25519 key
// with the peer's signed prekey (and a one-time prekey when offered); the
// responder repeats the computation from the first message's header. Both end
// with the same root key and a pair of chain keys.

#include "core/json.h"
#include "core/secret.h"
#include "crypto/primitives.h"
#include "ratchet/double_ratchet_v3.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace quorvell {

struct PrekeyHeaderV1 {
    QString senderDeviceId;
    QString senderEphPubB64;
    int64_t spkId = 0;
    std::optional<int64_t> otkId;

    // Keys in order: "sender_device_id", "sender_eph_pub_b64", "spk_id",
    // then "otk_id" when present.
    Json toJson() const;
    // FormatError for a missing or non-text sender field, a missing or
    // non-numeric "spk_id" or a non-numeric "otk_id"; numbers are truncated.
    static PrekeyHeaderV1 fromJson(const Json& json);
};

struct SessionStateV1 {
    QString peerDeviceId;
    SecretBytes<32> rootKey;
    SecretBytes<32> sendChainKey;
    SecretBytes<32> recvChainKey;
    int64_t sendCount = 0;
    int64_t recvCount = 0;

    SessionStateV1 clone() const;
    // "peer_device_id", "root_key_b64", "send_chain_key_b64",
    // "recv_chain_key_b64", "send_count", "recv_count".
    Json toJson() const;
    static SessionStateV1 fromJson(const Json& json);
};

struct PrekeyInitiatorResultV1 {
    crypto::X25519KeyPair ephKeyPair; // becomes the initiator's first ratchet pair
    PrekeyHeaderV1 header;
    SessionStateV1 session;
};

class PrekeyHandshakeV1 {
public:
    explicit PrekeyHandshakeV1(RandomBytesFn random = {});

    // The one-time prekey counts only when both its id and key are given.
    PrekeyInitiatorResultV1 initiatorCreate(const QString& peerDeviceId, std::optional<int64_t> otkId,
        const std::optional<QString>& otkPubB64, int64_t spkId, const QString& spkPubB64,
        const QString& ownDeviceId) const;

    // StateError "header sender_device_id mismatch" or "missing one-time
    // prekey N required by initiator handshake".
    SessionStateV1 responderAccept(const PrekeyHeaderV1& header, const QString& expectedPeerDeviceId,
        const crypto::X25519KeyPair* oneTimePrekey, const crypto::X25519KeyPair& signedPrekey) const;

private:
    static SessionStateV1 _deriveSession(const QString& peerDeviceId, QByteArrayView input, bool initiator);
    RandomBytesFn _random;
};

struct RatchetDecryptResultV1 {
    SessionStateV1 state;
    QByteArray plaintext;
};

// Opens messages of a legacy session: one fixed receiving chain, no skipping,
// no reordering. Only the receiving chain key and count change.
class SessionRatchetV1 {
public:
    static constexpr char kMessageLabelPrefix[] = "quorvell/mk/v1/";
    static constexpr char kChainStepLabel[] = "quorvell/ck_step/v1";

    // body: nonce (24) + ciphertext + tag (16). StateError "ciphertext too
    // short" below 40 bytes; AuthenticationError for a wrong key, a gap, a
    // repeat or altered bytes (the state is then unchanged).
    RatchetDecryptResultV1 decrypt(QByteArrayView body, const SessionStateV1& state) const;
};

} // namespace quorvell
