#pragma once

#include "storage/app_db_area.h"
#include "storage/db_errors.h"
#include "storage/db_row.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace quorvell {

// A profile's published metadata for profileMetaUpsert.
struct ProfileMetaRecord {
    QString profileId;
    std::optional<QString> nickname;
    std::optional<QString> avatarPath;
    std::optional<QString> bio;
    std::optional<QString> privacyAudienceJson;
    std::optional<QString> frameId;
    std::optional<QString> coverId;
    std::optional<QString> coverPath;
    std::optional<QString> emojiStatus;
    int64_t updatedAtMs = 0;
};

// One device of a contact with its public keys (base64).
struct ContactDeviceRecord {
    QString contactProfileId;
    QString deviceId;
    QString identityKeyPubB64;
    QString signedPrekeyPubB64;
    QString signedPrekeySigB64;
};

// A contact device came with another identity key than the one pinned for it.
class PeerIdentityKeyChanged : public StoreStateError {
public:
    PeerIdentityKeyChanged(const QString& profileId, const QString& deviceId)
        : StoreStateError(QStringLiteral("peer identity key changed for profile=") + profileId
            + QStringLiteral(" device=") + deviceId)
    {
    }
};

struct ContactDeviceUpsertResult {
    bool identityRotated = false;
    bool insertedNewDevice = false;
    bool operator==(const ContactDeviceUpsertResult&) const = default;
};

// What the device knows about other people: contacts, profile metadata,
// contact devices and their keys, pinned account identities and the cache of
// which profile a device belongs to.
class AppDbContacts : public AppDbArea {
public:
    explicit AppDbContacts(AppDb& db)
        : AppDbArea(db)
    {
    }

    // ---- Profile metadata ----

    QCoro::Task<std::optional<DbRow>> profileMetaGet(QString profileId);
    QCoro::Task<QHash<QString, DbRow>> profileMetaGetForProfiles(QStringList profileIds);
    // Replaces every column but the last-seen time, which stays.
    QCoro::Task<void> profileMetaUpsert(ProfileMetaRecord meta);
    // Raises the last-seen time (never lowers it).
    QCoro::Task<void> profileMetaUpdateLastSeen(QString profileId, int64_t lastSeenAtMs);
    // The same on the caller's transaction.
    static void profileMetaUpdateLastSeen(const QString& profileId, int64_t lastSeenAtMs, Txn& txn);
    QCoro::Task<std::optional<int64_t>> profileMetaGetLastSeen(QString profileId);
    QCoro::Task<QHash<QString, int64_t>> profileMetaGetLastSeenForProfiles(QStringList profileIds);

    // ---- Contacts ----

    QCoro::Task<DbRows> contactsList(int limit);
    QCoro::Task<std::optional<DbRow>> contactGet(QString profileId);
    QCoro::Task<QHash<QString, DbRow>> contactsGetForProfiles(QStringList profileIds);
    // Absent displayNameIsCustom keeps the stored flag; avatar, emoji and
    // creation time always stay.
    QCoro::Task<void> contactUpsert(
        std::optional<QString> displayName, QString contactProfileId, std::optional<bool> displayNameIsCustom = {});
    QCoro::Task<void> contactSetAvatarPath(std::optional<QString> avatarPath, QString contactProfileId);
    QCoro::Task<void> contactSetEmoji(std::optional<QString> emoji, QString contactProfileId);
    // Deletes the contact and its devices in one transaction.
    QCoro::Task<void> contactDelete(QString contactProfileId);

    // ---- Contact devices ----

    QCoro::Task<DbRows> contactDevicesList(QString profileId);
    // A changed identity key clears the device's verification and approval
    // and ends its ratchet sessions; without allowIdentityRotation it then
    // throws PeerIdentityKeyChanged ("Bad state: peer identity key changed for profile=<p>
    // device=<d>").
    QCoro::Task<ContactDeviceUpsertResult> contactDeviceUpsert(
        ContactDeviceRecord device, bool allowIdentityRotation = false);
    QCoro::Task<void> contactDevicesDeleteMissing(QStringList keepDeviceIds, QString contactProfileId);
    QCoro::Task<QStringList> contactDeviceIdentityKeys(QString deviceId);
    QCoro::Task<QHash<QString, QString>> contactProfilesForDeviceIds(QStringList deviceIds);
    QCoro::Task<void> contactDeviceMarkApproved(QString deviceId, QString contactProfileId);
    QCoro::Task<void> contactDeviceMarkVerified(QString deviceId, QString contactProfileId);
    QCoro::Task<std::optional<QString>> contactDeviceIdentityKey(QString deviceId);
    QCoro::Task<std::optional<QString>> contactProfileForDeviceId(QString deviceId);

    // ---- Verification ----

    QCoro::Task<bool> contactWasEverVerified(QString profileId);
    QCoro::Task<std::optional<QString>> contactAccountIdentityPinned(QString profileId);
    // Pins a key when none is pinned; true when it pinned.
    QCoro::Task<bool> contactAccountIdentityPinIfAbsent(QString accountIdentityPubB64, QString contactProfileId);

    // ---- Device to profile cache ----

    QCoro::Task<void> deviceProfileUpsert(QString deviceId, QString profileId);
    QCoro::Task<QStringList> deviceIdsForProfile(QString profileId);
    QCoro::Task<std::optional<QString>> deviceProfileCached(QString deviceId);
};

} // namespace quorvell
