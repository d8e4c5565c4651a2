#pragma once

// The plaintext of every end-to-end message and of the local copy of every
// event: UTF-8 JSON {"v": 1, "sender_device_id", "created_at_ms", "events",
// "caps"?}. A pure value layer: no input or output, no state.

#include "core/json.h"
#include "core/secret.h"
#include "crypto/crypto_errors.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvell {

// Malformed payload or event input is a crypto::FormatError (crypto_errors.h).

// The payload's "v" is not 1. what() is "unsupported payload version: N"
// (or "null").
class PayloadVersionError : public std::runtime_error {
public:
    explicit PayloadVersionError(const std::string& value)
        : std::runtime_error("unsupported payload version: " + value)
    {
    }
};

class E2eEventV1 {
public:
    virtual ~E2eEventV1() = default;
    // An ordered object whose first key is "type".
    virtual Json toJson() const = 0;
    virtual QString type() const = 0;

    // The dispatcher: content events, room-key events, and UnknownEventV1 for
    // any other (or absent) "type". Throws when the event cannot be read.
    static std::shared_ptr<const E2eEventV1> fromJson(const Json& obj);
};

using E2eEventPtr = std::shared_ptr<const E2eEventV1>;

// An event type this version does not read, kept whole so re-encoding writes
// it back unchanged.
class UnknownEventV1 final : public E2eEventV1 {
public:
    explicit UnknownEventV1(Json raw)
        : raw(std::move(raw))
    {
    }
    Json toJson() const override { return raw; }
    QString type() const override;
    Json raw;
};

// "gkey": a grant of one device's room sender chain to another device.
class RoomKeyEventV1 final : public E2eEventV1 {
public:
    static constexpr char kType[] = "gkey";
    QString roomId;
    int64_t epoch = 0;
    int64_t counter = 0;
    SecretBytes<32> chainKey;
    int64_t issuedAtMs = 0;
    std::optional<QByteArray> signingPub; // 32 bytes

    Json toJson() const override;
    QString type() const override { return QString::fromLatin1(kType); }
    static RoomKeyEventV1 fromJson(const Json& obj);
    // "RoomKeyEventV1(r1, epoch=2, counter=5, key=<redacted>)"
    QString toString() const;
};

// "gmsg": one room message sealed with the sender's chain.
class RoomMessageEventV1 final : public E2eEventV1 {
public:
    static constexpr char kType[] = "gmsg";
    QString roomId;
    int64_t epoch = 0;
    int64_t counter = 0;
    QByteArray nonce; // 24 bytes
    QByteArray ciphertext; // ciphertext + 16-byte tag
    std::optional<QByteArray> sig; // 64 bytes

    Json toJson() const override;
    QString type() const override { return QString::fromLatin1(kType); }
    static RoomMessageEventV1 fromJson(const Json& obj);
};

// "gkeyreq": asks the recipient for its sender key of a room epoch.
class RoomKeyRequestEventV1 final : public E2eEventV1 {
public:
    static constexpr char kType[] = "gkeyreq";
    QString roomId;
    int64_t epoch = 0;

    Json toJson() const override;
    QString type() const override { return QString::fromLatin1(kType); }
    static RoomKeyRequestEventV1 fromJson(const Json& obj);
};

// "gkeyack": the sender holds the recipient's sender key of a room epoch.
class RoomKeyAckEventV1 final : public E2eEventV1 {
public:
    static constexpr char kType[] = "gkeyack";
    QString roomId;
    int64_t epoch = 0;
    bool rawV1 = false;

    Json toJson() const override;
    QString type() const override { return QString::fromLatin1(kType); }
    static RoomKeyAckEventV1 fromJson(const Json& obj);
};

class E2ePayloadV1 {
public:
    static constexpr int kMaxCaps = 16;

    E2ePayloadV1() = default;
    E2ePayloadV1(QString senderDeviceId, int64_t createdAtMs, std::vector<E2eEventPtr> events, QStringList caps = {})
        : senderDeviceId(std::move(senderDeviceId))
        , createdAtMs(createdAtMs)
        , events(std::move(events))
        , caps(std::move(caps))
    {
    }

    QString senderDeviceId;
    int64_t createdAtMs = 0;
    std::vector<E2eEventPtr> events;
    QStringList caps;

    // Never fails; writes what the objects hold.
    QByteArray encode() const;
    Json toJson() const;
    // crypto::FormatError or PayloadVersionError; a bad event is dropped.
    static E2ePayloadV1 decode(QByteArrayView bytes);

    // What this client announces: "rk2", "rc1", "msx1".
    static QStringList ownCaps();
};

// The strict field readers of the room-key events; each failure is a
// crypto::FormatError whose message names the key.
namespace payload_readers {
QString requireRoomId(const Json* value);
int64_t requirePositionField(const Json* value, const std::string& key);
QByteArray requireBytes(const Json* value, const std::string& key, qsizetype length);
std::optional<QByteArray> optionalBytes(const Json* value, const std::string& key, qsizetype length);
} // namespace payload_readers

} // namespace quorvell
