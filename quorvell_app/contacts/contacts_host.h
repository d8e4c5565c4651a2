#pragma once

// What the contacts service asks of the account it works for: the store,
// the ids, the key server and relay calls (signed where the server wants a
// signature), the user's switches and the change topics. The controller
// answers; tests answer with a small fake.

#include "delivery/delivery_service.h"
#include "transport/keys_client.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>
#include <vector>

namespace quorvell {

class AppDb;
class ContentCryptoProvider;

class ContactsHost {
public:
    virtual ~ContactsHost() = default;

    // The account's open store, or null while it is closed.
    virtual AppDb* contactsStore() = 0;
    // This account's profile id and this device's id, trimmed; empty while
    // unknown.
    virtual QString contactsOwnProfileId() const = 0;
    virtual QString contactsOwnDeviceId() const = 0;
    virtual bool contactsIsOwnDevice(const QString& deviceId) const = 0;
    virtual void contactsAddKnownOwnDevice(const QString& deviceId) = 0;
    // Network use is refused by policy: no server is asked.
    virtual bool contactsTransportBlocked() const = 0;
    virtual bool contactsKeysAvailable() const = 0;
    virtual bool contactsRelayAvailable() const = 0;

    // ---- Key server (each throws the client's error) ----
    virtual QCoro::Task<bool> contactsProfileExists(QString profileId) = 0;
    // The nickname a profile publishes, read without requester data.
    virtual QCoro::Task<std::optional<QString>> contactsPublishedNickname(QString profileId) = 0;
    // signedByDevice: signed with this device's identity key (the caller
    // falls back to the unsigned search when that fails).
    virtual QCoro::Task<std::vector<ProfileSearchItem>> contactsSearchProfiles(QString query, bool signedByDevice) = 0;
    // The owner of a device, asked with a request signed by this device.
    virtual QCoro::Task<std::optional<QString>> contactsLookupProfileForDeviceAuthed(QString deviceId) = 0;

    // ---- Relay block list (each throws the relay's error) ----
    virtual QCoro::Task<void> contactsRelaySetProfileBlocked(bool blocked, QString profileId) = 0;
    virtual QCoro::Task<QStringList> contactsRelayListBlocked() = 0;

    // ---- The user's switches ----
    virtual bool contactsBlockUnverified() const = 0;
    virtual void contactsSetBlockUnverified(bool value) = 0;

    // ---- Conversations ----
    // Deletes a conversation with its history (a missing one is no error).
    virtual QCoro::Task<void> contactsDeleteChat(QString convoId) = 0;
    virtual void contactsClearConversationTyping(QString convoId) = 0;
    virtual void contactsKickDisappearingSweep() = 0;
    virtual void contactsKickOutbox() = 0;
    // Queues receipts for sending and sends what is queued (the reliability
    // service's receipt flush; failures wait for its next flush).
    virtual QCoro::Task<void> contactsQueueReceipts(std::vector<ReceiptIntent> intents, int64_t nowMs) = 0;
    virtual QCoro::Task<void> contactsFlushReceipts() = 0;
    virtual void contactsDropConversationListCache() = 0;
    // The own device ids a conversation's unread count leaves out.
    virtual QStringList contactsOwnDeviceIds() const = 0;

    // The cipher of local copies; none before the store's content key is
    // loaded.
    virtual const ContentCryptoProvider* contactsContentCipher() const = 0;
    // The text of the interface language among the eight given.
    virtual QString contactsLocalizedText(const QStringList& enRuUkEsPtPtBrFrDe) const = 0;

    // A change the interface re-reads: `what` with an id.
    virtual void contactsChanged(const char* what, const QString& id) = 0;
};

} // namespace quorvell
