#pragma once

// The application lock's model: scopes, methods, per-scope configuration,
// the hashed credential and failed-attempt records, unlock answers and
// emergency events.

#include <QSet>
#include <QString>

#include <cstdint>
#include <optional>
#include <stdexcept>

namespace quorvell {

class PreferencesStore;

enum class SecurityLockScope { app, personal };
// "app" or "personal": the slot text of preference keys and keychain slots.
QString toText(SecurityLockScope scope);

enum class SecurityLockMethod { none, password, pattern, biometric };
QString toText(SecurityLockMethod method);
// Trimmed, case-sensitive "password", "pattern", "biometric"; anything else none.
SecurityLockMethod securityLockMethodFromPrefsValue(const std::optional<QString>& text);

struct SecurityScopeConfig {
    static constexpr int kMaxGraceSeconds = 300;

    SecurityLockScope scope = SecurityLockScope::app;
    bool enabled = false;
    SecurityLockMethod method = SecurityLockMethod::none;
    bool relockOnBackground = true;
    int64_t backgroundGraceSeconds = 0;
    bool allowBiometricUnlock = false;

    static SecurityScopeConfig defaultsFor(SecurityLockScope scope);
    SecurityScopeConfig normalized() const;
    bool allowsBiometricUnlock() const;
    SecurityScopeConfig copyWith(int64_t graceSeconds) const;
    bool lockEnabled() const { return enabled && method != SecurityLockMethod::none; }

    // The five preference keys of a scope.
    static QString enabledKey(SecurityLockScope scope);
    static QString methodKey(SecurityLockScope scope);
    static QString relockKey(SecurityLockScope scope);
    static QString graceKey(SecurityLockScope scope);
    static QString biometricKey(SecurityLockScope scope);
    // Without a store: the defaults. Not normalised.
    static SecurityScopeConfig read(const PreferencesStore* prefs, SecurityLockScope scope);
    void write(PreferencesStore& prefs) const;

    bool operator==(const SecurityScopeConfig&) const = default;
};

// A hashed password or pattern: {"method", "salt_b64", "hash_b64",
// "iterations", "wipe_main" (only when true)}.
struct LockSecretRecord {
    SecurityLockMethod method = SecurityLockMethod::none;
    QString saltB64;
    QString hashB64;
    int64_t iterations = 0;
    bool wipeMain = false;

    QString toJsonText() const;
    // None for blank, non-object, mistyped or incomplete text; never raises.
    static std::optional<LockSecretRecord> tryParse(const std::optional<QString>& text);
    LockSecretRecord copyWith(bool newWipeMain) const;
};

// The failed attempts of the app scope: {"count", "last_at_ms",
// "wipe_after" (only with a limit)}.
struct AttemptsRecord {
    static constexpr int64_t kMaxCount = 1'048'576;

    int64_t count = 0;
    int64_t lastAtMs = 0;
    std::optional<int64_t> wipeAfter;

    QString toJsonText() const;
    // Blank text is the zero record; none for damaged text.
    static std::optional<AttemptsRecord> parse(const std::optional<QString>& text);
};

// The wait after the last failure for a failure count, in milliseconds.
int64_t lockoutWaitMsFor(int64_t failedAttempts);

struct SecurityBiometricStatus {
    bool deviceSupported = false;
    bool canCheckBiometrics = false;
    QSet<QString> kinds;

    bool hasFace() const;
    bool hasFingerprint() const;
    QString label(bool russian) const;
};

// A refusal shown to the user as it stands.
class AppSecurityException : public std::runtime_error {
public:
    explicit AppSecurityException(const QString& message)
        : std::runtime_error(message.toStdString())
        , _message(message)
    {
    }
    const QString& message() const { return _message; }

private:
    QString _message;
};

enum class AppUnlockOutcome { unlocked, failed, lockedOut, duress };

struct AppUnlockResult {
    AppUnlockOutcome outcome = AppUnlockOutcome::failed;
    bool wipeMain = false;
    int64_t retryAfterMs = 0;
    int64_t failedAttempts = 0;
};

enum class AppLockEmergencyKind { duress, wipeAll };

struct AppLockEmergency {
    AppLockEmergencyKind kind = AppLockEmergencyKind::duress;
    bool wipeMain = false;
};

struct DuressStatus {
    bool wipeMain = false;
};

enum class AppLifecycleState { resumed, inactive, hidden, paused, detached };

} // namespace quorvell
