// The fake key server's account and device routes: profile creation and
// deletion, device deletion, and the signed device list with each device's
// bundle status.

#include "support/fakes/fake_key_server.h"

#include "support/fakes/signed_request_check.h"

#include "core/base64.h"
#include "crypto/primitives.h"

#include <QUrl>

namespace quorvell::test {

using testsrv::RecordedRequest;
using testsrv::Response;

namespace {

std::string bodyText(const nlohmann::ordered_json& j, const char* key)
{
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

void FakeKeyServer::routeAccounts()
{
    _server.route("POST", "/v1/profile/create", [this](const RecordedRequest& req) {
        if (const int status = createProfileFailureStatus.load(); status != 0) {
            return answer(req, status, {{"error", "failed"}});
        }
        std::string id;
        {
            std::lock_guard lock(_mutex);
            id = "prof-" + std::to_string(_createdProfiles.size() + 1) + "-"
                + crypto::randomBytes(4).toHex().toStdString();
            _createdProfiles.push_back(id);
        }
        const std::string secret = b64Encode(crypto::randomBytes(32)).toStdString();
        addProfile(id, secret);
        return answer(req, 200, {{"profile_id", id}, {"profile_secret_b64", secret}});
    });
    // The requester signs; the profile secret must match; the target must
    // belong to the profile.
    _server.route("POST", "/v1/device/delete", [this](const RecordedRequest& req) {
        const auto body = OJson::parse(req.body);
        const std::string profile = bodyText(body, "profile_id");
        const std::string target = bodyText(body, "device_id");
        const std::string requester = req.header("x-quorvell-device-id");
        {
            std::lock_guard lock(_mutex);
            const auto secret = _profileSecrets.find(profile);
            if (secret == _profileSecrets.end() || secret->second != req.header("x-quorvell-profile-secret-b64")) {
                _refusals.push_back("profile_secret_mismatch");
                return Response::text(403, "profile secret");
            }
        }
        const std::string why = checkHeaders(req,
            "QUORVELL-KEYS-DELETE-DEVICE-V1\nrequester_device_id=" + requester + "\nprofile_id=" + profile
                + "\ntarget_device_id=" + target + "\n",
            requester);
        if (!why.empty()) {
            return refuse(req, 401, why);
        }
        std::lock_guard lock(_mutex);
        const auto it = _devices.find(target);
        const bool found = it != _devices.end() && it->second.profileId == profile;
        if (found) {
            _devices.erase(it);
        }
        _deletedDevices.push_back(target);
        return answer(req, 200, {{"ok", true}});
    });
    _server.route("POST", "/v1/profile/delete", [this](const RecordedRequest& req) {
        if (const int status = deleteProfileFailureStatus.load(); status != 0) {
            return answer(req, status, {{"error", "failed"}});
        }
        const auto body = OJson::parse(req.body);
        const std::string profile = bodyText(body, "profile_id");
        const std::string requester = req.header("x-quorvell-device-id");
        {
            std::lock_guard lock(_mutex);
            const auto secret = _profileSecrets.find(profile);
            if (secret == _profileSecrets.end() || secret->second != req.header("x-quorvell-profile-secret-b64")) {
                _refusals.push_back("profile_secret_mismatch");
                return Response::text(403, "profile secret");
            }
        }
        const std::string why = checkHeaders(req,
            "QUORVELL-KEYS-DELETE-PROFILE-V1\nrequester_device_id=" + requester + "\nprofile_id=" + profile + "\n",
            requester);
        if (!why.empty()) {
            return refuse(req, 401, why);
        }
        std::lock_guard lock(_mutex);
        _profileSecrets.erase(profile);
        for (auto it = _devices.begin(); it != _devices.end();) {
            it = it->second.profileId == profile ? _devices.erase(it) : std::next(it);
        }
        _deletedProfiles.push_back(profile);
        return answer(req, 200, {{"ok", true}});
    });
}

void FakeKeyServer::routeProfileDevices(const std::string& profileId)
{
    const std::string encoded = QUrl::toPercentEncoding(QString::fromStdString(profileId)).toStdString();
    // An unsigned list gives only the ids, padded and with a blank one (as
    // some servers send them); a signed one also names whether each device
    // has a published bundle.
    _server.route("GET", "/v1/profile/" + encoded + "/devices", [this, profileId](const RecordedRequest& req) {
        const bool isSigned = req.hasHeader("x-quorvell-signature-b64");
        if (isSigned) {
            const std::string requester = req.header("x-quorvell-device-id");
            const std::string why = checkHeaders(req,
                "QUORVELL-KEYS-LIST-DEVICES-V1\nrequester_device_id=" + requester + "\nprofile_id=" + profileId + "\n",
                requester);
            if (!why.empty()) {
                return refuse(req, 401, why);
            }
        }
        OJson ids = OJson::array();
        OJson devices = OJson::array();
        std::lock_guard lock(_mutex);
        for (const auto& [id, d] : _devices) {
            if (d.profileId == profileId) {
                ids.push_back(isSigned ? id : " " + id + " ");
                devices.push_back({{"device_id", id}, {"has_bundle", !d.bundle.is_null()}});
            }
        }
        if (!isSigned) {
            ids.push_back("");
            devices = OJson::array();
        }
        return answer(req, 200, {{"devices", devices}, {"device_ids", ids}});
    });
}

void FakeKeyServer::routeDeviceLookup(const std::string& deviceId)
{
    const std::string encoded = QUrl::toPercentEncoding(QString::fromStdString(deviceId)).toStdString();
    // Which profile owns a device; a requester the server does not know is
    // refused with the server's "unknown requester device".
    _server.route("GET", "/v1/device/" + encoded, [this, deviceId](const RecordedRequest& req) {
        const std::string requester = req.header("x-quorvell-device-id");
        {
            std::lock_guard lock(_mutex);
            if (_devices.find(requester) == _devices.end()) {
                _refusals.push_back("unknown_requester_device");
                return answer(req, 401, {{"error", "unknown requester device"}});
            }
        }
        const std::string why = checkHeaders(req,
            "QUORVELL-KEYS-DEVICE-LOOKUP-V1\nrequester_device_id=" + requester + "\ntarget_device_id=" + deviceId
                + "\n",
            requester);
        if (!why.empty()) {
            return refuse(req, 401, why);
        }
        std::lock_guard lock(_mutex);
        const auto it = _devices.find(deviceId);
        if (it == _devices.end()) {
            return answer(req, 200, {{"exists", false}});
        }
        return answer(req, 200, {{"exists", true}, {"profile_id", it->second.profileId}});
    });
}

std::vector<std::string> FakeKeyServer::createdProfiles() const
{
    std::lock_guard lock(_mutex);
    return _createdProfiles;
}

std::vector<std::string> FakeKeyServer::registrations() const
{
    std::lock_guard lock(_mutex);
    return _registrations;
}

std::vector<std::string> FakeKeyServer::deletedDevices() const
{
    std::lock_guard lock(_mutex);
    return _deletedDevices;
}

std::vector<std::string> FakeKeyServer::deletedProfiles() const
{
    std::lock_guard lock(_mutex);
    return _deletedProfiles;
}

std::vector<std::string> FakeKeyServer::devicesOf(const std::string& profileId) const
{
    std::lock_guard lock(_mutex);
    std::vector<std::string> out;
    for (const auto& [id, d] : _devices) {
        if (d.profileId == profileId) {
            out.push_back(id);
        }
    }
    return out;
}

} // namespace quorvell::test
