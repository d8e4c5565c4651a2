#pragma once

// What the inbound service asks of the account it works for. The session
// (for now the controller) answers; tests answer with a small fake.

#include <QString>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <optional>

namespace quorvell {

class AppDb;
class ContentCryptoProvider;
class PreferencesStore;
class RatchetSessionManagerV1;
class RatchetSessionManagerV3;

class InboundHost {
public:
    virtual ~InboundHost() = default;

    // The account's open store, or null while it is closed.
    virtual AppDb* inboundStore() = 0;
    virtual PreferencesStore* inboundPreferences() = 0;
    // This device's and its profile's ids as stored (not trimmed); empty
    // before the identity is known.
    virtual QString inboundOwnDeviceId() const = 0;
    virtual QString inboundOwnProfileId() const = 0;
    // Whether the id names this device or a known own device.
    virtual bool inboundIsOwnDevice(const QString& deviceId) const = 0;
    // A device the key server says is this user's: it joins the own devices.
    virtual void inboundNoteOwnDevice(const QString& deviceId) = 0;
    // The session managers of the current identity (null when not made).
    virtual RatchetSessionManagerV3* inboundRatchetV3() = 0;
    virtual RatchetSessionManagerV1* inboundRatchetV1() = 0;
    // The store's content key (null until it is loaded).
    virtual const ContentCryptoProvider* inboundContentCrypto() const = 0;
    // Whether the key server client is there.
    virtual bool inboundKeysAvailable() const = 0;
    // Teardown has begun: nothing is applied any more.
    virtual bool inboundClosed() const = 0;
    // The push-woken background fetch's runtime: no refreshes, no flushes,
    // no session resets.
    virtual bool inboundInBackground() const = 0;
    // The relay refuses this build.
    virtual bool inboundTransportBlocked() const = 0;
    // The foreground's hold on the store's decrypt lease: until when it runs,
    // how long a new one lasts, and a new one taken.
    virtual int64_t inboundForegroundLeaseUntilMs() const = 0;
    virtual int64_t inboundForegroundLeaseLengthMs() const = 0;
    virtual void inboundForegroundLeaseTaken(int64_t untilMs) = 0;
    // Asks the relay session to pull its inbox now.
    virtual void inboundKickRelayInbox() = 0;
    // Fetches the contact's devices from the key server into the store.
    virtual QCoro::Task<void> inboundRefreshContactDevices(QString profileId) = 0;
    // An applied message: the pump speeds up.
    virtual void inboundNoteInteractiveActivity() = 0;
    // The changes the inbound path raises: one conversation, the list as a
    // whole, the devices known for a profile.
    virtual void inboundConversationChanged(const QString& convoId) = 0;
    virtual void inboundConversationsChanged() = 0;
    virtual void inboundDevicesChanged(const QString& profileId) = 0;
    // A message from the peer arrived: the peer's typing in the chat ends.
    virtual void inboundClearConversationTyping(const QString& convoId) { Q_UNUSED(convoId); }
    // A message with a disappearing timer was stored: the sweep's wake is
    // armed again (nothing without the sweep).
    virtual void inboundKickDisappearingSweep() { }
    // A visible incoming message was stored: whether and how it is notified
    // is the notifications service's to decide (nothing without one).
    virtual QCoro::Task<void> inboundMaybeNotifyIncomingConvo([[maybe_unused]] QString convoId,
        [[maybe_unused]] std::optional<QString> previewText, [[maybe_unused]] QString senderDeviceId,
        [[maybe_unused]] QString senderProfileId, [[maybe_unused]] int64_t eventAtMs,
        [[maybe_unused]] QString messageId)
    {
        co_return;
    }
};

} // namespace quorvell
