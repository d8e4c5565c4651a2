// Contact devices and the identity keys pinned for them.
#include "storage/app_db_contact_devices.h"

#include "storage/app_db_sessions.h"

namespace quorvell {

namespace {

constexpr const char* kDeviceGet = "SELECT identity_key_pub_b64, verified_at_ms, approved_at_ms FROM contact_devices "
                                   "WHERE contact_profile_id = ? AND device_id = ? LIMIT 1;";
constexpr const char* kDeviceClearTrust
    = "UPDATE contact_devices SET verified_at_ms = NULL, approved_at_ms = NULL, updated_at_ms = ? "
      "WHERE contact_profile_id = ? AND device_id = ?;";
constexpr const char* kDeviceReplace
    = "INSERT OR REPLACE INTO contact_devices(contact_profile_id, device_id, identity_key_pub_b64, "
      "signed_prekey_pub_b64, signed_prekey_sig_b64, updated_at_ms, verified_at_ms, approved_at_ms) "
      "VALUES(?, ?, ?, ?, ?, ?, ?, ?);";
constexpr const char* kIdentityKeys = "SELECT identity_key_pub_b64 FROM contact_devices WHERE device_id = ?;";

struct StoredDevice {
    std::optional<QString> identityKey;
    std::optional<int64_t> verifiedAtMs;
    std::optional<int64_t> approvedAtMs;
};

} // namespace

PeerIdentityKeyChanged::PeerIdentityKeyChanged(const QString& profileId, const QString& deviceId)
    : std::runtime_error(QStringLiteral("Bad state: peer identity key changed for profile=%1 device=%2")
                             .arg(profileId, deviceId)
                             .toStdString())
{
}

QCoro::Task<AppDbContactDevices::UpsertResult> AppDbContactDevices::contactDeviceUpsert(QString contactProfileId,
    QString deviceId, QString identityKeyPubB64, QString signedPrekeyPubB64, QString signedPrekeySigB64,
    bool allowIdentityRotation)
{
    const auto alive = guard();
    const int64_t now = clock()->nowMs();
    // Jobs are built outside the co_await expressions: GCC 12 may destroy a
    // closure built inside one twice.
    auto read = run("contact_device_get", [=](SqlDatabase& db) -> std::optional<StoredDevice> {
        auto st = db.prepare(kDeviceGet);
        st.bindAll(contactProfileId, deviceId);
        if (!st.step()) {
            return std::nullopt;
        }
        return StoredDevice{st.optText(0), st.optInt64(1), st.optInt64(2)};
    });
    const auto stored = co_await std::move(read);
    if (!alive) {
        co_return UpsertResult{};
    }
    UpsertResult result;
    result.insertedNewDevice = !stored;
    std::optional<int64_t> verified, approved;
    if (stored) {
        if (!stored->identityKey || *stored->identityKey == identityKeyPubB64) {
            verified = stored->verifiedAtMs;
            approved = stored->approvedAtMs;
        } else {
            auto clear = run("contact_device_clear_trust",
                [=](SqlDatabase& db) { db.exec(kDeviceClearTrust, now, contactProfileId, deviceId); });
            co_await std::move(clear);
            if (!alive) {
                co_return UpsertResult{};
            }
            // The sessions were agreed with the old key: none may carry on.
            auto& sessions = store().sessions();
            co_await sessions.sessionDelete(deviceId);
            if (!alive) {
                co_return UpsertResult{};
            }
            co_await sessions._archiveSessionV3BeforeDelete(deviceId);
            if (!alive) {
                co_return UpsertResult{};
            }
            co_await sessions.sessionV3Delete(deviceId);
            if (!allowIdentityRotation) {
                throw PeerIdentityKeyChanged(contactProfileId, deviceId);
            }
            result.identityRotated = true;
        }
    }
    if (!alive) {
        co_return UpsertResult{};
    }
    auto write = run("contact_device_upsert", [=](SqlDatabase& db) {
        auto st = db.prepare(kDeviceReplace);
        st.bindAll(contactProfileId, deviceId, identityKeyPubB64, signedPrekeyPubB64, signedPrekeySigB64, now);
        st.bind(7, verified);
        st.bind(8, approved);
        st.run();
    });
    co_await std::move(write);
    co_return result;
}

QCoro::Task<QStringList> AppDbContactDevices::contactDeviceIdentityKeys(QString deviceId)
{
    const QString id = deviceId.trimmed();
    if (id.isEmpty()) {
        co_return QStringList{};
    }
    auto read = run("contact_device_identity_keys", [id](SqlDatabase& db) {
        auto st = db.prepare(kIdentityKeys);
        st.bind(1, id);
        QStringList keys;
        while (st.step()) {
            const QString key = st.text(0).trimmed();
            if (!key.isEmpty() && !keys.contains(key)) {
                keys << key;
            }
        }
        return keys;
    });
    co_return co_await std::move(read);
}

} // namespace quorvell
