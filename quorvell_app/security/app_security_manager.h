#pragma once

#include "core/clock.h"
#include "security/app_lock_model.h"
#include "security/local_biometric_authenticator.h"
#include "security/secure_secrets.h"

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace quorvell {

class PreferencesStore;
class RuntimeContext;

// Where the lock's credential, duress and attempts records live.
class AppLockSecretStore {
public:
    virtual ~AppLockSecretStore() = default;
    // None for an absent or empty item; SecureSecretUnreadable when the
    // keychain refuses the read.
    virtual QCoro::Task<std::optional<QString>> readLockSecret(QString slot) = 0;
    virtual QCoro::Task<void> writeLockSecret(QString slot, QString text) = 0;
    // Never fails.
    virtual QCoro::Task<void> deleteLockSecret(QString slot) = 0;
};

class SecureSecretsLockStore final : public AppLockSecretStore {
public:
    explicit SecureSecretsLockStore(SecureSecrets secrets)
        : _secrets(std::move(secrets))
    {
    }
    QCoro::Task<std::optional<QString>> readLockSecret(QString slot) override;
    QCoro::Task<void> writeLockSecret(QString slot, QString text) override;
    QCoro::Task<void> deleteLockSecret(QString slot) override;

private:
    SecureSecrets _secrets;
};

// The application lock of the two scopes (the whole app, and the personal
// chats): configuration, hashed credentials, which scopes are unlocked,
// unlocking with its failed-attempt lockout, the duress code, the wipe
// limit, and relocking in the background. One per controller, on the
// interface thread.
//
// Every PBKDF2 derivation runs on a worker thread. The lockout fails closed:
// failures are counted in memory as well as in the keychain (a failed write
// still counts), a failure counted while the attempts record cannot be read
// or is damaged waits the longest (such a record itself counts no failures
// and never brings the wipe limit nearer), and within a run waits are
// measured on a monotonic clock as well, so setting the wall clock forward
// does not end them.
class AppSecurityManager : public QObject {
    Q_OBJECT
public:
    static constexpr int64_t kTargetIterations = 200'000;
    // Records are ours (200,000); a count far above that is refused
    // unverified rather than pinning a core.
    static constexpr int64_t kMaxIterations = 10'000'000;
    static constexpr int kSaltBytes = 16;
    static constexpr int kMinPasswordLength = 4;
    static constexpr int kMinPatternDots = 4;
    static constexpr int64_t kMinWipeLimit = 5;
    static constexpr int64_t kMaxWipeLimit = 30;
    // The failure count whose wait is the longest.
    static constexpr int64_t kLongestWaitCount = 9;

    static constexpr const char* kSlotDuress = "duress";
    static constexpr const char* kSlotAttempts = "attempts";

    // Defaults: the keychain's lock records, polkit, the runtime's wall
    // clock and a steady clock.
    explicit AppSecurityManager(RuntimeContext& ctx, std::shared_ptr<AppLockSecretStore> store = nullptr,
        std::shared_ptr<BiometricAuthenticator> authenticator = nullptr, std::shared_ptr<Clock> wallClock = nullptr,
        std::function<int64_t()> monotonicMs = nullptr, QObject* parent = nullptr);
    ~AppSecurityManager() override;

    QCoro::Task<void> init(std::shared_ptr<PreferencesStore> preferences);
    void dispose();
    bool initialized() const { return _initialized; }
    bool promptActive() const { return _promptActive; }

    SecurityScopeConfig scopeConfig(SecurityLockScope scope) const;
    bool isEnabled(SecurityLockScope scope) const;
    bool isLocked(SecurityLockScope scope) const;

    QCoro::Task<void> updateScopeConfig(SecurityScopeConfig config);
    QCoro::Task<void> setPasswordLock(SecurityLockScope scope, QString password, bool relockOnBackground,
        int64_t backgroundGraceSeconds, bool allowBiometricUnlock);
    QCoro::Task<void> setPatternLock(SecurityLockScope scope, std::vector<int> pattern, bool relockOnBackground,
        int64_t backgroundGraceSeconds, bool allowBiometricUnlock);
    QCoro::Task<void> setBiometricLock(
        SecurityLockScope scope, bool relockOnBackground, int64_t backgroundGraceSeconds);
    QCoro::Task<void> disableLock(SecurityLockScope scope);
    QCoro::Task<SecurityBiometricStatus> biometricStatus();

    QCoro::Task<AppUnlockResult> unlockApp(QString password);
    QCoro::Task<bool> unlockWithPassword(QString password, SecurityLockScope scope);
    QCoro::Task<bool> unlockWithPattern(std::vector<int> pattern, SecurityLockScope scope);
    QCoro::Task<bool> authenticateWithBiometrics(QString reason, SecurityLockScope scope);
    QCoro::Task<bool> authenticateDevice(QString reason);
    QCoro::Task<int64_t> lockoutRemainingMs();

    QCoro::Task<std::optional<int64_t>> wipeAfterFailedAttempts();
    QCoro::Task<void> setWipeAfterFailedAttempts(std::optional<int64_t> limit);

    QCoro::Task<std::optional<DuressStatus>> duressStatus();
    QCoro::Task<void> setDuressPassword(QString password, bool wipeMain);
    QCoro::Task<void> setDuressWipeMain(bool wipeMain);
    QCoro::Task<void> clearDuressPassword();

    void lockNow(SecurityLockScope scope);
    void onAppLifecycleStateChanged(AppLifecycleState state);

    // Shared steps, public for the tests of their rules.
    static QString _serializePattern(const std::vector<int>& pattern);
    static void _validatePattern(const std::vector<int>& pattern);
    static bool _constantTimeEquals(const QByteArray& a, const QByteArray& b);
    // PBKDF2-HMAC-SHA256, 32 bytes, on a worker thread.
    static QCoro::Task<QByteArray> _deriveHash(QByteArray salt, QByteArray secret, int64_t iterations);
    static QCoro::Task<LockSecretRecord> _createSecretRecord(SecurityLockMethod method, QByteArray secret);
    static QCoro::Task<bool> _verifySecret(LockSecretRecord record, QByteArray secret);
    static LockSecretRecord _dummyRecordLike(const LockSecretRecord& record);

Q_SIGNALS:
    // Configuration, credentials or lock state changed.
    void changed();
    // A duress code was entered, or a counted failure reached the wipe limit.
    void emergency(quorvell::AppLockEmergency event);

private:
    struct SlotRead {
        bool unreadable = false;
        std::optional<QString> text;
    };
    struct AttemptsRead {
        AttemptsRecord record;
        bool readable = true; // false: the keychain refused it or it was damaged
    };
    struct Lockout {
        int64_t remainingMs = 0;
        int64_t count = 0;
    };

    QCoro::Task<SlotRead> _readLockSecretOrUnreadable(QString slot);
    QCoro::Task<AttemptsRead> _readAttempts();
    QCoro::Task<void> _writeAttempts(AttemptsRecord record);
    QCoro::Task<AttemptsRecord> _noteUnlockFailure();
    QCoro::Task<void> _noteUnlockSuccess();
    Lockout _lockoutFor(const AttemptsRead& read);
    QCoro::Task<Lockout> _lockout();
    void _maybeUpgradeRecord(
        SecurityLockMethod method, const LockSecretRecord& record, SecurityLockScope scope, const QByteArray& secret);
    void _persistScopeConfig(const SecurityScopeConfig& config);
    void _storeConfig(const SecurityScopeConfig& config);
    void _emit(AppLockEmergency event);
    void _notifyChanged();
    void _handleBackgroundTransition();
    void _handleResumeTransition();
    void _forgetAttempts();
    int64_t _wallNowMs() const;
    QCoro::Task<void> _setCredential(SecurityLockScope scope, SecurityLockMethod method, QByteArray secret,
        bool relockOnBackground, int64_t backgroundGraceSeconds, bool allowBiometricUnlock);

    RuntimeContext& _ctx;
    std::shared_ptr<AppLockSecretStore> _store;
    std::shared_ptr<BiometricAuthenticator> _authenticator;
    std::shared_ptr<Clock> _wallClock; // none: the runtime's clock
    std::function<int64_t()> _monotonicMs;
    std::shared_ptr<PreferencesStore> _prefs;
    std::map<SecurityLockScope, SecurityScopeConfig> _configs;
    std::set<SecurityLockScope> _unlocked{SecurityLockScope::app, SecurityLockScope::personal};
    std::map<SecurityLockScope, int64_t> _backgroundAtMono;
    bool _initialized = false;
    bool _promptActive = false;
    bool _disposed = false;

    // The failures of this run, kept whatever the keychain does.
    int64_t _memCount = 0;
    int64_t _memLastAtMs = 0;
    std::optional<int64_t> _memLastMono;
    std::optional<int64_t> _memLimit;
    // When the last failure counted over an unreadable or damaged attempts
    // record was stamped.
    std::optional<int64_t> _blindFailureMono;
};

} // namespace quorvell

Q_DECLARE_METATYPE(quorvell::AppLockEmergency)
