#include "security/app_lock_model.h"

#include "core/json.h"
#include "core/preferences_store.h"

#include <algorithm>

namespace quorvell {

QString toText(SecurityLockScope scope)
{
    return scope == SecurityLockScope::app ? QStringLiteral("app") : QStringLiteral("personal");
}

QString toText(SecurityLockMethod method)
{
    switch (method) {
    case SecurityLockMethod::password:
        return QStringLiteral("password");
    case SecurityLockMethod::pattern:
        return QStringLiteral("pattern");
    case SecurityLockMethod::biometric:
        return QStringLiteral("biometric");
    case SecurityLockMethod::none:
        break;
    }
    return QStringLiteral("none");
}

SecurityLockMethod securityLockMethodFromPrefsValue(const std::optional<QString>& text)
{
    const QString t = text.value_or(QString()).trimmed();
    if (t == QLatin1String("password")) {
        return SecurityLockMethod::password;
    }
    if (t == QLatin1String("pattern")) {
        return SecurityLockMethod::pattern;
    }
    if (t == QLatin1String("biometric")) {
        return SecurityLockMethod::biometric;
    }
    return SecurityLockMethod::none;
}

SecurityScopeConfig SecurityScopeConfig::defaultsFor(SecurityLockScope scope)
{
    SecurityScopeConfig c;
    c.scope = scope;
    return c;
}

SecurityScopeConfig SecurityScopeConfig::normalized() const
{
    SecurityScopeConfig c = *this;
    if (!c.enabled) {
        c.method = SecurityLockMethod::none;
    }
    if (c.method == SecurityLockMethod::none) {
        c.enabled = false;
    }
    c.backgroundGraceSeconds = std::clamp<int64_t>(c.backgroundGraceSeconds, 0, kMaxGraceSeconds);
    c.allowBiometricUnlock = c.allowBiometricUnlock && c.enabled
        && (c.method == SecurityLockMethod::password || c.method == SecurityLockMethod::pattern);
    return c;
}

bool SecurityScopeConfig::allowsBiometricUnlock() const
{
    switch (method) {
    case SecurityLockMethod::biometric:
        return true;
    case SecurityLockMethod::password:
    case SecurityLockMethod::pattern:
        return allowBiometricUnlock;
    case SecurityLockMethod::none:
        break;
    }
    return false;
}

SecurityScopeConfig SecurityScopeConfig::copyWith(int64_t graceSeconds) const
{
    SecurityScopeConfig c = *this;
    c.backgroundGraceSeconds = graceSeconds;
    return c.normalized();
}

QString SecurityScopeConfig::enabledKey(SecurityLockScope scope)
{
    return QStringLiteral("security_lock_enabled_v1_") + toText(scope);
}
QString SecurityScopeConfig::methodKey(SecurityLockScope scope)
{
    return QStringLiteral("security_lock_method_v1_") + toText(scope);
}
QString SecurityScopeConfig::relockKey(SecurityLockScope scope)
{
    return QStringLiteral("security_lock_relock_v1_") + toText(scope);
}
QString SecurityScopeConfig::graceKey(SecurityLockScope scope)
{
    return QStringLiteral("security_lock_grace_v1_") + toText(scope);
}
QString SecurityScopeConfig::biometricKey(SecurityLockScope scope)
{
    return QStringLiteral("security_lock_biometric_v1_") + toText(scope);
}

SecurityScopeConfig SecurityScopeConfig::read(const PreferencesStore* prefs, SecurityLockScope scope)
{
    SecurityScopeConfig c = defaultsFor(scope);
    if (prefs == nullptr) {
        return c;
    }
    c.enabled = prefs->getBool(enabledKey(scope)).value_or(false);
    c.method = securityLockMethodFromPrefsValue(prefs->getString(methodKey(scope)));
    c.relockOnBackground = prefs->getBool(relockKey(scope)).value_or(true);
    c.backgroundGraceSeconds = prefs->getInt(graceKey(scope)).value_or(0);
    c.allowBiometricUnlock = prefs->getBool(biometricKey(scope)).value_or(false);
    return c;
}

void SecurityScopeConfig::write(PreferencesStore& prefs) const
{
    prefs.setBool(enabledKey(scope), lockEnabled());
    prefs.setString(methodKey(scope), toText(method));
    prefs.setBool(relockKey(scope), relockOnBackground);
    prefs.setInt(graceKey(scope), backgroundGraceSeconds);
    prefs.setBool(biometricKey(scope), allowBiometricUnlock);
}

QString LockSecretRecord::toJsonText() const
{
    Json j = Json::object();
    j["method"] = toStd(toText(method));
    j["salt_b64"] = toStd(saltB64);
    j["hash_b64"] = toStd(hashB64);
    j["iterations"] = iterations;
    if (wipeMain) {
        j["wipe_main"] = true;
    }
    return QString::fromUtf8(dumpJsonBytes(j));
}

std::optional<LockSecretRecord> LockSecretRecord::tryParse(const std::optional<QString>& text)
{
    if (!text || text->trimmed().isEmpty()) {
        return std::nullopt;
    }
    const auto obj = parseJsonObject(text->toUtf8());
    if (!obj) {
        return std::nullopt;
    }
    auto textOf = [&obj](const char* key) -> std::optional<QString> {
        const Json* v = json::member(*obj, key);
        if (v == nullptr || v->is_null()) {
            return QString();
        }
        if (!v->is_string()) {
            return std::nullopt;
        }
        return toQString(v->get_ref<const std::string&>()).trimmed();
    };
    const auto method = textOf("method");
    const auto salt = textOf("salt_b64");
    const auto hash = textOf("hash_b64");
    if (!method || !salt || !hash) {
        return std::nullopt;
    }
    int64_t iterations = 0;
    if (const Json* it = json::member(*obj, "iterations"); it != nullptr && !it->is_null()) {
        const auto n = json::truncatedInt(*it);
        if (!n) {
            return std::nullopt;
        }
        iterations = *n;
    }
    LockSecretRecord r;
    r.method = securityLockMethodFromPrefsValue(*method);
    r.saltB64 = *salt;
    r.hashB64 = *hash;
    r.iterations = iterations;
    const Json* wipe = json::member(*obj, "wipe_main");
    r.wipeMain = wipe != nullptr && wipe->is_boolean() && wipe->get<bool>();
    if (r.method == SecurityLockMethod::none || r.saltB64.isEmpty() || r.hashB64.isEmpty() || r.iterations <= 0) {
        return std::nullopt;
    }
    return r;
}

LockSecretRecord LockSecretRecord::copyWith(bool newWipeMain) const
{
    LockSecretRecord r = *this;
    r.wipeMain = newWipeMain;
    return r;
}

QString AttemptsRecord::toJsonText() const
{
    Json j = Json::object();
    j["count"] = count;
    j["last_at_ms"] = lastAtMs;
    if (wipeAfter) {
        j["wipe_after"] = *wipeAfter;
    }
    return QString::fromUtf8(dumpJsonBytes(j));
}

std::optional<AttemptsRecord> AttemptsRecord::parse(const std::optional<QString>& text)
{
    if (!text || text->trimmed().isEmpty()) {
        return AttemptsRecord{};
    }
    const auto obj = parseJsonObject(text->toUtf8());
    if (!obj) {
        return std::nullopt;
    }
    auto number = [&obj](const char* key) -> std::optional<std::optional<int64_t>> {
        const Json* v = json::member(*obj, key);
        if (v == nullptr || v->is_null()) {
            return std::optional<int64_t>();
        }
        const auto n = json::truncatedInt(*v);
        if (!n) {
            return std::nullopt; // a value of the wrong type: damaged
        }
        return std::optional<int64_t>(*n);
    };
    const auto count = number("count");
    const auto last = number("last_at_ms");
    const auto wipe = number("wipe_after");
    if (!count || !last || !wipe) {
        return std::nullopt;
    }
    AttemptsRecord r;
    r.count = std::clamp<int64_t>(count->value_or(0), 0, kMaxCount);
    r.lastAtMs = last->value_or(0);
    if (wipe->has_value() && **wipe >= 1) {
        r.wipeAfter = **wipe;
    }
    return r;
}

int64_t lockoutWaitMsFor(int64_t failedAttempts)
{
    if (failedAttempts >= 9) {
        return 300'000;
    }
    if (failedAttempts >= 7) {
        return 60'000;
    }
    if (failedAttempts >= 5) {
        return 15'000;
    }
    if (failedAttempts >= 3) {
        return 5'000;
    }
    return 0;
}

bool SecurityBiometricStatus::hasFace() const
{
    return kinds.contains(QStringLiteral("face"));
}

bool SecurityBiometricStatus::hasFingerprint() const
{
    return kinds.contains(QStringLiteral("fingerprint")) || kinds.contains(QStringLiteral("strong"))
        || kinds.contains(QStringLiteral("weak"));
}

QString SecurityBiometricStatus::label(bool russian) const
{
    if (hasFace() && hasFingerprint()) {
        return russian ? QStringLiteral("Face ID / отпечаток") : QStringLiteral("Face ID / fingerprint");
    }
    if (hasFace()) {
        return QStringLiteral("Face ID");
    }
    if (hasFingerprint()) {
        return russian ? QStringLiteral("Отпечаток пальца") : QStringLiteral("Fingerprint");
    }
    if (deviceSupported) {
        return russian ? QStringLiteral("Системная аутентификация") : QStringLiteral("Native device authentication");
    }
    return russian ? QStringLiteral("Недоступно") : QStringLiteral("Unavailable");
}

} // namespace quorvell
