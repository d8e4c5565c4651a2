#include "ratchet/session_v1.h"

#include "core/base64.h"
#include "core/json.h"
#include "crypto/crypto_errors.h"

#include <cstring>

namespace quorvell {

namespace {

constexpr char kLabelRoot[] = "quorvell/root/v1";
constexpr char kLabelCk0[] = "quorvell/ck0/v1";
constexpr char kLabelCk1[] = "quorvell/ck1/v1";

QByteArray decodeKey(const QString& b64, const char* what)
{
    auto bytes = b64Decode(b64.trimmed().toLatin1(), B64::standard);
    if (!bytes) {
        throw crypto::FormatError(std::string(what) + ": not base64");
    }
    return *bytes;
}

SecretBytes<32> agree(const SecretBytes<32>& own, QByteArrayView remote)
{
    auto shared = crypto::x25519(own, remote);
    if (!shared) {
        throw crypto::ArgumentError("invalid X25519 public key");
    }
    return std::move(*shared);
}

const Json& required(const Json& obj, const char* key)
{
    const Json* v = json::member(obj, key);
    if (!v || v->is_null()) {
        throw crypto::FormatError(std::string(key) + ": missing");
    }
    return *v;
}

int64_t requiredInt(const Json& obj, const char* key)
{
    auto n = json::truncatedInt(required(obj, key));
    if (!n) {
        throw crypto::FormatError(std::string(key) + ": not a number");
    }
    return *n;
}

QString requiredText(const Json& obj, const char* key)
{
    const Json& v = required(obj, key);
    if (!v.is_string()) {
        throw crypto::FormatError(std::string(key) + ": not a string");
    }
    return toQString(v.get<std::string>());
}

SecretBytes<32> requiredKey(const Json& obj, const char* key)
{
    const QByteArray bytes = decodeKey(requiredText(obj, key), key);
    SecretBytes<32> s;
    if (!SecretBytes<32>::fromByteArray(bytes, s)) {
        throw crypto::FormatError(std::string(key) + ": expected 32 bytes");
    }
    return s;
}

} // namespace

Json PrekeyHeaderV1::toJson() const
{
    Json j = Json::object();
    j["sender_device_id"] = toStd(senderDeviceId);
    j["sender_eph_pub_b64"] = toStd(senderEphPubB64);
    j["spk_id"] = spkId;
    if (otkId) {
        j["otk_id"] = *otkId;
    }
    return j;
}

PrekeyHeaderV1 PrekeyHeaderV1::fromJson(const Json& json)
{
    if (!json.is_object()) {
        throw crypto::FormatError("prekey header: not a JSON object");
    }
    PrekeyHeaderV1 h;
    h.senderDeviceId = requiredText(json, "sender_device_id");
    h.senderEphPubB64 = requiredText(json, "sender_eph_pub_b64");
    h.spkId = requiredInt(json, "spk_id");
    if (const Json* otk = json::member(json, "otk_id"); otk && !otk->is_null()) {
        auto n = json::truncatedInt(*otk);
        if (!n) {
            throw crypto::FormatError("otk_id: not a number");
        }
        h.otkId = n;
    }
    return h;
}

SessionStateV1 SessionStateV1::clone() const
{
    return SessionStateV1{
        peerDeviceId, cloneSecret(rootKey), cloneSecret(sendChainKey), cloneSecret(recvChainKey), sendCount, recvCount};
}

Json SessionStateV1::toJson() const
{
    auto b64 = [](const SecretBytes<32>& k) { return b64EncodeStd(crypto::secretView(k), B64::standard); };
    Json j = Json::object();
    j["peer_device_id"] = toStd(peerDeviceId);
    j["root_key_b64"] = b64(rootKey);
    j["send_chain_key_b64"] = b64(sendChainKey);
    j["recv_chain_key_b64"] = b64(recvChainKey);
    j["send_count"] = sendCount;
    j["recv_count"] = recvCount;
    return j;
}

SessionStateV1 SessionStateV1::fromJson(const Json& json)
{
    if (!json.is_object()) {
        throw crypto::FormatError("session: not a JSON object");
    }
    SessionStateV1 s;
    s.peerDeviceId = requiredText(json, "peer_device_id");
    s.rootKey = requiredKey(json, "root_key_b64");
    s.sendChainKey = requiredKey(json, "send_chain_key_b64");
    s.recvChainKey = requiredKey(json, "recv_chain_key_b64");
    s.sendCount = requiredInt(json, "send_count");
    s.recvCount = requiredInt(json, "recv_count");
    return s;
}

PrekeyHandshakeV1::PrekeyHandshakeV1(RandomBytesFn random)
    : _random(random ? std::move(random) : systemRandomBytes())
{
}

SessionStateV1 PrekeyHandshakeV1::_deriveSession(const QString& peerDeviceId, QByteArrayView input, bool initiator)
{
    SessionStateV1 s;
    s.peerDeviceId = peerDeviceId;
    s.rootKey = crypto::hkdfSha256Key(input, {}, kLabelRoot);
    SecretBytes<32> ck0 = crypto::hkdfSha256Key(crypto::secretView(s.rootKey), {}, kLabelCk0);
    SecretBytes<32> ck1 = crypto::hkdfSha256Key(crypto::secretView(s.rootKey), {}, kLabelCk1);
    s.sendChainKey = initiator ? std::move(ck0) : std::move(ck1);
    s.recvChainKey = initiator ? std::move(ck1) : std::move(ck0);
    return s;
}

PrekeyInitiatorResultV1 PrekeyHandshakeV1::initiatorCreate(const QString& peerDeviceId, std::optional<int64_t> otkId,
    const std::optional<QString>& otkPubB64, int64_t spkId, const QString& spkPubB64, const QString& ownDeviceId) const
{
    QByteArray seedBytes = _random(32);
    crypto::X25519KeyPair eph;
    const bool ok = SecretBytes<32>::fromByteArray(seedBytes, eph.privateKey);
    secureWipe(seedBytes);
    if (!ok) {
        throw crypto::StateError("random source returned the wrong number of bytes");
    }
    eph.publicKey = crypto::x25519PublicFromPrivate(eph.privateKey);

    SecretBuffer input(64);
    const SecretBytes<32> dh1 = agree(eph.privateKey, decodeKey(spkPubB64, "signed prekey"));
    std::memcpy(input.data(), dh1.data(), 32);
    size_t inputLen = 32;
    const bool useOtk = otkId.has_value() && otkPubB64.has_value();
    if (useOtk) {
        const SecretBytes<32> dh2 = agree(eph.privateKey, decodeKey(*otkPubB64, "one-time prekey"));
        std::memcpy(input.data() + 32, dh2.data(), 32);
        inputLen = 64;
    }
    SessionStateV1 session = _deriveSession(
        peerDeviceId, QByteArrayView(reinterpret_cast<const char*>(input.data()), qsizetype(inputLen)), true);

    PrekeyHeaderV1 header;
    header.senderDeviceId = ownDeviceId;
    header.senderEphPubB64 = QString::fromLatin1(b64Encode(eph.publicKey, B64::standard));
    header.spkId = spkId;
    if (useOtk) {
        header.otkId = otkId;
    }
    return PrekeyInitiatorResultV1{std::move(eph), std::move(header), std::move(session)};
}

SessionStateV1 PrekeyHandshakeV1::responderAccept(const PrekeyHeaderV1& header, const QString& expectedPeerDeviceId,
    const crypto::X25519KeyPair* oneTimePrekey, const crypto::X25519KeyPair& signedPrekey) const
{
    if (header.senderDeviceId != expectedPeerDeviceId) {
        throw crypto::StateError("header sender_device_id mismatch");
    }
    const QByteArray eph = decodeKey(header.senderEphPubB64, "sender_eph_pub_b64");
    SecretBuffer input(64);
    const SecretBytes<32> dh1 = agree(signedPrekey.privateKey, eph);
    std::memcpy(input.data(), dh1.data(), 32);
    size_t inputLen = 32;
    if (header.otkId) {
        if (!oneTimePrekey) {
            throw crypto::StateError(
                "missing one-time prekey " + std::to_string(*header.otkId) + " required by initiator handshake");
        }
        const SecretBytes<32> dh2 = agree(oneTimePrekey->privateKey, eph);
        std::memcpy(input.data() + 32, dh2.data(), 32);
        inputLen = 64;
    }
    return _deriveSession(
        expectedPeerDeviceId, QByteArrayView(reinterpret_cast<const char*>(input.data()), qsizetype(inputLen)), false);
}

RatchetDecryptResultV1 SessionRatchetV1::decrypt(QByteArrayView body, const SessionStateV1& state) const
{
    if (body.size() < static_cast<qsizetype>(crypto::kXChaChaNonceBytes + crypto::kAeadTagBytes)) {
        throw crypto::StateError("ciphertext too short");
    }
    const QByteArray info = QByteArray(kMessageLabelPrefix) + QByteArray::number(state.recvCount);
    const auto mk = crypto::hkdfSha256Key(crypto::secretView(state.recvChainKey), {}, info);
    auto opened = crypto::xchachaDecrypt(
        crypto::secretView(mk), body.first(crypto::kXChaChaNonceBytes), body.sliced(crypto::kXChaChaNonceBytes));
    if (!opened) {
        throw crypto::AuthenticationError();
    }
    SessionStateV1 next = state.clone();
    next.recvChainKey = crypto::hkdfSha256Key(crypto::secretView(state.recvChainKey), {}, kChainStepLabel);
    next.recvCount = state.recvCount + 1;
    return RatchetDecryptResultV1{std::move(next), std::move(*opened)};
}

} // namespace quorvell
