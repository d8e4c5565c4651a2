// The key server's copy of a profile's safe backup. An upload must carry the
// profile secret and a device signature over the "QUORVELL-BACKUP-SET-V2"
// text whose digest matches the payload. A copy bound to a password (salt
// and verifier sent with it) is handed out only to a request that proves the
// password (a token whose SHA-256 is the verifier) or is signed by a device
// of that profile; anyone else is told it does not exist.

#include "support/fakes/fake_key_server.h"
#include "support/fakes/fake_signing.h"
#include "support/fakes/signed_request_check.h"

#include "core/base64.h"
#include "crypto/primitives.h"

#include <QUrl>

namespace quorvell::test {

using testsrv::RecordedRequest;
using testsrv::Response;

void FakeKeyServer::routeBackupSet()
{
    _server.route("POST", "/v1/backup/set", [this](const RecordedRequest& req) {
        const auto body = OJson::parse(req.body, nullptr, false);
        if (!body.is_object()) {
            return refuse(req, 400, "bad_body");
        }
        const std::string profile = jsonText(body, "profile_id");
        const std::string device = jsonText(body, "device_id");
        const std::string payload = jsonText(body, "payload");
        const std::string digest = jsonText(body, "payload_sha256_b64");
        const std::string salt = jsonText(body, "access_salt_b64");
        const std::string verifier = jsonText(body, "access_verifier_b64");
        const int64_t ts = body.value("ts_ms", int64_t{0});
        QByteArray pub;
        {
            std::lock_guard lock(_mutex);
            const auto secret = _profileSecrets.find(profile);
            if (secret == _profileSecrets.end() || secret->second != req.header("x-quorvell-profile-secret-b64")) {
                _refusals.push_back("profile_secret_mismatch");
                return Response::text(403, "profile secret");
            }
            const auto it = _devices.find(device);
            if (it == _devices.end() || it->second.profileId != profile) {
                _refusals.push_back("unknown_device");
                return Response::text(401, "unknown device");
            }
            pub = it->second.identityPub;
        }
        if (sha256B64Text(payload) != digest) {
            return refuse(req, 400, "digest_mismatch");
        }
        const std::string text = "QUORVELL-BACKUP-SET-V2\nprofile_id=" + profile + "\ndevice_id=" + device
            + "\npayload_sha256_b64=" + digest + "\naccess_salt_b64=" + salt + "\naccess_verifier_b64=" + verifier
            + "\nts_ms=" + std::to_string(ts) + "\nnonce_b64=" + jsonText(body, "nonce_b64") + "\n";
        const std::string why = checkSignature(device, pub, text, ts, jsonText(body, "signature_b64"));
        if (!why.empty()) {
            return refuse(req, 401, why);
        }
        {
            std::lock_guard lock(_mutex);
            _backups[profile] = BackupCopy{payload, salt, verifier, nowMs()};
        }
        return answer(req, 200, {{"ok", true}});
    });
}

void FakeKeyServer::routeBackup(const std::string& profileId)
{
    const std::string encoded = QUrl::toPercentEncoding(QString::fromStdString(profileId)).toStdString();
    _server.route("GET", "/v1/backup/" + encoded + "/challenge", [this, profileId](const RecordedRequest& req) {
        std::lock_guard lock(_mutex);
        const auto it = _backups.find(profileId);
        return answer(req, 200, {{"access_salt_b64", it == _backups.end() ? std::string() : it->second.saltB64}});
    });
    _server.route("GET", "/v1/backup/" + encoded, [this, profileId](const RecordedRequest& req) {
        BackupCopy copy;
        {
            std::lock_guard lock(_mutex);
            const auto it = _backups.find(profileId);
            if (it == _backups.end()) {
                return answer(req, 200, {{"exists", false}});
            }
            copy = it->second;
        }
        bool allowed = copy.verifierB64.empty();
        const std::string token = req.header("x-quorvell-backup-access-b64");
        if (!allowed && !token.empty()) {
            const auto raw = b64Decode(token);
            allowed = raw && b64EncodeStd(crypto::sha256(*raw)) == copy.verifierB64;
        }
        const std::string requester = req.header("x-quorvell-device-id");
        if (!allowed && !requester.empty()) {
            bool ownDevice = false;
            {
                std::lock_guard lock(_mutex);
                const auto it = _devices.find(requester);
                ownDevice = it != _devices.end() && it->second.profileId == profileId;
            }
            const std::string why = checkHeaders(req,
                "QUORVELL-KEYS-BACKUP-GET-V1\nrequester_device_id=" + requester + "\nprofile_id=" + profileId + "\n",
                requester);
            if (!why.empty()) {
                return refuse(req, 401, why);
            }
            allowed = ownDevice;
        }
        if (!allowed) {
            std::lock_guard lock(_mutex);
            _refusals.push_back("backup_access_denied");
            return answer(req, 200, {{"exists", false}, {"reason", "wrong_password"}});
        }
        return answer(req, 200, {{"exists", true}, {"payload", copy.payload}, {"updated_at_ms", copy.updatedAtMs}});
    });
    _server.route("POST", "/v1/backup/" + encoded + "/delete", [this, profileId](const RecordedRequest& req) {
        const std::string requester = req.header("x-quorvell-device-id");
        {
            std::lock_guard lock(_mutex);
            const auto secret = _profileSecrets.find(profileId);
            if (secret == _profileSecrets.end() || secret->second != req.header("x-quorvell-profile-secret-b64")) {
                _refusals.push_back("profile_secret_mismatch");
                return Response::text(403, "profile secret");
            }
        }
        const std::string why = checkHeaders(req,
            "QUORVELL-BACKUP-DELETE-V1\nrequester_device_id=" + requester + "\nprofile_id=" + profileId + "\n",
            requester);
        if (!why.empty()) {
            return refuse(req, 401, why);
        }
        std::lock_guard lock(_mutex);
        const bool deleted = _backups.erase(profileId) > 0;
        return answer(req, 200, {{"deleted", deleted}});
    });
}

std::string FakeKeyServer::backupPayload(const std::string& profileId) const
{
    std::lock_guard lock(_mutex);
    const auto it = _backups.find(profileId);
    return it == _backups.end() ? std::string() : it->second.payload;
}

std::string FakeKeyServer::backupVerifier(const std::string& profileId) const
{
    std::lock_guard lock(_mutex);
    const auto it = _backups.find(profileId);
    return it == _backups.end() ? std::string() : it->second.verifierB64;
}

} // namespace quorvell::test
