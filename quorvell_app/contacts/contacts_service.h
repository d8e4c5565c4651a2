#pragma once

// The contacts service of an account's session: the local contact list and
// the names shown for peers, user search on the key server, message
// requests and the block list mirrored on the relay, the verification marks
// of contacts' devices, and the rules that lead from conversation ids,
// device ids and share links to a profile id. The device list itself is
// refreshed by the delivery service, which sends by it.

#include "contacts/contact_action_failure.h"
#include "contacts/contact_rules.h"
#include "core/lifetime.h"
#include "delivery/delivery_service.h"
#include "session/session_service.h"
#include "storage/db_row.h"
#include "transport/keys_client.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace quorvell {

class ContactsHost;
class PeerProfileDirectory;
class RuntimeContext;

struct Contact {
    QString contactProfileId;
    std::optional<QString> displayName;
    std::optional<QString> avatarPath;
    std::optional<QString> contactEmoji;
    bool displayNameIsCustom = false;
    std::optional<QString> emojiStatus;
    std::optional<QString> frameId;
    std::optional<QString> coverId;
    std::optional<QString> coverPath;
    bool operator==(const Contact&) const = default;
};

struct UserLookupResult {
    QString contactProfileId;
    std::optional<QString> displayName;
    bool isContact = false;
    bool operator==(const UserLookupResult&) const = default;
};

struct ContactDevice {
    QString contactProfileId;
    QString deviceId;
    QString identityKeyPubB64;
    std::optional<int64_t> verifiedAtMs;
    // The device's certificate failed against the contact's pinned account
    // key: it gets no message until the contact's devices check out again.
    bool certificateRejected = false;
    bool operator==(const ContactDevice&) const = default;
};

class ContactsService final : public SessionService, public ContactDevicesObserver {
public:
    // "contact:<profile id>": a contact, its block state or its devices changed.
    static constexpr const char* kContactChange = "contact";
    static constexpr const char* kConversationsChange = "conversations";
    static constexpr int kContactListLimit = 500;
    static constexpr int kLocalSearchLimit = 200;
    static constexpr int64_t kBlockReconcileSpacingMs = 300'000;
    static constexpr int64_t kDeviceLookupWarmSpacingMs = 300'000;

    ContactsService(RuntimeContext& ctx, ContactsHost& host, DeliveryService& delivery, PeerProfileDirectory& profiles,
        QString linkHost);
    ~ContactsService() override;

    const char* serviceName() const override { return "contacts"; }
    void stop() override;

    // ---- Contacts and search ----
    QCoro::Task<std::vector<Contact>> listContacts();
    // Throws ContactActionFailure (blank id, transport blocked, unknown profile).
    QCoro::Task<void> addContact(
        std::optional<QString> displayName, QString profileId, bool displayNameIsCustom = false);
    QCoro::Task<void> renameContact(std::optional<QString> displayName, QString profileId);
    QCoro::Task<void> setContactEmoji(std::optional<QString> emoji, QString profileId);
    QCoro::Task<void> deleteContact(QString profileId);
    // Never throws for server failures: the local list answers instead.
    QCoro::Task<std::vector<UserLookupResult>> lookupUsers(QString query);
    // The name shown for a peer everywhere (titles, notifications, ...).
    QCoro::Task<std::optional<QString>> displayNameForProfile(QString profileId, bool preferLocalName = false);

    // ---- Requests and blocking ----
    QCoro::Task<void> acceptRequest(QString profileIdOrConvoId);
    QCoro::Task<void> _finalizeAcceptedRequest(QString profileId);
    QCoro::Task<void> _markAcceptedRequestHistoryRead(QString profileId);
    QCoro::Task<void> _autoAcceptPendingRequestsFromDb();
    QCoro::Task<void> blockRequest(QString profileId);
    // Tells the relay first; its failure throws a ContactActionFailure and
    // changes nothing here.
    QCoro::Task<void> setProfileBlocked(bool blocked, bool deleteChats, QString profileId);
    QCoro::Task<bool> isProfileBlocked(QString profileId);
    QCoro::Task<QStringList> listBlockedProfiles();
    // At most once per 5 minutes (the service watchdog offers it on every
    // tick); adopts blocks made on other devices.
    QCoro::Task<void> reconcileBlockedProfilesFromServer();

    // ---- Contact devices and verification ----
    // The peer's devices from the key server; throws ContactActionFailure.
    QCoro::Task<void> refreshContactDevices(QString profileId);
    QCoro::Task<std::vector<ContactDevice>> listContactDevices(QString profileId);
    QCoro::Task<void> approveUnverifiedContactDevices(QString profileId);
    QCoro::Task<void> markContactDeviceVerified(QString deviceId, QString profileId);
    QCoro::Task<bool> contactWasEverVerified(QString profileId);
    QCoro::Task<std::optional<QString>> contactAccountIdentityPubB64(QString profileId);
    void setBlockUnverified(bool value);
    // Devices kept out of sends for a certificate the contact's pinned
    // account key does not vouch for.
    QStringList certificateRejectedDevices(const QString& profileId) const;
    // Posts the local "safety number changed" row into the direct
    // conversation, once per peer per 10 minutes.
    QCoro::Task<void> _insertSafetyNumberChangedNotice(QString profileId);

    void contactDevicesChanged(
        const QString& peerProfileId, const QStringList& newDeviceIds, const QStringList& rotatedDeviceIds) override;
    void contactDeviceCertificateRejected(const QString& peerProfileId, const QStringList& deviceIds) override;

    // ---- Profile ids and links ----
    // A "dev:" conversation resolves to its device's owner (and moves into
    // the owner's conversation); other ids stay as they are.
    QCoro::Task<std::optional<QString>> _resolvePeerProfileId(QString id);
    // Throws std::logic_error with the sentence the retry shows.
    QCoro::Task<QString> _resolvePeerProfileIdForConvoId(QString convoId);
    // Cached owner, else the key server's (signed) answer; never throws.
    QCoro::Task<std::optional<QString>> _resolveProfileIdForDevice(QString deviceId);
    // Throws what the key server throws.
    QCoro::Task<std::optional<QString>> _lookupProfileForDeviceAuthed(QString deviceId);
    QCoro::Task<std::optional<QString>> resolveSenderProfileId(QString deviceId);
    void warmProfileIdForDeviceSoon(QString deviceId);
    QCoro::Task<std::optional<Contact>> contactByDeviceId(QString deviceId);
    QString buildProfileShareLink(const QString& profileId) const;
    // The conversation to open for a shared profile: the direct one, or the
    // request one while the peer cannot take a direct message; none for a
    // profile the key server does not know.
    QCoro::Task<std::optional<QString>> prepareSharedProfileConversation(QString profileId);

private:
    Contact _contactFrom(const QString& profileId, const std::optional<DbRow>& row, const std::optional<DbRow>& meta,
        bool withCustomFlag) const;
    QCoro::Task<std::vector<UserLookupResult>> _localLookup(QString query);
    QCoro::Task<std::vector<UserLookupResult>> _searchByNickname(QString query);
    QCoro::Task<std::optional<std::vector<ProfileSearchItem>>> _trySearchProfiles(QString query, bool signedByDevice);
    void _changed(const QString& profileId);

    RuntimeContext& _ctx;
    ContactsHost& _host;
    DeliveryService& _delivery;
    PeerProfileDirectory& _profiles;
    QString _linkHost;
    LifetimeGuard _lifetime;
    bool _stopped = false;
    int64_t _lastBlockReconcileAtMs = 0;
    bool _blockReconcileInFlight = false;
    QHash<QString, int64_t> _deviceProfileLookupAtMs;
};

} // namespace quorvell
