#pragma once

// What the delivery service asks of the account it works for. The session
// (for now the controller) answers; tests answer with a small fake.

#include "core/json_fwd.h"
#include "models/link_preview_v1.h"
#include "transport/relay_http_records.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace quorvell {

class AppDb;
class ContentCryptoProvider;

class DeliveryHost {
public:
    virtual ~DeliveryHost() = default;

    // The account's open store, or null while it is closed.
    virtual AppDb* deliveryStore() = 0;
    // This device's id, trimmed; empty before the identity is known.
    virtual QString deliveryOwnDeviceId() const = 0;
    // Whether the id names one of this user's own devices.
    virtual bool deliveryIsOwnDevice(const QString& deviceId) const = 0;
    // Whether the ratchet sessions can seal payloads yet.
    virtual bool deliveryCanSeal() const = 0;
    // The ratchet session manager of the current identity (none yet: the
    // calls below throw): one encryption for one peer device, and dropping
    // the device's session so that the next one starts from a fresh prekey.
    // deferSessionSync: the session step may commit without its own sync,
    // since the caller's synced outbox commit follows before the copy leaves.
    virtual QCoro::Task<QByteArray> deliveryEncryptToPeer(
        bool forceSpkOnly, QString deviceId, QString peerProfileId, QByteArray wirePlaintext, bool deferSessionSync)
        = 0;
    virtual QCoro::Task<void> deliveryResetSessionForPeer(QString deviceId) = 0;
    // Makes the ratchet session manager when the store, the key server
    // client and this device's id are there and it is missing.
    virtual void deliveryCreateSessionManager() = 0;
    // The app runs in the background: flushes wait for the foreground.
    virtual bool deliveryInBackground() const = 0;
    // The relay refuses this build: nothing is handed to its outbox.
    virtual bool deliveryTransportBlocked() const = 0;
    // Conversations of the built-in demo, which never reach a peer.
    virtual bool deliveryIsDemoConvo(const QString& id) const = 0;
    // The conversation list changed (receipts left for their peers).
    virtual void deliveryConversationsChanged() = 0;
    // One conversation changed (parked sends left for the peer's devices).
    virtual void deliveryConversationChanged(const QString& convoId) = 0;
    // Asks the relay client to send its outbox now.
    virtual void deliveryKickOutbox() = 0;

    // The signed-in profile's id, trimmed; empty before it is known.
    virtual QString deliveryOwnProfileId() const = 0;
    // Whether a relay session is bound.
    virtual bool deliveryRelayBound() const = 0;
    // Runs a store write again while the store answers busy.
    virtual QCoro::Task<void> deliveryRetryStoreBusy(std::function<QCoro::Task<void>()> write) = 0;
    // Whether the key server client is there.
    virtual bool deliveryKeysAvailable() const = 0;
    // Whether the relay answers (its socket or its HTTP side).
    virtual bool deliveryRelayReachable() const = 0;
    // The peer's device bundles from the key server, the request signed by
    // this device (the key server may hand them only to known devices).
    // None when the key server client went away meanwhile. Throws the key
    // server's error: a KeysError naming " 404" when it does not know the
    // profile.
    virtual QCoro::Task<std::optional<std::vector<Json>>> deliveryFetchSignedBundle(QString peerProfileId) = 0;
    // Whether the key server knows the profile.
    virtual QCoro::Task<bool> deliveryProfileExists(QString peerProfileId) = 0;
    // Whether a relay client is there to ask about active devices.
    virtual bool deliveryHasRelayClient() const = 0;
    // The relay's view of the peer's active devices; none when it has none.
    virtual QCoro::Task<std::optional<RelayActiveDevicesSnapshot>> deliveryFetchActiveDevices(QString peerProfileId)
        = 0;
    // The user's switch: send only to verified devices of every contact.
    virtual bool deliveryBlockUnverified() const = 0;
    // Throws the relay's refusal of this build, if it refused.
    virtual void deliveryThrowIfTransportBlocked() const = 0;
    // Asks the relay client to send its outbox now and waits (bounded).
    virtual QCoro::Task<void> deliveryKickOutboxAndWait(int64_t timeoutMs) = 0;
    // The background fetch's runtime, which sends no copies to own devices.
    virtual bool deliveryBackgroundRuntime() const = 0;

    // The cipher of the local copies of messages; none before the store's
    // content key is loaded.
    virtual const ContentCryptoProvider* deliveryContentCipher() const = 0;
    // The nickname sent along in the push meta of a message.
    virtual QString deliveryOwnNickname() const = 0;
    // A send: the pump speeds up at once.
    virtual void deliveryNoteInteractiveActivity() = 0;
    // Why sending is unavailable (the start-up warning, else the relay's
    // refusal); empty when nothing is known.
    virtual QString deliveryTransportUnavailableReason() const = 0;
    // Outgoing transport could not be made ready: the start-up warning says
    // so (unless one is set) and the service state changes.
    virtual void deliveryOutgoingTransportNotReady() = 0;
};

} // namespace quorvell
