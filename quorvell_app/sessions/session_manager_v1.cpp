// Legacy version-1 sessions: read-only.
#include "sessions/session_manager_v1.h"

#include "core/base64.h"
#include "crypto/crypto_errors.h"
#include "ratchet/wire_v1.h"

namespace quorvell {

namespace {

SecretBytes<32> rowKey(const QByteArray& b64, const char* column)
{
    auto k = secretFromB64<32>(b64);
    if (!k) {
        throw crypto::FormatError(std::string(column) + ": not a 32-byte base64 key");
    }
    return std::move(*k);
}

QByteArray keyB64(const SecretBytes<32>& k)
{
    return b64Encode(crypto::secretView(k));
}

} // namespace

RatchetSessionManagerV1::RatchetSessionManagerV1(LegacySessionStore& store, DeviceKeys deviceKeys)
    : _store(store)
    , _deviceKeys(std::move(deviceKeys))
{
}

QCoro::Task<QByteArray> RatchetSessionManagerV1::decryptFromWire(
    QString ownDeviceId, QString ownProfileId, QByteArray frame)
{
    const auto decoded = RatchetWireV1::tryDecode(frame);
    if (!decoded) {
        throw crypto::StateError("not a ratchet wire message");
    }
    auto& sessions = _store;
    SessionStateV1 state;
    QString peer;
    if (decoded->kind == RatchetWireKindV1::prekey) {
        const auto header = PrekeyHeaderV1::fromJson(decoded->header);
        peer = header.senderDeviceId;
        // A v1 handshake carries no signature, so it may start a session but
        // never replace one: anyone could otherwise take over the peer's
        // legacy session by sending a fresh handshake in its name.
        if (co_await sessions.sessionGet(peer)) {
            throw crypto::StateError("v1 session already exists for sender_device_id=" + peer.toStdString());
        }
        auto spk = co_await _deviceKeys.loadSignedPrekeyKeyPair(ownDeviceId, ownProfileId);
        std::optional<crypto::X25519KeyPair> otk;
        if (header.otkId) {
            otk = co_await _deviceKeys.loadOneTimePrekeyKeyPair(ownDeviceId, *header.otkId, ownProfileId);
        }
        state = _handshake.responderAccept(header, header.senderDeviceId, otk ? &*otk : nullptr, spk);
    } else {
        const Json* sender = json::member(decoded->header, "sender_device_id");
        peer = sender && sender->is_string() ? QString::fromStdString(sender->get<std::string>()) : QString();
        if (peer.isEmpty()) {
            throw crypto::StateError("missing sender_device_id");
        }
        const auto row = co_await sessions.sessionGet(peer);
        if (!row) {
            throw crypto::StateError("no session for sender_device_id=" + peer.toStdString());
        }
        state.peerDeviceId = peer;
        state.rootKey = rowKey(row->rootKeyB64, "root_key_b64");
        state.sendChainKey = rowKey(row->sendChainKeyB64, "send_chain_key_b64");
        state.recvChainKey = rowKey(row->recvChainKeyB64, "recv_chain_key_b64");
        state.sendCount = row->sendCount;
        state.recvCount = row->recvCount;
    }
    auto opened = _ratchet.decrypt(decoded->body, state);
    const auto& s = opened.state;
    co_await sessions.sessionUpsert(
        peer, keyB64(s.rootKey), keyB64(s.sendChainKey), keyB64(s.recvChainKey), s.sendCount, s.recvCount);
    co_return opened.plaintext;
}

} // namespace quorvell
