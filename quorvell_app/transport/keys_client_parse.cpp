#include "transport/keys_client_parse.h"

#include "core/json.h"
#include "transport/transport_util_p.h"

#include <algorithm>
#include <cmath>

namespace quorvell::keys_answer {

namespace {

using transport_util::trimmedText;

std::optional<QString> rawText(const Json& obj, const char* name)
{
    const auto it = obj.find(name);
    if (it == obj.end() || !it->is_string()) {
        return std::nullopt;
    }
    return QString::fromStdString(it->get<std::string>());
}

std::optional<int64_t> integer(const Json& obj, const char* name)
{
    const auto it = obj.find(name);
    if (it == obj.end() || !it->is_number()) {
        return std::nullopt;
    }
    if (it->is_number_float()) {
        const double d = std::trunc(it->get<double>());
        return std::isfinite(d) && std::fabs(d) < 9.0e18 ? std::optional<int64_t>(static_cast<int64_t>(d))
                                                         : std::nullopt;
    }
    return it->is_number_unsigned() ? static_cast<int64_t>(it->get<uint64_t>()) : it->get<int64_t>();
}

const Json* arrayMember(const Json& obj, const char* name)
{
    const auto it = obj.find(name);
    return it != obj.end() && it->is_array() ? &*it : nullptr;
}

std::optional<QString> strictText(const Json& obj, const char* name)
{
    const auto it = obj.find(name);
    if (it == obj.end() || it->is_null()) {
        return std::nullopt;
    }
    if (!it->is_string()) {
        throw KeysError(std::string("getProfileMeta: ") + name + " is not a text");
    }
    return QString::fromStdString(it->get<std::string>());
}

} // namespace

Json decode(const QString& text, const QString& operation)
{
    auto j = parseJsonObject(text.toStdString());
    if (!j) {
        throw KeysError((operation + QStringLiteral(" returned invalid json payload")).toStdString());
    }
    return std::move(*j);
}

bool flag(const Json& answer, const char* name)
{
    const auto it = answer.find(name);
    return it != answer.end() && it->is_boolean() && it->get<bool>();
}

std::vector<Json> bundleDevices(const Json& answer)
{
    std::vector<Json> devices;
    if (const Json* list = arrayMember(answer, "devices")) {
        for (const auto& d : *list) {
            if (d.is_object()) {
                devices.push_back(d);
            }
        }
    }
    return devices;
}

KeysDeviceSelfStatus deviceSelfStatus(const Json& answer)
{
    KeysDeviceSelfStatus s;
    s.status = trimmedText(answer, "status").value_or(QStringLiteral("unknown"));
    s.reason = trimmedText(answer, "reason");
    s.unlinkedAtMs = integer(answer, "unlinked_at_ms");
    return s;
}

QStringList deviceIds(const Json& answer)
{
    QStringList ids;
    if (const Json* list = arrayMember(answer, "device_ids")) {
        for (const auto& id : *list) {
            if (id.is_string()) {
                ids.append(QString::fromStdString(id.get<std::string>()));
            }
        }
    }
    return ids;
}

std::vector<KeysDeviceStatus> deviceStatuses(const Json& answer)
{
    std::vector<KeysDeviceStatus> statuses;
    if (const Json* list = arrayMember(answer, "devices")) {
        for (const auto& d : *list) {
            if (!d.is_object()) {
                continue;
            }
            KeysDeviceStatus s;
            s.deviceId = trimmedText(d, "device_id").value_or(QString());
            s.hasBundle = flag(d, "has_bundle");
            s.identityKeyPubB64 = trimmedText(d, "identity_key_pub_b64");
            s.signedPrekeyPubB64 = trimmedText(d, "signed_prekey_pub_b64");
            s.signedPrekeySigB64 = trimmedText(d, "signed_prekey_sig_b64");
            if (!s.deviceId.isEmpty()) {
                statuses.push_back(std::move(s));
            }
        }
    }
    if (!statuses.empty()) {
        return statuses;
    }
    if (const Json* list = arrayMember(answer, "device_ids")) {
        for (const auto& id : *list) {
            if (id.is_string()) {
                const QString t = QString::fromStdString(id.get<std::string>()).trimmed();
                if (!t.isEmpty()) {
                    statuses.push_back(KeysDeviceStatus{t, true, {}, {}, {}});
                }
            }
        }
    }
    return statuses;
}

std::optional<QString> profileOfDevice(const Json& answer)
{
    const auto profile = trimmedText(answer, "profile_id");
    if (flag(answer, "exists") && profile && !profile->isEmpty()) {
        return rawText(answer, "profile_id");
    }
    return std::nullopt;
}

PublishResult publishResult(const Json& answer)
{
    return PublishResult{flag(answer, "ok"), integer(answer, "otk_remaining"), integer(answer, "otk_min_remaining_id")};
}

DeviceChallenge deviceChallenge(const Json& answer)
{
    const auto nonce = rawText(answer, "nonce_b64");
    const auto expires = integer(answer, "expires_at_ms");
    if (!nonce || !expires) {
        throw KeysError("deviceChallenge returned no nonce_b64/expires_at_ms");
    }
    return DeviceChallenge{*nonce, *expires};
}

bool registerDeviceProof(const Json& answer)
{
    if (flag(answer, "ok")) {
        return true;
    }
    const auto code = trimmedText(answer, "error_code");
    if (code && !code->isEmpty()) {
        throw KeysPolicyFailure(keysPolicyFailureCodeFromWire(*code),
            trimmedText(answer, "error_message").value_or(QStringLiteral("registerDeviceProof failed")));
    }
    return false;
}

CreateProfileResult createdProfile(const Json& answer)
{
    const auto id = trimmedText(answer, "profile_id");
    const auto secret = trimmedText(answer, "profile_secret_b64");
    if (!id || id->isEmpty() || !secret || secret->isEmpty()) {
        throw KeysError("createProfile missing profile_id/profile_secret_b64");
    }
    return CreateProfileResult{*id, *secret};
}

std::vector<ProfileSearchItem> profileSearch(const Json& answer)
{
    std::vector<ProfileSearchItem> items;
    if (const Json* list = arrayMember(answer, "items")) {
        for (const auto& item : *list) {
            if (!item.is_object()) {
                continue;
            }
            const QString id = trimmedText(item, "profile_id").value_or(QString());
            if (!id.isEmpty()) {
                items.push_back({id, rawText(item, "nickname")});
            }
        }
    }
    return items;
}

ProfileInactivityStatus profileInactivity(const Json& answer)
{
    ProfileInactivityStatus s;
    s.exists = flag(answer, "exists");
    s.ok = flag(answer, "ok");
    s.deleteAfterInactivityMonths = integer(answer, "delete_after_inactivity_months");
    s.lastActiveAtMs = integer(answer, "last_active_at_ms").value_or(0);
    return s;
}

BackupAnswer backup(const Json& answer)
{
    BackupAnswer a;
    a.backup.exists = flag(answer, "exists");
    a.backup.payload = rawText(answer, "payload");
    a.backup.updatedAtMs = integer(answer, "updated_at_ms").value_or(0);
    if (!a.backup.exists) {
        a.refusal.reason = rawText(answer, "reason");
        a.refusal.retryAtMs = integer(answer, "retry_at_ms");
    }
    return a;
}

QString backupAccessSalt(const Json& answer)
{
    return rawText(answer, "access_salt_b64").value_or(QString());
}

ProfileMeta profileMeta(const Json& answer)
{
    ProfileMeta m;
    m.exists = flag(answer, "exists");
    m.nickname = strictText(answer, "nickname");
    m.avatarPngB64 = strictText(answer, "avatar_png_b64");
    m.bio = strictText(answer, "bio");
    m.privacyAudienceJson = strictText(answer, "privacy_audience_json");
    m.updatedAtMs = integer(answer, "updated_at_ms").value_or(0);
    m.lastActiveAtMs = integer(answer, "last_active_at_ms").value_or(0);
    m.frameId = strictText(answer, "frame_id");
    m.coverId = strictText(answer, "cover_id");
    m.coverPngB64 = strictText(answer, "cover_png_b64");
    m.emojiStatus = strictText(answer, "emoji_status");
    m.premiumBadge = strictText(answer, "premium_badge");
    m.publisherDeviceId = strictText(answer, "device_id");
    m.metaRev = std::max<int64_t>(0, integer(answer, "meta_rev").value_or(0));
    m.metaSignatureB64 = strictText(answer, "meta_signature_b64");
    m.searchableByNickname = flag(answer, "searchable_by_nickname");
    return m;
}

std::optional<EliteBadge> eliteBadge(const Json& answer, const QString& askedProfileId)
{
    if (!flag(answer, "exists")) {
        return std::nullopt;
    }
    return EliteBadge{rawText(answer, "profile_id").value_or(askedProfileId), rawText(answer, "elite_badge"),
        answer.contains("elite_badge")};
}

} // namespace quorvell::keys_answer
