#pragma once

// The readers of the key server's answers, apart from the client that fetches
// them, so that each can be exercised on arbitrary bytes. Each takes the
// decoded answer object (decodeKeysAnswer) and never reads a member of the
// wrong JSON type: a value of another type counts as absent, except where a
// reader says it throws.

#include "core/json_fwd.h"
#include "transport/keys_client.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

namespace quorvell::keys_answer {

// The answer text as a JSON object, through the shared reader; anything else
// (not JSON, nested too deep, another JSON type) throws KeysError
// "<operation> returned invalid json payload".
Json decode(const QString& text, const QString& operation);

// True only for the boolean true ("ok", "exists", "deleted").
bool flag(const Json& answer, const char* name);

// The "devices" objects of a bundle answer, as received.
std::vector<Json> bundleDevices(const Json& answer);
KeysDeviceSelfStatus deviceSelfStatus(const Json& answer);
// The text elements of "device_ids", as received.
QStringList deviceIds(const Json& answer);
// The "devices" records with a device id; when there are none, one record
// (with a bundle) per non-blank text of "device_ids".
std::vector<KeysDeviceStatus> deviceStatuses(const Json& answer);
// The profile id of an existing device (as received), else none.
std::optional<QString> profileOfDevice(const Json& answer);

struct PublishResult {
    bool ok = false;
    std::optional<int64_t> otkRemaining;
    std::optional<int64_t> otkMinRemainingId;
};
PublishResult publishResult(const Json& answer);

// Throws KeysError "deviceChallenge returned no nonce_b64/expires_at_ms".
DeviceChallenge deviceChallenge(const Json& answer);
// True when "ok"; throws KeysPolicyFailure for a refusal with an error code;
// false otherwise.
bool registerDeviceProof(const Json& answer);
// Throws KeysError "createProfile missing profile_id/profile_secret_b64".
CreateProfileResult createdProfile(const Json& answer);
std::vector<ProfileSearchItem> profileSearch(const Json& answer);
ProfileInactivityStatus profileInactivity(const Json& answer);

struct BackupAnswer {
    ServerBackup backup;
    BackupRefusal refusal; // empty unless the backup does not exist
};
BackupAnswer backup(const Json& answer);
// The "access_salt_b64" text, empty when absent.
QString backupAccessSalt(const Json& answer);

// Throws KeysError "getProfileMeta: <key> is not a text" for a text member of
// another type (null counts as absent).
ProfileMeta profileMeta(const Json& answer);

// What an existing profile's meta says of its elite badge.
struct EliteBadge {
    QString profileId; // the answer's own, else the one asked for
    std::optional<QString> badge; // none for null or a non-text
    bool present = false; // whether the answer had the key at all
};
std::optional<EliteBadge> eliteBadge(const Json& answer, const QString& askedProfileId);

} // namespace quorvell::keys_answer
