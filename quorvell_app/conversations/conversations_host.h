#pragma once

// What the conversations service asks of the account it works for. The
// controller answers; tests answer with a small fake.

#include "conversations/chat_search.h"
#include "delivery/delivery_service.h"

#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace quorvell {

class AppDb;
class ContentCryptoProvider;

class ConversationsHost {
public:
    virtual ~ConversationsHost() = default;

    // The account's open store, or null while it is closed.
    virtual AppDb* conversationsStore() = 0;
    // The cipher of the stored local copies, or null while there is none.
    virtual ContentCryptoProvider* conversationsContentCrypto() = 0;
    // This device's and the signed-in profile's ids as stored; none before
    // they are known.
    virtual std::optional<QString> conversationsDeviceId() const = 0;
    virtual std::optional<QString> conversationsProfileId() const = 0;
    // The other devices of this profile known so far.
    virtual QSet<QString> conversationsKnownOwnDeviceIds() const = 0;
    // Whether the id names this device or one of the user's own devices.
    virtual bool conversationsIsOwnDevice(const QString& deviceId) const = 0;
    // The app runs as the background fetch: read positions meant for the
    // own devices are parked for the interface's runtime.
    virtual bool conversationsInBackground() const = 0;
    // Whether texts of the system's own events are in Russian.
    virtual bool conversationsRussianSystemText() const = 0;
    // Whether changes may be raised: the background fetch has no interface
    // to tell, and a disposed account nothing left to report.
    virtual bool conversationsChangesOpen() const = 0;

    // Queues receipts owed to peers (one store write for all of them).
    virtual QCoro::Task<void> conversationsQueueReceipts(std::vector<ReceiptIntent> intents, int64_t nowMs) = 0;
    // Sends the queued receipts now; a failure leaves them queued.
    virtual QCoro::Task<void> conversationsFlushReceipts() = 0;
    // Sends a command to this profile's other devices; the number of devices
    // it went to. Throws when it could not be sent.
    virtual QCoro::Task<int> conversationsSendToOwnDevices(QString command) = 0;
    // Messages were read: their disappearing timers may have started.
    virtual void conversationsKickDisappearingSweep() = 0;
    // Asks the relay client to send its outbox now (not while the relay
    // refuses this build).
    virtual void conversationsKickOutbox() = 0;
    // A mute changed: the notification policy the relay may hold is sent
    // again (nothing without push registration).
    virtual void conversationsRefreshPushPolicy() { }
    // The server lets expired messages be deleted (its disappearing flags).
    virtual bool conversationsDisappearExpireEnabled() const { return true; }
    // The payload ids the delete-for-everyone commands delete with valid
    // authority in the conversation; none until the peer commands are
    // wired (nothing is hidden from search on a guess).
    virtual QCoro::Task<QSet<QString>> conversationsAuthorizeDeleteForAll(
        [[maybe_unused]] QString convoId, [[maybe_unused]] std::vector<ChatDeleteCommandRef> commands)
    {
        co_return QSet<QString>();
    }
};

} // namespace quorvell
