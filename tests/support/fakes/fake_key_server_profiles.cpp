// The key server's profile records and presence: a publication must come
// from a device of the profile with its secret, signed over the server's
// text; the record signature over every field and the revision is kept and
// handed to readers as it came.

#include "support/fakes/fake_key_server.h"
#include "support/fakes/signed_request_check.h"

#include "core/base64.h"

#include <QUrl>

namespace quorvell::test {

using testsrv::RecordedRequest;
using testsrv::Response;

namespace {

std::string textOf(const nlohmann::ordered_json& j, const char* key)
{
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string line(const char* name, const std::string& value)
{
    return std::string(name) + "=" + value + "\n";
}

} // namespace

void FakeKeyServer::routeProfileMetaSet()
{
    _server.route("POST", "/v1/profile/meta/set", [this](const RecordedRequest& req) {
        const OJson body = OJson::parse(req.body, nullptr, false);
        if (!body.is_object()) {
            return refuse(req, 400, "bad_json");
        }
        {
            std::lock_guard lock(_mutex);
            _metaPublications.push_back(body);
        }
        const std::string profile = textOf(body, "profile_id");
        const std::string device = textOf(body, "device_id");
        QByteArray pub;
        {
            std::lock_guard lock(_mutex);
            const auto secret = _profileSecrets.find(profile);
            if (secret == _profileSecrets.end() || secret->second != req.header("x-quorvell-profile-secret-b64")) {
                _refusals.push_back("profile_secret_mismatch");
                return Response::text(403, "profile secret");
            }
            const auto d = _devices.find(device);
            if (d == _devices.end() || d->second.profileId != profile) {
                _refusals.push_back("unknown_device");
                return Response::text(403, "unknown device");
            }
            pub = d->second.identityPub;
        }
        const std::string text = "QUORVELL-PROFILE-META-SET-V1\n" + line("profile_id", profile)
            + line("device_id", device) + line("nickname", textOf(body, "nickname"))
            + line("avatar_png_b64", textOf(body, "avatar_png_b64")) + line("bio", textOf(body, "bio"))
            + line("privacy_audience_json", textOf(body, "privacy_audience_json"))
            + line("searchable_by_nickname", body.value("searchable_by_nickname", false) ? "1" : "0");
        const auto sig = b64Decode(textOf(body, "signature_b64"));
        if (!sig || !crypto::ed25519Verify(pub, QByteArray::fromStdString(text), *sig)) {
            return refuse(req, 401, "bad_signature");
        }
        if (const size_t limit = metaMaxAvatarChars.load();
            limit != 0 && textOf(body, "avatar_png_b64").size() > limit) {
            return Response::text(413, "picture too large");
        }
        OJson record = body;
        record.erase("signature_b64");
        record["exists"] = true;
        record["updated_at_ms"] = nowMs();
        record["last_active_at_ms"] = nowMs();
        std::lock_guard lock(_mutex);
        _metas[profile] = record;
        return answer(req, 200, {{"ok", true}});
    });
    _server.route("POST", "/v1/profile/inactivity/heartbeat", [this](const RecordedRequest& req) {
        const OJson body = OJson::parse(req.body, nullptr, false);
        if (!body.is_object()) {
            return refuse(req, 400, "bad_json");
        }
        const std::string profile = textOf(body, "profile_id");
        const std::string device = textOf(body, "device_id");
        QByteArray pub;
        {
            std::lock_guard lock(_mutex);
            const auto secret = _profileSecrets.find(profile);
            const auto d = _devices.find(device);
            if (secret == _profileSecrets.end() || secret->second != req.header("x-quorvell-profile-secret-b64")
                || d == _devices.end() || d->second.profileId != profile) {
                _refusals.push_back("profile_secret_mismatch");
                return Response::text(403, "profile secret");
            }
            pub = d->second.identityPub;
        }
        const int64_t ts = body.value("ts_ms", int64_t{0});
        const std::string text = "QUORVELL-PROFILE-INACTIVITY-HEARTBEAT-V1\n" + line("profile_id", profile)
            + line("device_id", device) + line("ts_ms", std::to_string(ts))
            + line("nonce_b64", textOf(body, "nonce_b64"));
        const std::string why = checkEd25519Signature(pub, text, ts, textOf(body, "signature_b64"), nowMs());
        if (!why.empty()) {
            return refuse(req, 401, why);
        }
        std::lock_guard lock(_mutex);
        _heartbeats.push_back(device);
        if (auto it = _metas.find(profile); it != _metas.end()) {
            it->second["last_active_at_ms"] = nowMs();
        }
        OJson status = {{"ok", true}, {"exists", true}, {"last_active_at_ms", nowMs()}};
        if (const auto months = _inactivityMonths.find(profile); months != _inactivityMonths.end()) {
            status["delete_after_inactivity_months"] = months->second;
        }
        return answer(req, 200, status);
    });
}

void FakeKeyServer::routeProfileInactivitySet()
{
    _server.route("POST", "/v1/profile/inactivity/set", [this](const RecordedRequest& req) {
        const OJson body = OJson::parse(req.body, nullptr, false);
        if (!body.is_object()) {
            return refuse(req, 400, "bad_json");
        }
        const std::string profile = textOf(body, "profile_id");
        const std::string device = textOf(body, "device_id");
        QByteArray pub;
        {
            std::lock_guard lock(_mutex);
            const auto secret = _profileSecrets.find(profile);
            const auto d = _devices.find(device);
            if (secret == _profileSecrets.end() || secret->second != req.header("x-quorvell-profile-secret-b64")
                || d == _devices.end() || d->second.profileId != profile) {
                _refusals.push_back("profile_secret_mismatch");
                return Response::text(403, "profile secret");
            }
            pub = d->second.identityPub;
        }
        const int64_t ts = body.value("ts_ms", int64_t{0});
        const int64_t months = body.value("delete_after_inactivity_months", int64_t{0});
        const std::string text = "QUORVELL-PROFILE-INACTIVITY-SET-V1\n" + line("profile_id", profile)
            + line("device_id", device) + line("delete_after_inactivity_months", std::to_string(months))
            + line("ts_ms", std::to_string(ts)) + line("nonce_b64", textOf(body, "nonce_b64"));
        const std::string why = checkEd25519Signature(pub, text, ts, textOf(body, "signature_b64"), nowMs());
        if (!why.empty()) {
            return refuse(req, 401, why);
        }
        std::lock_guard lock(_mutex);
        _inactivityMonths[profile] = months;
        return answer(req, 200,
            {{"ok", true}, {"exists", true}, {"delete_after_inactivity_months", months},
                {"last_active_at_ms", nowMs()}});
    });
}

int64_t FakeKeyServer::inactivityMonths(const std::string& profileId) const
{
    std::lock_guard lock(_mutex);
    const auto it = _inactivityMonths.find(profileId);
    return it == _inactivityMonths.end() ? 0 : it->second;
}

void FakeKeyServer::routeProfileMeta(const std::string& profileId)
{
    const std::string encoded = QUrl::toPercentEncoding(QString::fromStdString(profileId)).toStdString();
    _server.route("GET", "/v1/profile/" + encoded + "/meta", [this, profileId](const RecordedRequest& req) {
        if (req.hasHeader("x-quorvell-signature-b64")) {
            const std::string requester = req.header("x-quorvell-device-id");
            const std::string why = checkHeaders(req,
                "QUORVELL-PROFILE-META-GET-V1\nrequester_device_id=" + requester + "\nprofile_id=" + profileId + "\n",
                requester);
            if (!why.empty()) {
                return refuse(req, 401, why);
            }
        }
        std::lock_guard lock(_mutex);
        const auto it = _metas.find(profileId);
        if (it == _metas.end()) {
            return answer(req, 200, {{"exists", false}});
        }
        return answer(req, 200, it->second);
    });
}

FakeKeyServer::OJson FakeKeyServer::profileMeta(const std::string& profileId) const
{
    std::lock_guard lock(_mutex);
    const auto it = _metas.find(profileId);
    return it == _metas.end() ? OJson() : it->second;
}

void FakeKeyServer::setProfileMeta(const std::string& profileId, const OJson& record)
{
    std::lock_guard lock(_mutex);
    _metas[profileId] = record;
}

std::vector<FakeKeyServer::OJson> FakeKeyServer::metaPublications() const
{
    std::lock_guard lock(_mutex);
    return _metaPublications;
}

std::vector<std::string> FakeKeyServer::heartbeats() const
{
    std::lock_guard lock(_mutex);
    return _heartbeats;
}

} // namespace quorvell::test
