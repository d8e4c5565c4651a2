#pragma once

// What the delivery service asks of the account it works for. The session
// (for now the controller) answers; tests answer with a small fake.

#include "models/link_preview_v1.h"
#include "transport/relay_http_records.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <optional>

namespace quorvell {

class AppDb;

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
    // The app runs in the background: flushes wait for the foreground.
    virtual bool deliveryInBackground() const = 0;
    // The relay refuses this build: nothing is handed to its outbox.
    virtual bool deliveryTransportBlocked() const = 0;
    // Whether negative acknowledgements carry their session epoch.
    virtual bool deliveryNackEpochs(const QString& ownDeviceId) const = 0;
    // Conversations of the built-in demo, which never reach a peer.
    virtual bool deliveryIsDemoConvo(const QString& id) const = 0;
    // Seals a payload for one peer device, one encryption at a time per device.
    virtual QCoro::Task<QByteArray> deliverySealForDevice(QString deviceId, QString peerProfileId, QByteArray plaintext)
        = 0;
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
    // Fetches the contact's devices from the key server into the store.
    virtual QCoro::Task<void> deliveryRefreshContactDevices(QString peerProfileId) = 0;
    // Whether a relay client is there to ask about active devices.
    virtual bool deliveryHasRelayClient() const = 0;
    // The relay's view of the peer's active devices; none when it has none.
    virtual QCoro::Task<std::optional<RelayActiveDevicesSnapshot>> deliveryFetchActiveDevices(QString peerProfileId)
        = 0;
    // Of the given devices, those the send gate holds back (unverified).
    virtual QCoro::Task<QStringList> deliveryBlockedDevices(QString peerProfileId, QStringList deviceIds) = 0;
    // Throws the relay's refusal of this build, if it refused.
    virtual void deliveryThrowIfTransportBlocked() const = 0;
    // Asks the relay client to send its outbox now and waits (bounded).
    virtual QCoro::Task<void> deliveryKickOutboxAndWait(int64_t timeoutMs) = 0;
    // The background fetch's runtime, which sends no copies to own devices.
    virtual bool deliveryBackgroundRuntime() const = 0;
};

} // namespace quorvell
