#pragma once

// The message-key engine of one-to-one device sessions ("QKS2" wires): a
// double ratchet over X25519, HKDF-SHA256 and XChaCha20-Poly1305. It holds no
// session: every operation takes a state and returns a new one, leaving the
// input untouched.

#include "core/secret.h"
#include "crypto/primitives.h"
#include "crypto/random_source.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace quorvell {

template <size_t N> SecretBytes<N> cloneSecret(const SecretBytes<N>& s)
{
    return SecretBytes<N>::fromBytes(s.data());
}

struct DoubleRatchetStateV3 {
    QString peerDeviceId;
    SecretBytes<32> rootKey;
    SecretBytes<32> dhSelfSeed; // X25519 private key before clamping
    QByteArray dhSelfPub; // 32 bytes
    std::optional<QByteArray> dhRemotePub; // 32 bytes
    std::optional<SecretBytes<32>> sendChainKey;
    std::optional<SecretBytes<32>> recvChainKey;
    int64_t ns = 0;
    int64_t nr = 0;
    int64_t pn = 0;

    // States are values; copies are explicit so key bytes are never
    // duplicated by accident.
    DoubleRatchetStateV3 clone() const;
};

struct SkippedKeyRecordV3 {
    QString dh; // standard base64 of the remote ratchet key; empty when none
    int64_t n = 0;
    SecretBytes<32> mk;
};

struct DoubleRatchetEncryptResultV3 {
    DoubleRatchetStateV3 state;
    QByteArray ciphertext; // nonce (24) + sealed body + tag (16)
};

struct DoubleRatchetDecryptResultV3 {
    DoubleRatchetStateV3 state;
    QByteArray plaintext;
    std::vector<SkippedKeyRecordV3> skipped; // oldest first
    bool consumed = false;
};

class DoubleRatchetV3 {
public:
    static constexpr int kDefaultMaxSkip = 200;

    explicit DoubleRatchetV3(
        int maxSkip = kDefaultMaxSkip, std::optional<int> maxStoredSkipped = std::nullopt, RandomBytesFn random = {});

    int maxSkip() const { return _maxSkip; }
    std::optional<int> maxStoredSkipped() const { return _maxStoredSkipped; }

    // The side that made the handshake: own = its ephemeral pair, remote =
    // the responder's signed prekey.
    DoubleRatchetStateV3 initInitiator(const crypto::X25519KeyPair& own, const QString& peerDeviceId,
        QByteArrayView remotePublicKey, const SecretBytes<32>& rootKey) const;
    // The side that accepted it: remote = the initiator's ratchet key, own =
    // the signed prekey pair that accepted the handshake.
    DoubleRatchetStateV3 initResponder(QByteArrayView remotePublicKey, const QString& peerDeviceId,
        const crypto::X25519KeyPair& own, const SecretBytes<32>& rootKey) const;

    DoubleRatchetStateV3 ensureSendChain(const DoubleRatchetStateV3& state) const;

    // aad: the exact header bytes that will be framed.
    DoubleRatchetEncryptResultV3 encrypt(
        QByteArrayView aad, QByteArrayView plaintext, const DoubleRatchetStateV3& state) const;

    // messageKey: a key found among the stored skipped keys for (dhPubB64, n),
    // or nullptr.
    DoubleRatchetDecryptResultV3 decrypt(QByteArrayView aad, QByteArrayView ciphertext, const QString& dhPubB64,
        int64_t n, int64_t pn, const SecretBytes<32>* messageKey, const DoubleRatchetStateV3& state) const;

    // The key derivations, exposed for known-answer tests.
    struct RootStep {
        SecretBytes<32> rootKey;
        SecretBytes<32> chainKey;
    };
    static RootStep kdfRk(const SecretBytes<32>& rootKey, const SecretBytes<32>& sharedSecret);
    static SecretBytes<32> kdfCk(const SecretBytes<32>& chainKey);
    static SecretBytes<32> kdfMk(const SecretBytes<32>& chainKey, int64_t n);

private:
    DoubleRatchetStateV3 _dhRatchetSend(const DoubleRatchetStateV3& state) const;
    DoubleRatchetStateV3 _dhRatchetReceive(const DoubleRatchetStateV3& state, const QByteArray& remote) const;
    void _skipMessageKeys(DoubleRatchetStateV3& state, int64_t until, std::vector<SkippedKeyRecordV3>& skipped) const;

    int _maxSkip;
    std::optional<int> _maxStoredSkipped;
    RandomBytesFn _random;
};

// Opens nonce (24) + body + tag (16) under key and aad; "ciphertext too short"
// below 40 bytes, AuthenticationError on a failed tag.
QByteArray ratchetAeadOpen(QByteArrayView key, QByteArrayView ciphertext, QByteArrayView aad);

} // namespace quorvell
