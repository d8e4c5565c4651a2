#pragma once

// A key server for tests, on the loopback kit: it keeps profiles, devices and
// their published bundles, checks every signed request by rebuilding its
// canonical text and verifying it with the device's published identity key,
// refuses signing times far from its own clock with 401 and its "date", and
// signs the answers of requests that carry a response nonce with its own
// test key. It checks what the client really sends.

#include "crypto/primitives.h"
#include "servers/loopback_server.h"
#include "support/fakes/fake_signing.h"

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvell::test {

class FakeKeyServer {
public:
    using OJson = nlohmann::ordered_json;

    FakeKeyServer();
    ~FakeKeyServer();

    testsrv::LoopbackServer& http() { return _server; }
    std::string baseUrl() const { return _server.baseUrl(); }

    // Key id -> public key (standard base64) the answers are signed with.
    std::map<QString, QString> responseKeys() const;

    // A profile with its secret; devices register under it.
    void addProfile(const std::string& profileId, const std::string& secretB64);
    // A device whose identity key is known (as after registration).
    void addDevice(const std::string& profileId, const std::string& deviceId, const QByteArray& identityPub);

    // The server's clock is the real one moved by clockOffsetMs.
    FakeClock clock;
    std::atomic<int64_t>& clockOffsetMs = clock.offsetMs;
    std::atomic<bool> signAnswers{true};
    // Non-zero: profile bundle fetches are answered with this status (429
    // for a rate limit) and an empty body.
    std::atomic<int> bundleFailureStatus{0};
    // Signing times further than this from the server's clock get 401.
    static constexpr int64_t kSkewLimitMs = 300'000; // kSignedRequestSkewLimitMs

    // Why requests were refused, in order ("bad_signature", "clock_skew", ...).
    std::vector<std::string> refusals() const;
    // The published bundle body of a device (empty when none).
    OJson published(const std::string& deviceId) const;
    // Forgets a device and its bundle (as after its deletion).
    void removeDevice(const std::string& deviceId);
    // The stored backup text of a profile ("" when none) and its access
    // verifier ("" when the copy is not bound to a password).
    std::string backupPayload(const std::string& profileId) const;
    std::string backupVerifier(const std::string& profileId) const;

    // ---- Accounts and devices (fake_key_server_devices.cpp) ----

    // A scripted answer to a registration of the device (body of a 200, or
    // a status with an empty body when "status" is set), taken before the
    // real checks; none lets the registration run as usual.
    std::function<std::optional<OJson>(const std::string& deviceId)> registerScript;
    // A scripted "/v1/device/self_status" body; none answers "active".
    std::function<std::optional<OJson>(const std::string& deviceId)> selfStatusScript;
    // Told every accepted registration (device id, identity key), as the
    // relay learns the devices from the key server.
    std::function<void(const std::string& deviceId, const QByteArray& identityPub)> onDeviceRegistered;
    // Non-zero: profile creation is answered with this status.
    std::atomic<int> createProfileFailureStatus{0};
    // Non-zero: profile deletion is answered with this status.
    std::atomic<int> deleteProfileFailureStatus{0};
    // The profiles made through "/v1/profile/create", in order.
    std::vector<std::string> createdProfiles() const;
    // Registrations received, in order (device ids).
    std::vector<std::string> registrations() const;
    // Devices deleted through "/v1/device/delete" and profiles deleted
    // through "/v1/profile/delete", in order.
    std::vector<std::string> deletedDevices() const;
    std::vector<std::string> deletedProfiles() const;
    // The devices of a profile the server holds.
    std::vector<std::string> devicesOf(const std::string& profileId) const;

    // ---- Profile records and presence (fake_key_server_profiles.cpp) ----

    // The stored profile record as the server answers it (null when none).
    OJson profileMeta(const std::string& profileId) const;
    // Replaces the stored record (a replay or a server's own edit).
    void setProfileMeta(const std::string& profileId, const OJson& record);
    // Publications received, accepted or not (bodies in order).
    std::vector<OJson> metaPublications() const;
    // Non-zero: a publication whose picture text is longer than this is
    // answered 413.
    std::atomic<size_t> metaMaxAvatarChars{0};
    // Presence heartbeats received (device ids, in order).
    std::vector<std::string> heartbeats() const;
    // The inactivity policy a profile published (0 when none); heartbeats
    // answer with it.
    int64_t inactivityMonths(const std::string& profileId) const;

private:
    void routeProfileMetaSet();
    void routeProfileInactivitySet();
    std::map<std::string, int64_t> _inactivityMonths;
    void routeProfileMeta(const std::string& profileId);
    std::map<std::string, OJson> _metas;
    std::vector<OJson> _metaPublications;
    std::vector<std::string> _heartbeats;

    struct Device {
        std::string profileId;
        QByteArray identityPub;
        OJson bundle; // as published
        size_t otkHandedOut = 0; // one-time prekeys of the bundle given out
    };

    int64_t nowMs() const;
    testsrv::Response answer(const testsrv::RecordedRequest& req, int status, const OJson& body);
    testsrv::Response refuse(const testsrv::RecordedRequest& req, int status, const std::string& why);
    // Empty when the headers carry a valid signature of `text`, else the refusal.
    std::string checkHeaders(
        const testsrv::RecordedRequest& req, const std::string& textWithoutStamp, const std::string& deviceId);
    std::string checkSignature(const std::string& deviceId, const QByteArray& identityPub, const std::string& text,
        int64_t ts, const std::string& sigB64);
    void routeDevice(const std::string& deviceId);
    void routeProfile(const std::string& profileId);
    // The server copy of safe backups (fake_key_server_backup.cpp).
    void routeBackupSet();
    void routeBackup(const std::string& profileId);
    struct BackupCopy {
        std::string payload;
        std::string saltB64;
        std::string verifierB64;
        int64_t updatedAtMs = 0;
    };
    std::map<std::string, BackupCopy> _backups;
    void routeAccounts();
    void routeProfileDevices(const std::string& profileId);
    void routeDeviceLookup(const std::string& deviceId);

    testsrv::LoopbackServer _server;
    mutable std::mutex _mutex;
    ResponseSigner _signer{clock, "fk1"};
    std::map<std::string, std::string> _profileSecrets;
    std::map<std::string, Device> _devices;
    std::map<std::string, std::string> _challenges; // device id -> nonce
    std::vector<std::string> _refusals;
    std::vector<std::string> _createdProfiles;
    std::vector<std::string> _registrations;
    std::vector<std::string> _deletedDevices;
    std::vector<std::string> _deletedProfiles;
};

} // namespace quorvell::test
