// Contacts, profile metadata, contact devices and keys, pinned identities and
// the device-to-profile cache.
#include "storage/app_db_contacts.h"

#include "storage/app_db_sessions.h"
#include "storage/app_db_sql_p.h"
#include "storage/db_errors.h"

namespace quorvell {

using namespace app_db_sql;

namespace {

constexpr const char* kMetaGet = "SELECT * FROM profile_meta WHERE profile_id = ? LIMIT 1;";
constexpr const char* kMetaLastSeen = "SELECT last_seen_at_ms FROM profile_meta WHERE profile_id = ? LIMIT 1;";
constexpr const char* kMetaPut
    = "INSERT OR REPLACE INTO profile_meta(profile_id, nickname, avatar_path, bio, privacy_audience_json, frame_id, "
      "cover_id, cover_path, emoji_status, last_seen_at_ms, updated_at_ms) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";
constexpr const char* kMetaExists = "SELECT 1 FROM profile_meta WHERE profile_id = ? LIMIT 1;";
constexpr const char* kMetaSeenInsert
    = "INSERT OR IGNORE INTO profile_meta(profile_id, last_seen_at_ms, updated_at_ms) VALUES(?, ?, ?);";
constexpr const char* kMetaSeenRaise = "UPDATE profile_meta SET last_seen_at_ms = ? WHERE profile_id = ? "
                                       "AND (last_seen_at_ms IS NULL OR last_seen_at_ms < ?);";
constexpr const char* kContactsList = "SELECT * FROM contacts ORDER BY updated_at_ms DESC LIMIT ?;";
constexpr const char* kContactGet = "SELECT * FROM contacts WHERE contact_profile_id = ? LIMIT 1;";
constexpr const char* kContactStored = "SELECT created_at_ms, avatar_path, contact_emoji, display_name_is_custom "
                                       "FROM contacts WHERE contact_profile_id = ? LIMIT 1;";
constexpr const char* kContactPut
    = "INSERT OR REPLACE INTO contacts(contact_profile_id, display_name, display_name_is_custom, avatar_path, "
      "contact_emoji, created_at_ms, updated_at_ms) VALUES(?, ?, ?, ?, ?, ?, ?);";
constexpr const char* kSetAvatar
    = "UPDATE contacts SET avatar_path = ?, updated_at_ms = ? WHERE contact_profile_id = ?;";
constexpr const char* kSetEmoji
    = "UPDATE contacts SET contact_emoji = ?, updated_at_ms = ? WHERE contact_profile_id = ?;";
constexpr const char* kDeleteDevices = "DELETE FROM contact_devices WHERE contact_profile_id = ?;";
constexpr const char* kDeleteContact = "DELETE FROM contacts WHERE contact_profile_id = ?;";
constexpr const char* kDevicesList
    = "SELECT * FROM contact_devices WHERE contact_profile_id = ? ORDER BY device_id ASC;";
constexpr const char* kDeviceStored
    = "SELECT identity_key_pub_b64, signed_prekey_pub_b64, verified_at_ms, approved_at_ms FROM contact_devices "
      "WHERE contact_profile_id = ? AND device_id = ? LIMIT 1;";
constexpr const char* kDeviceClearTrust
    = "UPDATE contact_devices SET verified_at_ms = NULL, approved_at_ms = NULL, updated_at_ms = ? "
      "WHERE contact_profile_id = ? AND device_id = ?;";
constexpr const char* kDevicePut
    = "INSERT OR REPLACE INTO contact_devices(contact_profile_id, device_id, identity_key_pub_b64, "
      "signed_prekey_pub_b64, signed_prekey_sig_b64, updated_at_ms, verified_at_ms, approved_at_ms) "
      "VALUES(?, ?, ?, ?, ?, ?, ?, ?);";
constexpr const char* kDeviceIdsOfProfile = "SELECT device_id FROM contact_devices WHERE contact_profile_id = ?;";
constexpr const char* kDeviceDelete = "DELETE FROM contact_devices WHERE contact_profile_id = ? AND device_id = ?;";
constexpr const char* kIdentityKeys = "SELECT identity_key_pub_b64 FROM contact_devices WHERE device_id = ?;";
constexpr const char* kMarkApproved
    = "UPDATE contact_devices SET approved_at_ms = ? WHERE device_id = ? AND contact_profile_id = ?;";
constexpr const char* kMarkVerified
    = "UPDATE contact_devices SET verified_at_ms = ? WHERE device_id = ? AND contact_profile_id = ?;";
constexpr const char* kEverVerifiedUpdate
    = "UPDATE contact_verification SET verified_ever_at_ms = ? WHERE contact_profile_id = ?;";
constexpr const char* kEverVerifiedInsert
    = "INSERT OR IGNORE INTO contact_verification(contact_profile_id, verified_ever_at_ms) VALUES(?, ?);";
constexpr const char* kFirstIdentityKey
    = "SELECT identity_key_pub_b64 FROM contact_devices WHERE device_id = ? LIMIT 1;";
constexpr const char* kFirstProfileOfDevice
    = "SELECT contact_profile_id FROM contact_devices WHERE device_id = ? LIMIT 1;";
constexpr const char* kEverVerified
    = "SELECT verified_ever_at_ms FROM contact_verification WHERE contact_profile_id = ? LIMIT 1;";
constexpr const char* kPinned
    = "SELECT account_identity_pub_b64 FROM contact_verification WHERE contact_profile_id = ? LIMIT 1;";
constexpr const char* kPinUpdate = "UPDATE contact_verification SET account_identity_pub_b64 = ?, "
                                   "account_identity_pinned_at_ms = ? WHERE contact_profile_id = ?;";
constexpr const char* kPinInsert
    = "INSERT INTO contact_verification(contact_profile_id, verified_ever_at_ms, account_identity_pub_b64, "
      "account_identity_pinned_at_ms) VALUES(?, 0, ?, ?);";
constexpr const char* kDeviceProfilePut
    = "INSERT OR REPLACE INTO device_profiles(device_id, profile_id, updated_at_ms) VALUES(?, ?, ?);";
constexpr const char* kDeviceIdsForProfile
    = "SELECT device_id FROM device_profiles WHERE profile_id = ? ORDER BY updated_at_ms DESC;";
constexpr const char* kDeviceProfileCached = "SELECT profile_id FROM device_profiles WHERE device_id = ? LIMIT 1;";

// Runs "<head> IN (...)" per chunk of 500 ids and hands each row to `each`.
template <class F> void forChunks(SqlDatabase& db, const char* head, const QStringList& ids, F each)
{
    const std::vector<QString> all(ids.begin(), ids.end());
    for (const auto& chunk : AppDb::chunkIds(all)) {
        auto st = db.prepare(
            (QLatin1String(head) + marks(static_cast<qsizetype>(chunk.size())) + QStringLiteral(");")).toStdString());
        int i = 1;
        for (const auto& id : chunk) {
            st.bind(i++, id);
        }
        while (st.step()) {
            each(st);
        }
    }
}

} // namespace

QCoro::Task<std::optional<DbRow>> AppDbContacts::profileMetaGet(QString profileId)
{
    return run(
        "profile_meta_get", [profileId](SqlDatabase& db) { return queryRow(db, QLatin1String(kMetaGet), profileId); });
}

QCoro::Task<QHash<QString, DbRow>> AppDbContacts::profileMetaGetForProfiles(QStringList profileIds)
{
    if (profileIds.isEmpty()) {
        co_return QHash<QString, DbRow>{};
    }
    auto rows = run("profile_meta_get_for_profiles", [profileIds](SqlDatabase& db) {
        QHash<QString, DbRow> out;
        forChunks(db, "SELECT * FROM profile_meta WHERE profile_id IN (", profileIds, [&](SqlStatement& st) {
            DbRow row = readDbRow(st);
            const QString id = row.text(u"profile_id");
            if (!id.isEmpty()) {
                out.insert(id, std::move(row));
            }
        });
        return out;
    });
    co_return co_await std::move(rows);
}

QCoro::Task<void> AppDbContacts::profileMetaUpsert(ProfileMetaRecord meta)
{
    return run("profile_meta_upsert", [m = std::move(meta)](SqlDatabase& db) {
        const auto lastSeen = db.queryInt(kMetaLastSeen, m.profileId);
        db.exec(kMetaPut, m.profileId, m.nickname, m.avatarPath, m.bio, m.privacyAudienceJson, m.frameId, m.coverId,
            m.coverPath, m.emojiStatus, lastSeen, m.updatedAtMs);
    });
}

namespace {
void raiseLastSeen(SqlDatabase& db, const QString& profileId, int64_t lastSeenAtMs)
{
    if (!db.queryInt(kMetaExists, profileId)) {
        db.exec(kMetaSeenInsert, profileId, lastSeenAtMs, lastSeenAtMs);
    } else {
        db.exec(kMetaSeenRaise, lastSeenAtMs, profileId, lastSeenAtMs);
    }
}
} // namespace

QCoro::Task<void> AppDbContacts::profileMetaUpdateLastSeen(QString profileId, int64_t lastSeenAtMs)
{
    return run("profile_meta_update_last_seen",
        [profileId, lastSeenAtMs](SqlDatabase& db) { raiseLastSeen(db, profileId, lastSeenAtMs); });
}

void AppDbContacts::profileMetaUpdateLastSeen(const QString& profileId, int64_t lastSeenAtMs, Txn& txn)
{
    raiseLastSeen(txn.db(), profileId, lastSeenAtMs);
}

QCoro::Task<std::optional<int64_t>> AppDbContacts::profileMetaGetLastSeen(QString profileId)
{
    return run(
        "profile_meta_get_last_seen", [profileId](SqlDatabase& db) { return db.queryInt(kMetaLastSeen, profileId); });
}

QCoro::Task<QHash<QString, int64_t>> AppDbContacts::profileMetaGetLastSeenForProfiles(QStringList profileIds)
{
    if (profileIds.isEmpty()) {
        co_return QHash<QString, int64_t>{};
    }
    auto seen = run("profile_meta_last_seen_for_profiles", [profileIds](SqlDatabase& db) {
        QHash<QString, int64_t> out;
        forChunks(db, "SELECT profile_id, last_seen_at_ms FROM profile_meta WHERE profile_id IN (", profileIds,
            [&](SqlStatement& st) {
                const QString id = st.optText(0).value_or(QString());
                if (!id.isEmpty() && !st.isNull(1)) {
                    out.insert(id, st.int64(1));
                }
            });
        return out;
    });
    co_return co_await std::move(seen);
}

QCoro::Task<DbRows> AppDbContacts::contactsList(int limit)
{
    return run("contacts_list",
        [limit](SqlDatabase& db) { return queryRows(db, QLatin1String(kContactsList), static_cast<int64_t>(limit)); });
}

QCoro::Task<std::optional<DbRow>> AppDbContacts::contactGet(QString profileId)
{
    return run(
        "contact_get", [profileId](SqlDatabase& db) { return queryRow(db, QLatin1String(kContactGet), profileId); });
}

QCoro::Task<QHash<QString, DbRow>> AppDbContacts::contactsGetForProfiles(QStringList profileIds)
{
    if (profileIds.isEmpty()) {
        co_return QHash<QString, DbRow>{};
    }
    auto rows = run("contacts_get_for_profiles", [profileIds](SqlDatabase& db) {
        QHash<QString, DbRow> out;
        forChunks(db, "SELECT * FROM contacts WHERE contact_profile_id IN (", profileIds, [&](SqlStatement& st) {
            DbRow row = readDbRow(st);
            const QString id = row.text(u"contact_profile_id");
            out.insert(id, std::move(row));
        });
        return out;
    });
    co_return co_await std::move(rows);
}

QCoro::Task<void> AppDbContacts::contactUpsert(
    std::optional<QString> displayName, QString contactProfileId, std::optional<bool> displayNameIsCustom)
{
    const int64_t now = clock()->nowMs();
    return run("contact_upsert", [=](SqlDatabase& db) {
        const auto stored = queryRow(db, QLatin1String(kContactStored), contactProfileId);
        const int64_t custom = displayNameIsCustom ? (*displayNameIsCustom ? 1 : 0)
                                                   : (stored ? stored->integer(u"display_name_is_custom") : 0);
        db.exec(kContactPut, contactProfileId, displayName, custom,
            stored ? stored->optText(u"avatar_path") : std::nullopt,
            stored ? stored->optText(u"contact_emoji") : std::nullopt,
            stored ? stored->optInt(u"created_at_ms").value_or(now) : now, now);
    });
}

QCoro::Task<void> AppDbContacts::contactSetAvatarPath(std::optional<QString> avatarPath, QString contactProfileId)
{
    const int64_t now = clock()->nowMs();
    return run("contact_set_avatar_path", [avatarPath, contactProfileId, now](SqlDatabase& db) {
        db.exec(kSetAvatar, avatarPath, now, contactProfileId);
    });
}

QCoro::Task<void> AppDbContacts::contactSetEmoji(std::optional<QString> emoji, QString contactProfileId)
{
    const int64_t now = clock()->nowMs();
    const auto stored = trimmedOrNone(emoji);
    return run("contact_set_emoji",
        [stored, contactProfileId, now](SqlDatabase& db) { db.exec(kSetEmoji, stored, now, contactProfileId); });
}

QCoro::Task<void> AppDbContacts::contactDelete(QString contactProfileId)
{
    return transact("contact_delete", [contactProfileId](Txn& txn) {
        txn.db().exec(kDeleteDevices, contactProfileId);
        txn.db().exec(kDeleteContact, contactProfileId);
    });
}

QCoro::Task<DbRows> AppDbContacts::contactDevicesList(QString profileId)
{
    return run("contact_devices_list",
        [profileId](SqlDatabase& db) { return queryRows(db, QLatin1String(kDevicesList), profileId); });
}

QCoro::Task<ContactDeviceUpsertResult> AppDbContacts::contactDeviceUpsert(
    ContactDeviceRecord device, bool allowIdentityRotation)
{
    const auto alive = guard(); // this area may go while we wait
    const int64_t now = clock()->nowMs();
    auto readStored = run("contact_device_read", [device, now](SqlDatabase& db) {
        auto stored = queryRow(db, QLatin1String(kDeviceStored), device.contactProfileId, device.deviceId);
        const bool rotated = stored && !stored->isNull(u"identity_key_pub_b64")
            && stored->text(u"identity_key_pub_b64") != device.identityKeyPubB64;
        if (rotated) {
            db.exec(kDeviceClearTrust, now, device.contactProfileId, device.deviceId);
        }
        return std::make_pair(stored, rotated);
    });
    const auto [stored, rotated] = co_await std::move(readStored);
    ContactDeviceUpsertResult result;
    result.insertedNewDevice = !stored;
    std::optional<int64_t> verified;
    std::optional<int64_t> approved;
    if (rotated) {
        if (!alive) {
            co_return result;
        }
        auto& sessions = store().sessions();
        co_await sessions.sessionDelete(device.deviceId);
        if (!alive) {
            co_return result;
        }
        co_await sessions._archiveSessionV3BeforeDelete(device.deviceId);
        if (!alive) {
            co_return result;
        }
        co_await sessions.sessionV3Delete(device.deviceId);
        if (!allowIdentityRotation) {
            throw PeerIdentityKeyChanged(device.contactProfileId, device.deviceId);
        }
        result.identityRotated = true;
    } else if (stored) {
        verified = stored->optInt(u"verified_at_ms");
        approved = stored->optInt(u"approved_at_ms");
    }
    if (!alive) {
        co_return result;
    }
    auto write = run("contact_device_upsert", [device, now, verified, approved](SqlDatabase& db) {
        db.exec(kDevicePut, device.contactProfileId, device.deviceId, device.identityKeyPubB64,
            device.signedPrekeyPubB64, device.signedPrekeySigB64, now, verified, approved);
    });
    co_await std::move(write);
    co_return result;
}

QCoro::Task<void> AppDbContacts::contactDevicesDeleteMissing(QStringList keepDeviceIds, QString contactProfileId)
{
    const QStringList keepList = trimmedUnique(keepDeviceIds);
    const QSet<QString> keep(keepList.begin(), keepList.end());
    return run("contact_devices_delete_missing", [keep, contactProfileId](SqlDatabase& db) {
        QStringList stored;
        {
            auto st = db.prepare(kDeviceIdsOfProfile);
            st.bindAll(contactProfileId);
            while (st.step()) {
                stored << st.optText(0).value_or(QString());
            }
        }
        for (const auto& raw : stored) {
            const QString id = raw.trimmed();
            if (!id.isEmpty() && !keep.contains(id)) {
                db.exec(kDeviceDelete, contactProfileId, id);
            }
        }
    });
}

QCoro::Task<QStringList> AppDbContacts::contactDeviceIdentityKeys(QString deviceId)
{
    const QString id = deviceId.trimmed();
    if (id.isEmpty()) {
        co_return QStringList{};
    }
    auto keys = run("contact_device_identity_keys", [id](SqlDatabase& db) {
        auto st = db.prepare(kIdentityKeys);
        st.bindAll(id);
        QStringList all;
        while (st.step()) {
            all << st.optText(0).value_or(QString());
        }
        return trimmedUnique(all);
    });
    co_return co_await std::move(keys);
}

QCoro::Task<QHash<QString, QString>> AppDbContacts::contactProfilesForDeviceIds(QStringList deviceIds)
{
    const QStringList ids = trimmedUnique(deviceIds);
    if (ids.isEmpty()) {
        co_return QHash<QString, QString>{};
    }
    // Bounded in chunks of 500 like every IN list of the store.
    auto map = run("contact_profiles_for_device_ids", [ids](SqlDatabase& db) {
        QHash<QString, QString> out;
        forChunks(db, "SELECT device_id, contact_profile_id FROM contact_devices WHERE device_id IN (", ids,
            [&](SqlStatement& st) {
                const QString device = st.optText(0).value_or(QString()).trimmed();
                const QString profile = st.optText(1).value_or(QString()).trimmed();
                if (!device.isEmpty() && !profile.isEmpty()) {
                    out.insert(device, profile);
                }
            });
        return out;
    });
    co_return co_await std::move(map);
}

QCoro::Task<void> AppDbContacts::contactDeviceMarkApproved(QString deviceId, QString contactProfileId)
{
    const int64_t now = clock()->nowMs();
    return run("contact_device_mark_approved", [deviceId, contactProfileId, now](SqlDatabase& db) {
        db.exec(kMarkApproved, now, deviceId, contactProfileId);
    });
}

QCoro::Task<void> AppDbContacts::contactDeviceMarkVerified(QString deviceId, QString contactProfileId)
{
    const int64_t now = clock()->nowMs();
    return run("contact_device_mark_verified", [deviceId, contactProfileId, now](SqlDatabase& db) {
        db.exec(kMarkVerified, now, deviceId, contactProfileId);
        if (db.exec(kEverVerifiedUpdate, now, contactProfileId) == 0) {
            db.exec(kEverVerifiedInsert, contactProfileId, now);
        }
    });
}

QCoro::Task<std::optional<QString>> AppDbContacts::contactDeviceIdentityKey(QString deviceId)
{
    return run("contact_device_identity_key",
        [deviceId](SqlDatabase& db) { return trimmedOrNone(db.queryText(kFirstIdentityKey, deviceId)); });
}

QCoro::Task<std::optional<QString>> AppDbContacts::contactProfileForDeviceId(QString deviceId)
{
    const QString id = deviceId.trimmed();
    if (id.isEmpty()) {
        co_return std::nullopt;
    }
    auto profile = run("contact_profile_for_device_id",
        [id](SqlDatabase& db) { return trimmedOrNone(db.queryText(kFirstProfileOfDevice, id)); });
    co_return co_await std::move(profile);
}

QCoro::Task<bool> AppDbContacts::contactWasEverVerified(QString profileId)
{
    return run("contact_was_ever_verified",
        [profileId](SqlDatabase& db) { return db.queryInt(kEverVerified, profileId).value_or(0) > 0; });
}

QCoro::Task<std::optional<QString>> AppDbContacts::contactAccountIdentityPinned(QString profileId)
{
    return run("contact_account_identity_pinned",
        [profileId](SqlDatabase& db) { return trimmedOrNone(db.queryText(kPinned, profileId)); });
}

QCoro::Task<bool> AppDbContacts::contactAccountIdentityPinIfAbsent(
    QString accountIdentityPubB64, QString contactProfileId)
{
    const QString key = accountIdentityPubB64.trimmed();
    if (key.isEmpty() || contactProfileId.trimmed().isEmpty()) {
        co_return false;
    }
    const int64_t now = clock()->nowMs();
    auto pin = run("contact_account_identity_pin", [key, contactProfileId, now](SqlDatabase& db) {
        if (trimmedOrNone(db.queryText(kPinned, contactProfileId))) {
            return false;
        }
        if (db.exec(kPinUpdate, key, now, contactProfileId) == 0) {
            db.exec(kPinInsert, contactProfileId, key, now);
        }
        return true;
    });
    co_return co_await std::move(pin);
}

QCoro::Task<void> AppDbContacts::deviceProfileUpsert(QString deviceId, QString profileId)
{
    const int64_t now = clock()->nowMs();
    return run("device_profile_upsert",
        [deviceId, profileId, now](SqlDatabase& db) { db.exec(kDeviceProfilePut, deviceId, profileId, now); });
}

QCoro::Task<QStringList> AppDbContacts::deviceIdsForProfile(QString profileId)
{
    const QString id = profileId.trimmed();
    if (id.isEmpty()) {
        co_return QStringList{};
    }
    auto ids = run("device_ids_for_profile", [id](SqlDatabase& db) {
        auto st = db.prepare(kDeviceIdsForProfile);
        st.bindAll(id);
        QStringList all;
        while (st.step()) {
            all << st.optText(0).value_or(QString());
        }
        return trimmedUnique(all);
    });
    co_return co_await std::move(ids);
}

QCoro::Task<std::optional<QString>> AppDbContacts::deviceProfileCached(QString deviceId)
{
    return run(
        "device_profile_cached", [deviceId](SqlDatabase& db) { return db.queryText(kDeviceProfileCached, deviceId); });
}

} // namespace quorvell
