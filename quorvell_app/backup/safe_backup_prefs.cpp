#include "backup/safe_backup_prefs.h"

#include "core/preferences_store.h"
#include "security/secure_secrets.h"

#include <array>

namespace quorvell {

namespace {

constexpr std::array kDeviceKeys = {"device_id", "relay_next_seq", "support_badge_seq_v1", "install_sentinel_v1",
    "notif_dedup_msg_ids_v1", "desktop_link_requests_v1", "demo_purged_v1", "demo_seeded_v1", "demo_seed_version_v1"};
constexpr std::array kDevicePrefixes = {"pending_", "last_keys_publish", "last_meta_publish", "last_meta_refresh"};

bool isTextList(const Json& value)
{
    if (!value.is_array()) {
        return false;
    }
    for (const auto& e : value) {
        if (!e.is_string()) {
            return false;
        }
    }
    return true;
}

Json tagged(const char* kind, Json value)
{
    Json j = Json::object();
    j["t"] = kind;
    j["v"] = std::move(value);
    return j;
}

} // namespace

bool safeBackupPrefIsPortable(const QString& key)
{
    const QString k = key.trimmed();
    if (k.isEmpty() || SecureSecrets::isDeviceOnlyPreferenceKey(key) || SecureSecrets::isDeviceOnlyPreferenceKey(k)) {
        return false;
    }
    for (const char* d : kDeviceKeys) {
        if (k == QLatin1String(d)) {
            return false;
        }
    }
    for (const char* p : kDevicePrefixes) {
        if (k.startsWith(QLatin1String(p))) {
            return false;
        }
    }
    return true;
}

std::optional<Json> encodeSafeBackupPrefValue(const Json& value)
{
    if (value.is_boolean()) {
        return tagged("b", value);
    }
    if (value.is_number_integer()) {
        return tagged("i", value);
    }
    if (value.is_number_float()) {
        return tagged("d", value);
    }
    if (value.is_string()) {
        return tagged("s", value);
    }
    if (isTextList(value)) {
        return tagged("sl", value);
    }
    return std::nullopt;
}

std::optional<Json> decodeSafeBackupPrefValue(const Json& value)
{
    if (!value.is_object()) {
        return std::nullopt;
    }
    const Json* t = json::member(value, "t");
    const Json* v = json::member(value, "v");
    if (t == nullptr || !t->is_string() || v == nullptr) {
        return std::nullopt;
    }
    const std::string& kind = t->get_ref<const std::string&>();
    if (kind == "b") {
        return v->is_boolean() ? std::optional<Json>(*v) : std::nullopt;
    }
    if (kind == "i") {
        if (const auto n = json::truncatedInt(*v)) {
            return Json(*n);
        }
        return std::nullopt;
    }
    if (kind == "d") {
        return v->is_number() ? std::optional<Json>(Json(v->get<double>())) : std::nullopt;
    }
    if (kind == "s") {
        return v->is_string() ? std::optional<Json>(*v) : std::nullopt;
    }
    if (kind == "sl") {
        if (!v->is_array()) {
            return std::nullopt;
        }
        Json out = Json::array();
        for (const auto& e : *v) {
            if (e.is_string()) {
                out.push_back(e);
            }
        }
        return out;
    }
    return std::nullopt;
}

Json collectSafeBackupPrefs(const Json& allPreferences)
{
    Json out = Json::object();
    if (!allPreferences.is_object()) {
        return out;
    }
    for (const auto& [key, value] : allPreferences.items()) {
        if (!safeBackupPrefIsPortable(toQString(key))) {
            continue;
        }
        if (auto encoded = encodeSafeBackupPrefValue(value)) {
            out[key] = std::move(*encoded);
        }
    }
    return out;
}

Json decodeSafeBackupPrefs(const Json& prefsAll)
{
    Json out = Json::object();
    if (!prefsAll.is_object()) {
        return out;
    }
    for (const auto& [key, value] : prefsAll.items()) {
        if (!safeBackupPrefIsPortable(toQString(key))) {
            continue;
        }
        if (auto decoded = decodeSafeBackupPrefValue(value)) {
            out[key] = std::move(*decoded);
        }
    }
    return out;
}

Json exportablePreferences(const PreferencesStore& store)
{
    Json out = Json::object();
    const QString prefix = store.keyPrefix();
    for (const QString& key : store.keys()) {
        if (SecureSecrets::isDeviceOnlyPreferenceKey(key) || SecureSecrets::isDeviceOnlyPreferenceKey(prefix + key)) {
            continue;
        }
        if (auto value = store.rawGet(prefix + key)) {
            out[toStd(key)] = std::move(*value);
        }
    }
    return out;
}

} // namespace quorvell
