#pragma once

// Room messages are sealed once for all members with the sender's own
// symmetric chain. RoomKeyChain is the chain arithmetic, the associated data
// binding a message to its position, and the message cipher;
// RoomMessageSignature proves which member wrote a message.

#include "core/secret.h"
#include "crypto/random_source.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <map>
#include <optional>

namespace quorvell {

struct RoomChainStep {
    SecretBytes<32> messageKey;
    SecretBytes<32> nextChainKey;
};

struct RoomChainAdvance {
    SecretBytes<32> messageKey;
    SecretBytes<32> nextChainKey; // chain key of targetCounter + 1
    std::map<int64_t, SecretBytes<32>> skipped;
};

struct RoomSealedMessage {
    QString ciphertextB64; // ciphertext + 16-byte tag, standard base64
    QString nonceB64;
};

class RoomKeyChain {
public:
    static constexpr char kMessageLabel[] = "quorvell/room/msg/v1";
    static constexpr char kChainLabel[] = "quorvell/room/chain/v1";
    static constexpr int64_t kMaxAdvance = 200;

    explicit RoomKeyChain(RandomBytesFn random = {});

    SecretBytes<32> randomKey() const;
    // HKDF-SHA256 with the room id as salt and the chain key as input.
    static RoomChainStep step(const SecretBytes<32>& chainKey, const QString& roomId);
    // chainKey stands at fromCounter. None when targetCounter is below it or
    // more than 200 positions ahead.
    static std::optional<RoomChainAdvance> advanceTo(
        const SecretBytes<32>& chainKey, int64_t fromCounter, const QString& roomId, int64_t targetCounter);
    // UTF-8 of "room|device|epoch|counter".
    static QByteArray aad(int64_t counter, int64_t epoch, const QString& roomId, const QString& senderDeviceId);
    RoomSealedMessage encrypt(QByteArrayView aad, const SecretBytes<32>& messageKey, QByteArrayView plaintext) const;
    // None on any failure; never throws.
    static std::optional<QByteArray> decrypt(
        QByteArrayView aad, const QString& ciphertextB64, const SecretBytes<32>& messageKey, const QString& nonceB64);

private:
    RandomBytesFn _random;
};

class RoomMessageSignature {
public:
    static constexpr char kLabel[] = "quorvell/room/sig/v1";

    static SecretBytes<32> newSeed();
    static QByteArray publicKeyForSeed(const SecretBytes<32>& seed);
    // Label, then aad, nonce and ciphertext, each with a 4-byte big-endian length.
    static QByteArray signedBytes(QByteArrayView aad, QByteArrayView ciphertext, QByteArrayView nonce);
    static QByteArray sign(
        QByteArrayView aad, QByteArrayView ciphertext, QByteArrayView nonce, const SecretBytes<32>& seed);
    // False for a key other than 32 bytes or a signature other than 64.
    static bool verify(QByteArrayView aad, QByteArrayView ciphertext, QByteArrayView nonce, QByteArrayView publicKey,
        QByteArrayView signature);
};

// The position of one outgoing room message.
struct RoomSendSlot {
    std::optional<SecretBytes<32>> signingSeed;
    QString roomId;
    QString senderDeviceId;
    int64_t epoch = 0;
    int64_t counter = 0;
    SecretBytes<32> messageKey;
    SecretBytes<32> nextChainKey;

    QByteArray aad() const { return RoomKeyChain::aad(counter, epoch, roomId, senderDeviceId); }
    // "RoomSendSlot(r1, epoch=2, counter=5, key=<redacted>)"
    QString toString() const;
};

// The position of one incoming room message.
struct RoomRecvSlot {
    std::optional<QByteArray> signingPub;
    QString roomId;
    QString from;
    int64_t epoch = 0;
    int64_t counter = 0;
    SecretBytes<32> messageKey;
    bool fromSkipped = false;
    std::optional<SecretBytes<32>> nextChainKey; // none when fromSkipped
    std::map<int64_t, SecretBytes<32>> skipped; // empty when fromSkipped

    QByteArray aad() const { return RoomKeyChain::aad(counter, epoch, roomId, from); }
    // "RoomRecvSlot(r1, from=d1, epoch=2, counter=5, key=<redacted>)"
    QString toString() const;
};

} // namespace quorvell
