#include "ratchet/double_ratchet_v3.h"

#include "core/base64.h"
#include "crypto/crypto_errors.h"

#include <charconv>
#include <cstring>
#include <string>

namespace quorvell {

namespace {

constexpr char kLabelRootRk[] = "quorvell/dr/rk/v1/rk";
constexpr char kLabelRootCk[] = "quorvell/dr/rk/v1/ck";
constexpr char kLabelChainStep[] = "quorvell/dr/ck_step/v1";
constexpr char kLabelMessagePrefix[] = "quorvell/dr/mk/v1/";
constexpr qsizetype kNonceBytes = 24;
constexpr qsizetype kTagBytes = 16;

SecretBytes<32> dh(const SecretBytes<32>& own, QByteArrayView remote)
{
    auto shared = crypto::x25519(own, remote);
    if (!shared) {
        throw crypto::ArgumentError("invalid X25519 public key");
    }
    return std::move(*shared);
}

} // namespace

DoubleRatchetStateV3 DoubleRatchetStateV3::clone() const
{
    DoubleRatchetStateV3 s;
    s.peerDeviceId = peerDeviceId;
    s.rootKey = cloneSecret(rootKey);
    s.dhSelfSeed = cloneSecret(dhSelfSeed);
    s.dhSelfPub = dhSelfPub;
    s.dhRemotePub = dhRemotePub;
    if (sendChainKey) {
        s.sendChainKey = cloneSecret(*sendChainKey);
    }
    if (recvChainKey) {
        s.recvChainKey = cloneSecret(*recvChainKey);
    }
    s.ns = ns;
    s.nr = nr;
    s.pn = pn;
    return s;
}

DoubleRatchetV3::DoubleRatchetV3(int maxSkip, std::optional<int> maxStoredSkipped, RandomBytesFn random)
    : _maxSkip(maxSkip)
    , _maxStoredSkipped(maxStoredSkipped)
    , _random(random ? std::move(random) : systemRandomBytes())
{
}

DoubleRatchetV3::RootStep DoubleRatchetV3::kdfRk(const SecretBytes<32>& rootKey, const SecretBytes<32>& sharedSecret)
{
    // Two separate derivations from the same inputs, not one 64-byte output.
    return RootStep{
        crypto::hkdfSha256Key(crypto::secretView(sharedSecret), crypto::secretView(rootKey), kLabelRootRk),
        crypto::hkdfSha256Key(crypto::secretView(sharedSecret), crypto::secretView(rootKey), kLabelRootCk),
    };
}

SecretBytes<32> DoubleRatchetV3::kdfCk(const SecretBytes<32>& chainKey)
{
    return crypto::hkdfSha256Key(crypto::secretView(chainKey), {}, kLabelChainStep);
}

SecretBytes<32> DoubleRatchetV3::kdfMk(const SecretBytes<32>& chainKey, int64_t n)
{
    // The label on the stack: this runs for every message and skipped key.
    char label[64];
    const size_t prefix = std::strlen(kLabelMessagePrefix);
    std::memcpy(label, kLabelMessagePrefix, prefix);
    const auto end = std::to_chars(label + prefix, label + sizeof label, n).ptr;
    return crypto::hkdfSha256Key(crypto::secretView(chainKey), {}, QByteArrayView(label, end - label));
}

DoubleRatchetStateV3 DoubleRatchetV3::initInitiator(const crypto::X25519KeyPair& own, const QString& peerDeviceId,
    QByteArrayView remotePublicKey, const SecretBytes<32>& rootKey) const
{
    if (own.publicKey.size() != 32) {
        throw crypto::StateError("unexpected key material");
    }
    auto step = kdfRk(rootKey, dh(own.privateKey, remotePublicKey));
    DoubleRatchetStateV3 s;
    s.peerDeviceId = peerDeviceId;
    s.rootKey = std::move(step.rootKey);
    s.dhSelfSeed = cloneSecret(own.privateKey);
    s.dhSelfPub = own.publicKey;
    s.dhRemotePub = remotePublicKey.toByteArray();
    s.sendChainKey = std::move(step.chainKey);
    return s;
}

DoubleRatchetStateV3 DoubleRatchetV3::initResponder(QByteArrayView remotePublicKey, const QString& peerDeviceId,
    const crypto::X25519KeyPair& own, const SecretBytes<32>& rootKey) const
{
    if (own.publicKey.size() != 32) {
        throw crypto::StateError("unexpected key material");
    }
    auto step = kdfRk(rootKey, dh(own.privateKey, remotePublicKey));
    DoubleRatchetStateV3 s;
    s.peerDeviceId = peerDeviceId;
    s.rootKey = std::move(step.rootKey);
    s.dhSelfSeed = cloneSecret(own.privateKey);
    s.dhSelfPub = own.publicKey;
    s.dhRemotePub = remotePublicKey.toByteArray();
    s.recvChainKey = std::move(step.chainKey);
    return s;
}

DoubleRatchetStateV3 DoubleRatchetV3::_dhRatchetSend(const DoubleRatchetStateV3& state) const
{
    if (!state.dhRemotePub) {
        throw crypto::StateError("missing remote dh pub");
    }
    SecretBytes<32> seed = randomSecret32(_random);
    QByteArray pub = crypto::x25519PublicFromPrivate(seed);
    auto step = kdfRk(state.rootKey, dh(seed, *state.dhRemotePub));
    DoubleRatchetStateV3 s = state.clone();
    s.rootKey = std::move(step.rootKey);
    s.dhSelfSeed = std::move(seed);
    s.dhSelfPub = pub;
    s.sendChainKey = std::move(step.chainKey);
    s.pn = state.ns;
    s.ns = 0;
    return s;
}

DoubleRatchetStateV3 DoubleRatchetV3::_dhRatchetReceive(
    const DoubleRatchetStateV3& state, const QByteArray& remote) const
{
    // The own ratchet pair, the sending chain, ns and pn stay: a side makes a
    // new ratchet pair only when it has no sending chain at all.
    auto step = kdfRk(state.rootKey, dh(state.dhSelfSeed, remote));
    DoubleRatchetStateV3 s = state.clone();
    s.rootKey = std::move(step.rootKey);
    s.dhRemotePub = remote;
    s.recvChainKey = std::move(step.chainKey);
    s.nr = 0;
    return s;
}

void DoubleRatchetV3::_skipMessageKeys(
    DoubleRatchetStateV3& state, int64_t until, std::vector<SkippedKeyRecordV3>& skipped) const
{
    if (!state.recvChainKey || until < state.nr) {
        return;
    }
    if (until - state.nr > _maxSkip) {
        throw crypto::StateError("too many skipped messages");
    }
    const QString dhText
        = state.dhRemotePub ? QString::fromLatin1(b64Encode(*state.dhRemotePub, B64::standard)) : QString();
    SecretBytes<32> chain = cloneSecret(*state.recvChainKey);
    for (int64_t i = state.nr; i < until; ++i) {
        skipped.push_back(SkippedKeyRecordV3{dhText, i, kdfMk(chain, i)});
        chain = kdfCk(chain);
    }
    state.recvChainKey = std::move(chain);
    state.nr = until;
}

DoubleRatchetStateV3 DoubleRatchetV3::ensureSendChain(const DoubleRatchetStateV3& state) const
{
    return state.sendChainKey ? state.clone() : _dhRatchetSend(state);
}

DoubleRatchetEncryptResultV3 DoubleRatchetV3::encrypt(
    QByteArrayView aad, QByteArrayView plaintext, const DoubleRatchetStateV3& state) const
{
    DoubleRatchetStateV3 s = state.sendChainKey ? state.clone() : _dhRatchetSend(state);
    SecretBytes<32> mk = kdfMk(*s.sendChainKey, s.ns);
    SecretBytes<32> next = kdfCk(*s.sendChainKey);
    const QByteArray nonce = _random(kNonceBytes);
    if (nonce.size() != kNonceBytes) {
        throw crypto::StateError("random source returned the wrong number of bytes");
    }
    QByteArray out = crypto::xchachaSealWithNonce(crypto::secretView(mk), nonce, plaintext, aad);
    s.sendChainKey = std::move(next);
    s.ns += 1;
    return DoubleRatchetEncryptResultV3{std::move(s), std::move(out)};
}

QByteArray ratchetAeadOpen(QByteArrayView key, QByteArrayView ciphertext, QByteArrayView aad)
{
    if (ciphertext.size() < kNonceBytes + kTagBytes) {
        throw crypto::StateError("ciphertext too short");
    }
    auto opened = crypto::xchachaDecrypt(key, ciphertext.first(kNonceBytes), ciphertext.sliced(kNonceBytes), aad);
    if (!opened) {
        throw crypto::AuthenticationError();
    }
    return std::move(*opened);
}

DoubleRatchetDecryptResultV3 DoubleRatchetV3::decrypt(QByteArrayView aad, QByteArrayView ciphertext,
    const QString& dhPubB64, int64_t n, int64_t pn, const SecretBytes<32>* messageKey,
    const DoubleRatchetStateV3& state) const
{
    if (messageKey) {
        QByteArray plain = ratchetAeadOpen(crypto::secretView(*messageKey), ciphertext, aad);
        return DoubleRatchetDecryptResultV3{state.clone(), std::move(plain), {}, true};
    }
    auto headerKey = b64Decode(dhPubB64.toLatin1(), B64::standard);
    if (!headerKey) {
        throw crypto::FormatError("dh_pub_b64: not base64");
    }
    DoubleRatchetStateV3 s = state.clone();
    std::vector<SkippedKeyRecordV3> skipped;
    if (!s.dhRemotePub || *s.dhRemotePub != *headerKey) {
        _skipMessageKeys(s, pn, skipped);
        s = _dhRatchetReceive(s, *headerKey);
    }
    _skipMessageKeys(s, n, skipped);
    if (!s.recvChainKey) {
        throw crypto::StateError("missing recv chain key");
    }
    SecretBytes<32> mk = kdfMk(*s.recvChainKey, s.nr);
    QByteArray plain = ratchetAeadOpen(crypto::secretView(mk), ciphertext, aad);
    s.recvChainKey = kdfCk(*s.recvChainKey);
    s.nr += 1;
    if (_maxStoredSkipped && *_maxStoredSkipped >= 0 && static_cast<size_t>(*_maxStoredSkipped) < skipped.size()) {
        // Keep the newest; the older keys are dropped for good.
        skipped.erase(skipped.begin(), skipped.end() - *_maxStoredSkipped);
    }
    return DoubleRatchetDecryptResultV3{std::move(s), std::move(plain), std::move(skipped), false};
}

} // namespace quorvell
