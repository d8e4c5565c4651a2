#pragma once

// The sender-key state of rooms in the store: this device's send chain per
// room (renewed on membership change, age, use or a missing signing key, and
// held back until every member device confirmed it), and the receive chains
// other devices grant, with their out-of-order message keys.

#include "crypto/room_key_chain.h"
#include "storage/room_key_store.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace quorvell {

// This device's current chain of a room, as handed to other devices.
struct RoomKeyGrant {
    QString roomId;
    int64_t epoch = 0;
    int64_t counter = 0;
    QByteArray chainKey;
    std::optional<QByteArray> signingPub;

    // "RoomKeyGrant(<room>, epoch=<e>, counter=<c>, key=<redacted>)"
    QString toString() const;
};

struct RoomSendReady {
    RoomSendSlot slot;
};
struct RoomSendBlocked {
    QStringList missing;
    std::optional<QString> rotated;
};
using RoomSendOutcome = std::variant<RoomSendReady, RoomSendBlocked>;

// Keeps no state besides the store handle, which must outlive it. The caller runs prepareSend to
// commitSend of one room, and openInbound to commitInbound of one sender
// chain, one at a time.
class RoomKeyManager {
public:
    static constexpr int64_t kMaxEpochAgeMs = 604'800'000;
    static constexpr int64_t kMaxSendsPerEpoch = 2000;

    explicit RoomKeyManager(RoomKeyStore& store)
        : _store(store)
    {
    }

    static QStringList canonicalMembers(const QStringList& deviceIds);
    QCoro::Task<std::optional<QString>> rotationReason(QStringList members, int64_t nowMs, QString roomId);
    QCoro::Task<void> rotate(QStringList members, int64_t nowMs, QString roomId);
    QCoro::Task<RoomSendOutcome> prepareSend(
        QStringList memberDeviceIds, QString selfDeviceId, int64_t nowMs, QString roomId);
    QCoro::Task<QStringList> recipientsMissingKey(QStringList deviceIds, QString roomId);
    // False when the room's chain moved to another epoch since the slot was
    // taken: the sealed message must be discarded.
    QCoro::Task<bool> commitSend(const RoomSendSlot& slot);
    QCoro::Task<std::optional<RoomKeyGrant>> keyGrantFor(QString roomId);
    // False for a malformed grant and for a second grant of the same epoch
    // (the first one is kept).
    QCoro::Task<bool> acceptKeyGrant(QByteArray chainKey, int64_t counter, int64_t epoch, int64_t nowMs, QString roomId,
        QString senderDeviceId, std::optional<QByteArray> signingPub);
    QCoro::Task<std::optional<RoomRecvSlot>> openInbound(
        int64_t counter, int64_t epoch, QString roomId, QString senderDeviceId);
    QCoro::Task<void> commitInbound(int64_t nowMs, const RoomRecvSlot& slot);
    // A position already opened (or skipped past and used): drop the message.
    QCoro::Task<bool> isSpentPosition(int64_t counter, int64_t epoch, QString roomId, QString senderDeviceId);

private:
    QCoro::Task<void> _commitInbound(int64_t nowMs, QString roomId, QString from, int64_t epoch, int64_t counter,
        bool fromSkipped, std::vector<std::pair<int64_t, QByteArray>> skipped, std::optional<QByteArray> nextChainKey);

    RoomKeyStore& _store;
};

} // namespace quorvell
