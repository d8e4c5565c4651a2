#include "security/app_security_manager.h"

#include "security/app_security_manager_p.h"

#include "core/async.h"
#include "core/base64.h"
#include "core/preferences_store.h"
#include "core/runtime_context.h"
#include "core/secret.h"
#include "core/worker_run.h"
#include "crypto/primitives.h"

#include <QElapsedTimer>
#include <QPointer>

#include <algorithm>
#include <set>

namespace quorvell {

namespace {

std::function<int64_t()> steadyClock()
{
    auto timer = std::make_shared<QElapsedTimer>();
    timer->start();
    return [timer] { return timer->elapsed(); };
}

} // namespace

using namespace app_lock_detail;

QCoro::Task<std::optional<QString>> SecureSecretsLockStore::readLockSecret(QString slot)
{
    auto value = co_await _secrets.getAppLockSecret(slot);
    if (value && value->isEmpty()) {
        co_return std::nullopt;
    }
    co_return value;
}

QCoro::Task<void> SecureSecretsLockStore::writeLockSecret(QString slot, QString text)
{
    co_await _secrets.setAppLockSecret(slot, text);
}

QCoro::Task<void> SecureSecretsLockStore::deleteLockSecret(QString slot)
{
    co_await _secrets.deleteAppLockSecret(slot);
}

AppSecurityManager::AppSecurityManager(RuntimeContext& ctx, std::shared_ptr<AppLockSecretStore> store,
    std::shared_ptr<BiometricAuthenticator> authenticator, std::shared_ptr<Clock> wallClock,
    std::function<int64_t()> monotonicMs, QObject* parent)
    : QObject(parent)
    , _ctx(ctx)
    , _store(store ? std::move(store) : std::make_shared<SecureSecretsLockStore>(SecureSecrets::create(ctx)))
    , _authenticator(authenticator ? std::move(authenticator) : std::make_shared<LocalBiometricAuthenticator>())
    , _wallClock(std::move(wallClock))
    , _monotonicMs(monotonicMs ? std::move(monotonicMs) : steadyClock())
{
    qRegisterMetaType<AppLockEmergency>();
}

AppSecurityManager::~AppSecurityManager() = default;

// ---- Configuration ----

QCoro::Task<void> AppSecurityManager::init(std::shared_ptr<PreferencesStore> preferences)
{
    QPointer<AppSecurityManager> self(this);
    _prefs = std::move(preferences);
    for (const auto scope : {SecurityLockScope::app, SecurityLockScope::personal}) {
        SecurityScopeConfig config = SecurityScopeConfig::read(_prefs.get(), scope).normalized();
        if (config.lockEnabled()
            && (config.method == SecurityLockMethod::password || config.method == SecurityLockMethod::pattern)) {
            const SlotRead read = co_await _readLockSecretOrUnreadable(slotOf(scope));
            if (!self) {
                co_return;
            }
            if (!read.unreadable) {
                const auto record = LockSecretRecord::tryParse(read.text);
                if (!record || record->method != config.method) {
                    // A lock whose credential is gone would never open: drop it.
                    config = SecurityScopeConfig::defaultsFor(scope);
                    co_await _store->deleteLockSecret(slotOf(scope));
                    if (!self) {
                        co_return;
                    }
                    _persistScopeConfig(config);
                }
            }
        }
        _configs[scope] = config;
        if (config.lockEnabled()) {
            _unlocked.erase(scope);
        } else {
            _unlocked.insert(scope);
        }
        _backgroundAtMono.erase(scope);
    }
    _initialized = true;
    _notifyChanged();
}

void AppSecurityManager::dispose()
{
    _disposed = true;
}

SecurityScopeConfig AppSecurityManager::scopeConfig(SecurityLockScope scope) const
{
    const auto it = _configs.find(scope);
    return it != _configs.end() ? it->second : SecurityScopeConfig::defaultsFor(scope);
}

bool AppSecurityManager::isEnabled(SecurityLockScope scope) const
{
    return scopeConfig(scope).lockEnabled();
}

bool AppSecurityManager::isLocked(SecurityLockScope scope) const
{
    return isEnabled(scope) && _unlocked.count(scope) == 0;
}

void AppSecurityManager::_persistScopeConfig(const SecurityScopeConfig& config)
{
    if (!_prefs) {
        _prefs = _ctx.sharedPreferences();
    }
    if (_prefs) {
        config.write(*_prefs);
    }
}

void AppSecurityManager::_storeConfig(const SecurityScopeConfig& config)
{
    _configs[config.scope] = config;
}

QCoro::Task<void> AppSecurityManager::updateScopeConfig(SecurityScopeConfig config)
{
    QPointer<AppSecurityManager> self(this);
    const SecurityScopeConfig c = config.normalized();
    if (c.lockEnabled() && (c.method == SecurityLockMethod::password || c.method == SecurityLockMethod::pattern)) {
        const SlotRead read = co_await _readLockSecretOrUnreadable(slotOf(c.scope));
        if (!self) {
            co_return;
        }
        if (read.unreadable) {
            throw AppSecurityException(kUnreadableText);
        }
        const auto record = LockSecretRecord::tryParse(read.text);
        if (!record || record->method != c.method) {
            throw AppSecurityException(QStringLiteral("Missing saved credential for this protection method."));
        }
    }
    _persistScopeConfig(c);
    _storeConfig(c);
    if (!c.lockEnabled()) {
        _unlocked.insert(c.scope);
    }
    _notifyChanged();
}

QCoro::Task<void> AppSecurityManager::_setCredential(SecurityLockScope scope, SecurityLockMethod method,
    QByteArray secret, bool relockOnBackground, int64_t backgroundGraceSeconds, bool allowBiometricUnlock)
{
    QPointer<AppSecurityManager> self(this);
    const LockSecretRecord record = co_await _createSecretRecord(method, secret);
    secureWipe(secret);
    if (!self) {
        co_return;
    }
    co_await _store->writeLockSecret(slotOf(scope), record.toJsonText());
    if (!self) {
        co_return;
    }
    SecurityScopeConfig c;
    c.scope = scope;
    c.enabled = true;
    c.method = method;
    c.relockOnBackground = relockOnBackground;
    c.backgroundGraceSeconds = backgroundGraceSeconds;
    c.allowBiometricUnlock = allowBiometricUnlock;
    c = c.normalized();
    _persistScopeConfig(c);
    _storeConfig(c);
    _unlocked.insert(scope);
    _backgroundAtMono.erase(scope);
    _notifyChanged();
}

QCoro::Task<void> AppSecurityManager::setPasswordLock(SecurityLockScope scope, QString password,
    bool relockOnBackground, int64_t backgroundGraceSeconds, bool allowBiometricUnlock)
{
    if (password.size() < kMinPasswordLength) {
        throw AppSecurityException(QStringLiteral("Password is too short."));
    }
    co_await _setCredential(scope, SecurityLockMethod::password, password.toUtf8(), relockOnBackground,
        backgroundGraceSeconds, allowBiometricUnlock);
}

QCoro::Task<void> AppSecurityManager::setPatternLock(SecurityLockScope scope, std::vector<int> pattern,
    bool relockOnBackground, int64_t backgroundGraceSeconds, bool allowBiometricUnlock)
{
    _validatePattern(pattern);
    co_await _setCredential(scope, SecurityLockMethod::pattern, _serializePattern(pattern).toUtf8(), relockOnBackground,
        backgroundGraceSeconds, allowBiometricUnlock);
}

QCoro::Task<void> AppSecurityManager::setBiometricLock(
    SecurityLockScope scope, bool relockOnBackground, int64_t backgroundGraceSeconds)
{
    QPointer<AppSecurityManager> self(this);
    const SecurityBiometricStatus status = co_await biometricStatus();
    if (!self) {
        co_return;
    }
    if (!status.deviceSupported && !status.canCheckBiometrics) {
        throw AppSecurityException(QStringLiteral("Biometric authentication is unavailable on this device."));
    }
    co_await _store->deleteLockSecret(slotOf(scope));
    if (!self) {
        co_return;
    }
    SecurityScopeConfig c;
    c.scope = scope;
    c.enabled = true;
    c.method = SecurityLockMethod::biometric;
    c.relockOnBackground = relockOnBackground;
    c.backgroundGraceSeconds = backgroundGraceSeconds;
    c = c.normalized();
    _persistScopeConfig(c);
    _storeConfig(c);
    _unlocked.insert(scope);
    _backgroundAtMono.erase(scope);
    _notifyChanged();
}

QCoro::Task<void> AppSecurityManager::disableLock(SecurityLockScope scope)
{
    QPointer<AppSecurityManager> self(this);
    co_await _store->deleteLockSecret(slotOf(scope));
    if (scope == SecurityLockScope::app) {
        co_await _store->deleteLockSecret(kDuress);
        co_await _store->deleteLockSecret(kAttempts);
    }
    if (!self) {
        co_return;
    }
    if (scope == SecurityLockScope::app) {
        _forgetAttempts();
        _memLimit.reset();
    }
    const auto c = SecurityScopeConfig::defaultsFor(scope);
    _persistScopeConfig(c);
    _storeConfig(c);
    _unlocked.insert(scope);
    _backgroundAtMono.erase(scope);
    _notifyChanged();
}

QCoro::Task<SecurityBiometricStatus> AppSecurityManager::biometricStatus()
{
    auto authenticator = _authenticator;
    co_return co_await authenticator->getStatus();
}

// ---- Credentials ----

QString AppSecurityManager::_serializePattern(const std::vector<int>& pattern)
{
    QStringList parts;
    for (int dot : pattern) {
        parts << QString::number(dot);
    }
    return parts.join(QLatin1Char('-'));
}

void AppSecurityManager::_validatePattern(const std::vector<int>& pattern)
{
    const std::set<int> distinct(pattern.begin(), pattern.end());
    if (pattern.size() < static_cast<size_t>(kMinPatternDots)
        || distinct.size() < static_cast<size_t>(kMinPatternDots)) {
        throw AppSecurityException(QStringLiteral("Pattern is too short."));
    }
    for (int dot : pattern) {
        if (dot < 0 || dot > 8) {
            throw AppSecurityException(QStringLiteral("Pattern is invalid."));
        }
    }
}

bool AppSecurityManager::_constantTimeEquals(const QByteArray& a, const QByteArray& b)
{
    const qsizetype longer = std::max(a.size(), b.size());
    unsigned diff = static_cast<unsigned>(a.size() ^ b.size());
    for (qsizetype i = 0; i < longer; ++i) {
        const auto x = i < a.size() ? static_cast<uint8_t>(a[i]) : uint8_t{0};
        const auto y = i < b.size() ? static_cast<uint8_t>(b[i]) : uint8_t{0};
        diff |= static_cast<unsigned>(x ^ y);
    }
    return diff == 0;
}

QCoro::Task<QByteArray> AppSecurityManager::_deriveHash(QByteArray salt, QByteArray secret, int64_t iterations)
{
    std::function<QByteArray()> job = [salt, secret, iterations]() mutable {
        crypto::ensureInitialized();
        QByteArray hash = crypto::pbkdf2HmacSha256(secret, salt, static_cast<uint32_t>(iterations), 32);
        secureWipe(secret);
        return hash;
    };
    secureWipe(secret);
    co_return co_await runOnWorker<QByteArray>(std::move(job));
}

QCoro::Task<LockSecretRecord> AppSecurityManager::_createSecretRecord(SecurityLockMethod method, QByteArray secret)
{
    crypto::ensureInitialized();
    const QByteArray salt = crypto::randomBytes(kSaltBytes);
    QByteArray hash = co_await _deriveHash(salt, secret, kTargetIterations);
    secureWipe(secret);
    LockSecretRecord r;
    r.method = method;
    r.saltB64 = QString::fromLatin1(b64Encode(salt));
    r.hashB64 = QString::fromLatin1(b64Encode(hash));
    r.iterations = kTargetIterations;
    secureWipe(hash);
    co_return r;
}

QCoro::Task<bool> AppSecurityManager::_verifySecret(LockSecretRecord record, QByteArray secret)
{
    const auto salt = b64Decode(record.saltB64, B64::standard);
    const auto stored = b64Decode(record.hashB64, B64::standard);
    if (!salt || !stored || record.iterations <= 0 || record.iterations > kMaxIterations) {
        secureWipe(secret);
        co_return false;
    }
    QByteArray derived = co_await _deriveHash(*salt, secret, record.iterations);
    secureWipe(secret);
    const bool equal = _constantTimeEquals(*stored, derived);
    secureWipe(derived);
    co_return equal;
}

LockSecretRecord AppSecurityManager::_dummyRecordLike(const LockSecretRecord& record)
{
    LockSecretRecord r;
    r.method = SecurityLockMethod::password;
    r.saltB64 = QString::fromLatin1(b64Encode(QByteArray(16, '\0')));
    r.hashB64 = QString::fromLatin1(b64Encode(QByteArray(32, '\0')));
    r.iterations = record.iterations;
    return r;
}

QCoro::Task<AppSecurityManager::SlotRead> AppSecurityManager::_readLockSecretOrUnreadable(QString slot)
{
    auto store = _store;
    SlotRead read;
    try {
        read.text = co_await store->readLockSecret(slot);
    } catch (const SecureSecretUnreadable&) {
        read.unreadable = true;
        read.text.reset();
    }
    co_return read;
}

void AppSecurityManager::_maybeUpgradeRecord(
    SecurityLockMethod method, const LockSecretRecord& record, SecurityLockScope scope, const QByteArray& secret)
{
    if (record.iterations >= kTargetIterations) {
        return;
    }
    auto upgrade = [](std::shared_ptr<AppLockSecretStore> store, SecurityLockMethod m, QString slot,
                       QByteArray bytes) -> QCoro::Task<void> {
        try {
            const LockSecretRecord fresh = co_await _createSecretRecord(m, bytes);
            co_await store->writeLockSecret(slot, fresh.toJsonText());
        } catch (...) {
            // The old record keeps working; the next unlock tries again.
        }
        secureWipe(bytes);
    };
    detach(upgrade(_store, method, slotOf(scope), secret), &_ctx.diag(), "app_lock_upgrade");
}

// ---- Relocking ----

void AppSecurityManager::lockNow(SecurityLockScope scope)
{
    if (!isEnabled(scope)) {
        return;
    }
    _unlocked.erase(scope);
    _backgroundAtMono.erase(scope);
    _notifyChanged();
}

void AppSecurityManager::onAppLifecycleStateChanged(AppLifecycleState state)
{
    if (!_initialized || _promptActive) {
        return;
    }
    switch (state) {
    case AppLifecycleState::resumed:
        _handleResumeTransition();
        break;
    case AppLifecycleState::inactive:
        break;
    case AppLifecycleState::hidden:
    case AppLifecycleState::paused:
    case AppLifecycleState::detached:
        _handleBackgroundTransition();
        break;
    }
}

// Stamps come from the monotonic clock: they live only in this run, and a
// clock set back must not stretch the grace.
void AppSecurityManager::_handleBackgroundTransition()
{
    const int64_t now = _monotonicMs();
    bool locked = false;
    for (const auto scope : {SecurityLockScope::app, SecurityLockScope::personal}) {
        const auto c = scopeConfig(scope);
        if (c.lockEnabled() && c.relockOnBackground) {
            if (c.backgroundGraceSeconds > 0) {
                _backgroundAtMono[scope] = now;
            } else {
                locked = _unlocked.erase(scope) > 0 || locked;
                _backgroundAtMono.erase(scope);
            }
        } else {
            _backgroundAtMono.erase(scope);
        }
    }
    if (locked) {
        _notifyChanged();
    }
}

void AppSecurityManager::_handleResumeTransition()
{
    const int64_t now = _monotonicMs();
    bool locked = false;
    for (const auto scope : {SecurityLockScope::app, SecurityLockScope::personal}) {
        const auto it = _backgroundAtMono.find(scope);
        const bool stamped = it != _backgroundAtMono.end();
        const int64_t stamp = stamped ? it->second : 0;
        _backgroundAtMono.erase(scope);
        const auto c = scopeConfig(scope);
        if (c.lockEnabled() && c.relockOnBackground && stamped && (now - stamp) / 1000 >= c.backgroundGraceSeconds) {
            locked = _unlocked.erase(scope) > 0 || locked;
        }
    }
    if (locked) {
        _notifyChanged();
    }
}

void AppSecurityManager::_emit(AppLockEmergency event)
{
    if (!_disposed) {
        Q_EMIT emergency(event);
    }
}

void AppSecurityManager::_notifyChanged()
{
    if (!_disposed) {
        Q_EMIT changed();
    }
}

} // namespace quorvell
