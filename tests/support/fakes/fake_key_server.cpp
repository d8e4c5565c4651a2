#include "support/fakes/fake_key_server.h"

#include "support/fakes/fake_signing.h"
#include "support/fakes/signed_request_check.h"

#include "core/base64.h"

#include <QUrlQuery>

namespace quorvell::test {

using testsrv::RecordedRequest;
using testsrv::Response;

namespace {

std::string b64(const QByteArray& bytes)
{
    return b64Encode(bytes).toStdString();
}

std::string str(const nlohmann::ordered_json& j, const char* key)
{
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The one-time prekey digest: sorted by id, each as 8 big-endian bytes,
// the public key text and a line feed.
std::string prekeyDigest(const nlohmann::ordered_json& prekeys)
{
    std::vector<std::pair<int64_t, std::string>> items;
    for (const auto& p : prekeys) {
        items.emplace_back(p.at("prekey_id").get<int64_t>(), str(p, "prekey_pub_b64"));
    }
    std::sort(items.begin(), items.end());
    std::string bytes;
    for (const auto& [id, pub] : items) {
        for (int shift = 56; shift >= 0; shift -= 8) {
            bytes.push_back(static_cast<char>((static_cast<uint64_t>(id) >> shift) & 0xff));
        }
        bytes += pub + "\n";
    }
    return sha256B64Text(bytes);
}

} // namespace

FakeKeyServer::FakeKeyServer()
{
    routeBackupSet();
    routeProfileMetaSet();
    routeProfileInactivitySet();
    _server.route("GET", "/v1/device/self_status", [this](const RecordedRequest& req) {
        const std::string device = req.header("x-quorvell-device-id");
        const std::string why
            = checkHeaders(req, "QUORVELL-KEYS-DEVICE-SELF-STATUS-V1\ndevice_id=" + device + "\n", device);
        if (why.empty() && selfStatusScript) {
            if (const std::optional<OJson> scripted = selfStatusScript(device)) {
                return answer(req, 200, *scripted);
            }
        }
        return why.empty() ? answer(req, 200, {{"status", "active"}}) : refuse(req, 401, why);
    });
    _server.route("GET", "/v1/device/challenge", [this](const RecordedRequest& req) {
        const QUrlQuery q(QString::fromStdString(req.target.substr(req.target.find('?') + 1)));
        const std::string profile = q.queryItemValue("profile_id", QUrl::FullyDecoded).toStdString();
        const std::string device = q.queryItemValue("device_id", QUrl::FullyDecoded).toStdString();
        std::lock_guard lock(_mutex);
        const auto secret = _profileSecrets.find(profile);
        if (secret == _profileSecrets.end() || secret->second != req.header("x-quorvell-profile-secret-b64")) {
            _refusals.push_back("profile_secret_mismatch");
            return Response::text(403, "profile secret");
        }
        const std::string nonce = b64(crypto::randomBytes(16));
        _challenges[device] = nonce;
        return answer(req, 200, {{"nonce_b64", nonce}, {"expires_at_ms", nowMs() + 60'000}});
    });
    _server.route("POST", "/v1/device/register_proof", [this](const RecordedRequest& req) {
        const auto body = OJson::parse(req.body);
        const std::string profile = str(body, "profile_id");
        const std::string device = str(body, "device_id");
        {
            std::lock_guard lock(_mutex);
            _registrations.push_back(device);
        }
        if (registerScript) {
            if (const std::optional<OJson> scripted = registerScript(device)) {
                return scripted->contains("status") ? answer(req, scripted->at("status").get<int>(), OJson::object())
                                                    : answer(req, 200, *scripted);
            }
        }
        const std::string identity = str(body, "identity_key_pub_b64");
        const int64_t ts = body.value("ts_ms", int64_t{0});
        std::unique_lock lock(_mutex);
        const auto challenge = _challenges.find(device);
        if (challenge == _challenges.end()) {
            return answer(req, 200, {{"ok", false}, {"error_code", "challenge_missing"}});
        }
        if (challenge->second != str(body, "nonce_b64")) {
            return answer(req, 200, {{"ok", false}, {"error_code", "challenge_nonce_mismatch"}});
        }
        lock.unlock();
        const auto pub = b64Decode(identity);
        const std::string text = "QUORVELL-DEVICE-REGISTER-V1\nprofile_id=" + profile + "\ndevice_id=" + device
            + "\nidentity_key_pub_b64=" + identity + "\nts_ms=" + std::to_string(ts)
            + "\nnonce_b64=" + str(body, "nonce_b64") + "\n";
        const std::string why
            = checkSignature(device, pub.value_or(QByteArray()), text, ts, str(body, "signature_b64"));
        if (why == "clock_skew") {
            return answer(req, 200, {{"ok", false}, {"error_code", " clock_skew "}});
        }
        if (!why.empty()) {
            return answer(req, 200, {{"ok", false}, {"error_code", "signature_invalid"}, {"error_message", why}});
        }
        addDevice(profile, device, *pub);
        if (onDeviceRegistered) {
            onDeviceRegistered(device, *pub);
        }
        return answer(req, 200, {{"ok", true}});
    });
    _server.route("POST", "/v1/keys/publish", [this](const RecordedRequest& req) {
        const auto body = OJson::parse(req.body);
        const std::string device = str(body, "device_id");
        std::unique_lock lock(_mutex);
        const auto it = _devices.find(device);
        if (it == _devices.end()) {
            return Response::text(404, "unknown device");
        }
        const auto secret = _profileSecrets.find(it->second.profileId);
        if (secret == _profileSecrets.end() || secret->second != req.header("x-quorvell-profile-secret-b64")) {
            _refusals.push_back("profile_secret_mismatch");
            return Response::text(403, "profile secret");
        }
        const QByteArray pub = it->second.identityPub;
        lock.unlock();
        const int64_t ts = body.value("ts_ms", int64_t{0});
        const std::string text = "QUORVELL-KEYS-PUBLISH-V1\nprofile_id=" + str(body, "profile_id") + "\ndevice_id="
            + device + "\nidentity_key_pub_b64=" + str(body, "identity_key_pub_b64") + "\nsigned_prekey_pub_b64="
            + str(body, "signed_prekey_pub_b64") + "\nsigned_prekey_sig_b64=" + str(body, "signed_prekey_sig_b64")
            + "\none_time_prekeys_sha256_b64=" + prekeyDigest(body.at("one_time_prekeys"))
            + "\nts_ms=" + std::to_string(ts) + "\nnonce_b64=" + str(body, "nonce_b64") + "\n";
        const std::string why = checkSignature(device, pub, text, ts, str(body, "signature_b64"));
        if (!why.empty()) {
            return refuse(req, 401, why);
        }
        int64_t minId = 0;
        for (const auto& p : body.at("one_time_prekeys")) {
            const int64_t id = p.at("prekey_id").get<int64_t>();
            minId = minId == 0 ? id : std::min(minId, id);
        }
        lock.lock();
        _devices[device].bundle = body;
        _devices[device].otkHandedOut = 0;
        return answer(req, 200,
            {{"ok", true}, {"otk_remaining", body.at("one_time_prekeys").size()}, {"otk_min_remaining_id", minId}});
    });
    _server.route("GET", "/v1/config", [this](const RecordedRequest& req) { return answer(req, 200, {{"v", 1}}); });
    _server.route("GET", "/health", [this](const RecordedRequest& req) {
        return answer(req, 200, {{"status", "ok"}, {"service", "keys"}});
    });
    _server.route("GET", "/v1/transport/endpoints", [](const RecordedRequest&) { return Response::text(404, ""); });
    routeAccounts();
}

FakeKeyServer::~FakeKeyServer()
{
    _server.stop();
}

std::map<QString, QString> FakeKeyServer::responseKeys() const
{
    return _signer.publicKeys();
}

void FakeKeyServer::addProfile(const std::string& profileId, const std::string& secretB64)
{
    {
        std::lock_guard lock(_mutex);
        _profileSecrets[profileId] = secretB64;
    }
    routeProfile(profileId);
    routeBackup(profileId);
    routeProfileMeta(profileId);
}

void FakeKeyServer::addDevice(const std::string& profileId, const std::string& deviceId, const QByteArray& identityPub)
{
    {
        std::lock_guard lock(_mutex);
        auto& d = _devices[deviceId];
        d.profileId = profileId;
        d.identityPub = identityPub;
    }
    routeDevice(deviceId);
}

std::vector<std::string> FakeKeyServer::refusals() const
{
    std::lock_guard lock(_mutex);
    return _refusals;
}

FakeKeyServer::OJson FakeKeyServer::published(const std::string& deviceId) const
{
    std::lock_guard lock(_mutex);
    const auto it = _devices.find(deviceId);
    return it == _devices.end() ? OJson() : it->second.bundle;
}

void FakeKeyServer::removeDevice(const std::string& deviceId)
{
    std::lock_guard lock(_mutex);
    _devices.erase(deviceId);
}

int64_t FakeKeyServer::nowMs() const
{
    return clock.nowMs();
}

Response FakeKeyServer::answer(const RecordedRequest& req, int status, const OJson& body)
{
    return _signer.answer(req, status, body, signAnswers);
}

Response FakeKeyServer::refuse(const RecordedRequest& req, int status, const std::string& why)
{
    {
        std::lock_guard lock(_mutex);
        _refusals.push_back(why);
    }
    return answer(req, status, {{"error", why}});
}

std::string FakeKeyServer::checkSignature(const std::string& deviceId, const QByteArray& identityPub,
    const std::string& text, int64_t ts, const std::string& sigB64)
{
    return deviceId.empty() ? "bad_signature" : checkEd25519Signature(identityPub, text, ts, sigB64, nowMs());
}

std::string FakeKeyServer::checkHeaders(
    const RecordedRequest& req, const std::string& textWithoutStamp, const std::string& deviceId)
{
    QByteArray pub;
    {
        std::lock_guard lock(_mutex);
        const auto it = _devices.find(deviceId);
        if (it == _devices.end()) {
            return "unknown_device";
        }
        pub = it->second.identityPub;
    }
    return checkSignedHeaders(req, textWithoutStamp, pub, nowMs());
}

void FakeKeyServer::routeDevice(const std::string& deviceId)
{
    const std::string encoded = QUrl::toPercentEncoding(QString::fromStdString(deviceId)).toStdString();
    routeDeviceLookup(deviceId);
    _server.route("GET", "/v1/device/" + encoded + "/bundle", [this, deviceId](const RecordedRequest& req) {
        const std::string requester = req.header("x-quorvell-device-id");
        const std::string why = checkHeaders(req,
            "QUORVELL-KEYS-FETCH-DEVICE-BUNDLE-V1\nrequester_device_id=" + requester + "\ndevice_id=" + deviceId + "\n",
            requester);
        if (!why.empty()) {
            return refuse(req, 401, why);
        }
        OJson devices = OJson::array();
        if (const OJson b = published(deviceId); !b.is_null()) {
            devices.push_back({{"device_id", deviceId}, {"identity_key_pub_b64", b.value("identity_key_pub_b64", "")}});
        }
        return answer(req, 200, {{"devices", devices}});
    });
}

void FakeKeyServer::routeProfile(const std::string& profileId)
{
    const std::string encoded = QUrl::toPercentEncoding(QString::fromStdString(profileId)).toStdString();
    _server.route("GET", "/v1/keys/bundle/" + encoded, [this, profileId](const RecordedRequest& req) {
        if (const int status = bundleFailureStatus.load(); status != 0) {
            return answer(req, status, {{"error", status == 429 ? "rate_limited" : "failed"}});
        }
        if (req.hasHeader("x-quorvell-signature-b64")) {
            const std::string requester = req.header("x-quorvell-device-id");
            const std::string why = checkHeaders(req,
                "QUORVELL-KEYS-BUNDLE-FETCH-V1\nrequester_device_id=" + requester + "\nprofile_id=" + profileId + "\n",
                requester);
            if (!why.empty()) {
                return refuse(req, 401, why);
            }
        }
        // Each fetch hands out the next unused one-time prekey of a device,
        // as the key server does.
        OJson devices = OJson::array();
        std::lock_guard lock(_mutex);
        for (auto& [id, d] : _devices) {
            if (d.profileId == profileId && !d.bundle.is_null()) {
                OJson entry = {{"device_id", id}, {"identity_key_pub_b64", d.bundle.value("identity_key_pub_b64", "")},
                    {"signed_prekey_pub_b64", d.bundle.value("signed_prekey_pub_b64", "")},
                    {"signed_prekey_sig_b64", d.bundle.value("signed_prekey_sig_b64", "")},
                    {"signed_prekey_id", d.bundle.value("signed_prekey_id", int64_t{1})}};
                const OJson otks = d.bundle.value("one_time_prekeys", OJson::array());
                if (d.otkHandedOut < otks.size()) {
                    entry["one_time_prekey"] = otks.at(d.otkHandedOut++);
                }
                devices.push_back(std::move(entry));
            }
        }
        return answer(req, 200, {{"devices", devices}});
    });
    _server.route("GET", "/v1/profile/" + encoded, [this](const RecordedRequest& req) {
        return answer(req, 200, {{"exists", true}});
    });
    routeProfileDevices(profileId);
}

} // namespace quorvell::test
