#pragma once

// The frames of the relay WebSocket: one JSON object per text message, its
// "type" naming the frame. ClientMsg writes the frames the client sends;
// ServerMsg::parse reads the frames the relay sends.

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <variant>

namespace quorvell {

struct ClientMsg {
    static QString helloAuth(const QString& clientBuild, const QString& deviceId, const QString& nonceB64,
        const QString& signatureB64, int64_t tsMs);
    static QString ack(const QString& deviceId, const QString& msgId, int64_t seq);
    static QString ping();
    static QString fetchPending(const QString& deviceId, int64_t fromSeq);
    // deliverAtMs 0: not scheduled; digest and transport metadata may be absent.
    static QString send(const QString& ciphertextB64, int64_t deliverAtMs, const QString& msgId, bool onlineOnly,
        const std::optional<QString>& rcptDigest, const QString& toDeviceId,
        const std::optional<QString>& transportMetaJson, int64_t ttlSeconds);
};

namespace relay {

struct Welcome {
    int64_t nextSeq = 0;
};
struct SentOk {
    QString msgId;
    std::optional<QString> delivery; // "dropped_offline" for an online-only send nobody took
    bool deviceSetStale = false;
    std::optional<QStringList> deviceIds;
};
struct Deliver {
    int64_t seq = 0;
    QString msgId;
    QString ciphertextB64;
    std::optional<QString> fromDeviceId; // none on the HTTP pull
};
struct ErrorMsg {
    QString code;
    QString message;
};
struct SendErrorMsg {
    QString msgId;
    QString code;
    QString message;
};
struct Pong { };
struct Unknown { };

// A frame whose text is not a JSON object or whose members have the wrong kind.
class FrameParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Codes of an error frame after which the relay ends the session.
bool endsSession(const QString& errorCode);

} // namespace relay

using ServerMsg = std::variant<relay::Welcome, relay::SentOk, relay::Deliver, relay::ErrorMsg, relay::SendErrorMsg,
    relay::Pong, relay::Unknown>;

// Throws relay::FrameParseError.
ServerMsg parseServerMsg(const QString& text);

} // namespace quorvell

namespace quorvell {

struct OutboxRow;

namespace relay {

// Digest of a recipient's device set: ids trimmed, empty ones dropped,
// duplicates removed, sorted, joined with "\n" after "md-set-v1\n"; the
// first 16 bytes of its SHA-256 in lowercase hexadecimal.
QString deviceSetDigest(const QStringList& deviceIds);
bool isOnlineOnlyOutboxRow(const OutboxRow& row);

struct SendErrorClass {
    bool permanent = false;
    QString reasonCode;
};
// How a relay send error code is taken: permanent or temporary, and the
// reason code the outbox row carries.
SendErrorClass classifyRelaySendError(const QString& code);

// Reads only the ratchet wire header of an envelope (standard base64);
// anything that does not decode gives false / none.
bool isHandshakeWire(const QString& ciphertextB64);
std::optional<QString> senderDeviceIdFromWireHeader(const QString& ciphertextB64);

} // namespace relay

} // namespace quorvell
