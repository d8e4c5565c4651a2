// Unlocking, the failed-attempt record, the wipe limit and the duress code.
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

using namespace app_lock_detail;

// ---- Failed attempts ----

QCoro::Task<AppSecurityManager::AttemptsRead> AppSecurityManager::_readAttempts()
{
    const SlotRead slot = co_await _readLockSecretOrUnreadable(kAttempts);
    AttemptsRead read;
    const auto parsed = slot.unreadable ? std::nullopt : AttemptsRecord::parse(slot.text);
    if (parsed) {
        read.record = *parsed;
    } else {
        read.readable = false;
    }
    co_return read;
}

QCoro::Task<void> AppSecurityManager::_writeAttempts(AttemptsRecord record)
{
    auto store = _store;
    try {
        co_await store->writeLockSecret(kAttempts, record.toJsonText());
    } catch (...) {
        // The failure is still counted in memory for this run.
    }
}

AppSecurityManager::Lockout AppSecurityManager::_lockoutFor(const AttemptsRead& read)
{
    const int64_t monoNow = _monotonicMs();
    if (read.readable && read.record.wipeAfter) {
        _memLimit = read.record.wipeAfter;
    }
    Lockout out;
    // A record that cannot be read or is damaged holds no failures: only
    // those this run counted are known, and nothing is made up.
    out.count = std::max(read.readable ? read.record.count : 0, _memCount);
    int64_t remaining = 0;
    if (const int64_t wait = lockoutWaitMsFor(out.count); wait > 0) {
        if (read.readable && read.record.count >= _memCount) {
            // The stored stamp (wall clock): one made in the future lengthens the wait.
            remaining = std::max(remaining, read.record.lastAtMs + wait - _wallNowMs());
        }
        if (_memLastMono) {
            remaining = std::max(remaining, wait - (monoNow - *_memLastMono));
        }
    }
    if (_blindFailureMono) {
        // A failure counted while the record was unreadable: how many came
        // before it is unknown, so it waits as long as the most would.
        remaining = std::max(remaining, lockoutWaitMsFor(kLongestWaitCount) - (monoNow - *_blindFailureMono));
    }
    out.remainingMs = std::max<int64_t>(0, remaining);
    return out;
}

QCoro::Task<AppSecurityManager::Lockout> AppSecurityManager::_lockout()
{
    QPointer<AppSecurityManager> self(this);
    const AttemptsRead read = co_await _readAttempts();
    if (!self) {
        throw ManagerGone();
    }
    co_return _lockoutFor(read);
}

QCoro::Task<int64_t> AppSecurityManager::lockoutRemainingMs()
{
    const Lockout l = co_await _lockout();
    co_return l.remainingMs;
}

QCoro::Task<AttemptsRecord> AppSecurityManager::_noteUnlockFailure()
{
    QPointer<AppSecurityManager> self(this);
    const AttemptsRead read = co_await _readAttempts();
    if (!self) {
        throw ManagerGone();
    }
    const Lockout before = _lockoutFor(read);
    AttemptsRecord next;
    next.count = std::min(before.count + 1, AttemptsRecord::kMaxCount);
    next.lastAtMs = _wallNowMs();
    next.wipeAfter = read.readable ? read.record.wipeAfter : _memLimit;
    _memCount = next.count;
    _memLastAtMs = next.lastAtMs;
    _memLastMono = _monotonicMs();
    if (!read.readable) {
        _blindFailureMono = _memLastMono;
    }
    co_await _writeAttempts(next);
    if (!self) {
        throw ManagerGone();
    }
    if (next.wipeAfter && next.count >= *next.wipeAfter) {
        _emit(AppLockEmergency{AppLockEmergencyKind::wipeAll, false});
    }
    co_return next;
}

QCoro::Task<void> AppSecurityManager::_noteUnlockSuccess()
{
    QPointer<AppSecurityManager> self(this);
    const AttemptsRead read = co_await _readAttempts();
    if (!self) {
        co_return;
    }
    const bool hadFailures = !read.readable || read.record.count != 0 || _memCount != 0;
    const std::optional<int64_t> limit = read.readable ? read.record.wipeAfter : _memLimit;
    _forgetAttempts();
    if (hadFailures) {
        AttemptsRecord zero;
        zero.wipeAfter = limit;
        co_await _writeAttempts(zero);
    }
}

int64_t AppSecurityManager::_wallNowMs() const
{
    return _wallClock ? _wallClock->nowMs() : _ctx.clock().nowMs();
}

void AppSecurityManager::_forgetAttempts()
{
    _memCount = 0;
    _memLastAtMs = 0;
    _memLastMono.reset();
    _blindFailureMono.reset();
}

// ---- Unlocking ----

QCoro::Task<AppUnlockResult> AppSecurityManager::unlockApp(QString password)
{
    QPointer<AppSecurityManager> self(this);
    const auto config = scopeConfig(SecurityLockScope::app);
    if (!config.lockEnabled() || config.method != SecurityLockMethod::password) {
        co_return AppUnlockResult{};
    }
    const Lockout lockout = co_await _lockout();
    if (!self) {
        co_return AppUnlockResult{};
    }
    if (lockout.remainingMs > 0) {
        co_return AppUnlockResult{AppUnlockOutcome::lockedOut, false, lockout.remainingMs, lockout.count};
    }
    const SlotRead appRead = co_await _readLockSecretOrUnreadable(slotOf(SecurityLockScope::app));
    if (!self || appRead.unreadable) {
        co_return AppUnlockResult{};
    }
    const auto appRecord = LockSecretRecord::tryParse(appRead.text);
    if (!appRecord || appRecord->method != SecurityLockMethod::password) {
        co_return AppUnlockResult{};
    }
    const SlotRead duressRead = co_await _readLockSecretOrUnreadable(kDuress);
    if (!self) {
        co_return AppUnlockResult{};
    }
    const auto duressRecord = duressRead.unreadable ? std::nullopt : LockSecretRecord::tryParse(duressRead.text);

    QByteArray secret = password.toUtf8();
    // Both derivations always run, in this order, so an attempt takes the
    // same time whether or not a duress code is set and whichever was typed.
    const bool appMatch = co_await _verifySecret(*appRecord, secret);
    const LockSecretRecord second = duressRecord ? *duressRecord : _dummyRecordLike(*appRecord);
    const bool duressMatch = co_await _verifySecret(second, secret);
    if (!self) {
        secureWipe(secret);
        co_return AppUnlockResult{};
    }
    if (appMatch) {
        co_await _noteUnlockSuccess();
        if (!self) {
            secureWipe(secret);
            co_return AppUnlockResult{};
        }
        _unlocked.insert(SecurityLockScope::app);
        _maybeUpgradeRecord(SecurityLockMethod::password, *appRecord, SecurityLockScope::app, secret);
        secureWipe(secret);
        _notifyChanged();
        co_return AppUnlockResult{AppUnlockOutcome::unlocked, false, 0, 0};
    }
    secureWipe(secret);
    if (duressRecord && duressMatch) {
        _emit(AppLockEmergency{AppLockEmergencyKind::duress, duressRecord->wipeMain});
        co_return AppUnlockResult{AppUnlockOutcome::duress, duressRecord->wipeMain, 0, 0};
    }
    const AttemptsRecord record = co_await _noteUnlockFailure();
    if (!self) {
        co_return AppUnlockResult{};
    }
    const Lockout after = co_await _lockout();
    co_return AppUnlockResult{AppUnlockOutcome::failed, false, after.remainingMs, record.count};
}

QCoro::Task<bool> AppSecurityManager::unlockWithPassword(QString password, SecurityLockScope scope)
{
    QPointer<AppSecurityManager> self(this);
    if (scope == SecurityLockScope::app) {
        const AppUnlockResult r = co_await unlockApp(password);
        co_return r.outcome == AppUnlockOutcome::unlocked;
    }
    const auto config = scopeConfig(scope);
    if (!config.lockEnabled() || config.method != SecurityLockMethod::password) {
        co_return false;
    }
    const SlotRead read = co_await _readLockSecretOrUnreadable(slotOf(scope));
    if (!self || read.unreadable) {
        co_return false;
    }
    const auto record = LockSecretRecord::tryParse(read.text);
    if (!record || record->method != SecurityLockMethod::password) {
        co_return false;
    }
    QByteArray secret = password.toUtf8();
    const bool match = co_await _verifySecret(*record, secret);
    if (self && match) {
        _unlocked.insert(scope);
        _maybeUpgradeRecord(SecurityLockMethod::password, *record, scope, secret);
        _notifyChanged();
    }
    secureWipe(secret);
    co_return match;
}

QCoro::Task<bool> AppSecurityManager::unlockWithPattern(std::vector<int> pattern, SecurityLockScope scope)
{
    QPointer<AppSecurityManager> self(this);
    const auto config = scopeConfig(scope);
    if (!config.lockEnabled() || config.method != SecurityLockMethod::pattern) {
        co_return false;
    }
    const SlotRead read = co_await _readLockSecretOrUnreadable(slotOf(scope));
    if (!self || read.unreadable) {
        co_return false;
    }
    const auto record = LockSecretRecord::tryParse(read.text);
    if (!record || record->method != SecurityLockMethod::pattern) {
        co_return false;
    }
    const bool app = scope == SecurityLockScope::app;
    if (app) {
        const Lockout lockout = co_await _lockout();
        if (!self || lockout.remainingMs > 0) {
            co_return false;
        }
    }
    QByteArray secret = _serializePattern(pattern).toUtf8();
    const bool match = co_await _verifySecret(*record, secret);
    if (!self) {
        secureWipe(secret);
        co_return false;
    }
    if (app) {
        if (match) {
            co_await _noteUnlockSuccess();
        } else {
            co_await _noteUnlockFailure();
        }
        if (!self) {
            secureWipe(secret);
            co_return false;
        }
    }
    if (match) {
        _unlocked.insert(scope);
        _maybeUpgradeRecord(SecurityLockMethod::pattern, *record, scope, secret);
        _notifyChanged();
    }
    secureWipe(secret);
    co_return match;
}

QCoro::Task<bool> AppSecurityManager::authenticateWithBiometrics(QString reason, SecurityLockScope scope)
{
    QPointer<AppSecurityManager> self(this);
    const auto config = scopeConfig(scope);
    if (!config.lockEnabled() || !config.allowsBiometricUnlock()) {
        co_return false;
    }
    const SecurityBiometricStatus status = co_await biometricStatus();
    if (!self || (!status.deviceSupported && !status.canCheckBiometrics)) {
        co_return false;
    }
    auto authenticator = _authenticator;
    _promptActive = true;
    bool ok = false;
    try {
        ok = co_await authenticator->authenticate(reason);
    } catch (...) {
        if (self) {
            _promptActive = false;
        }
        throw;
    }
    if (!self) {
        co_return false;
    }
    _promptActive = false;
    if (ok) {
        _unlocked.insert(scope);
        _notifyChanged();
    }
    co_return ok;
}

QCoro::Task<bool> AppSecurityManager::authenticateDevice(QString reason)
{
    QPointer<AppSecurityManager> self(this);
    const SecurityBiometricStatus status = co_await biometricStatus();
    if (!self || (!status.deviceSupported && !status.canCheckBiometrics)) {
        co_return false;
    }
    auto authenticator = _authenticator;
    _promptActive = true;
    bool ok = false;
    try {
        ok = co_await authenticator->authenticate(reason);
    } catch (...) {
        if (self) {
            _promptActive = false;
        }
        throw;
    }
    if (self) {
        _promptActive = false;
    }
    co_return ok;
}

// ---- Wipe limit and duress code ----

QCoro::Task<std::optional<int64_t>> AppSecurityManager::wipeAfterFailedAttempts()
{
    QPointer<AppSecurityManager> self(this);
    const AttemptsRead read = co_await _readAttempts();
    if (!self) {
        co_return std::nullopt;
    }
    std::optional<int64_t> limit = read.readable ? read.record.wipeAfter : _memLimit;
    co_return limit;
}

QCoro::Task<void> AppSecurityManager::setWipeAfterFailedAttempts(std::optional<int64_t> limit)
{
    QPointer<AppSecurityManager> self(this);
    if (limit && (*limit < kMinWipeLimit || *limit > kMaxWipeLimit)) {
        throw AppSecurityException(QStringLiteral("Unsupported attempt limit."));
    }
    const AttemptsRead read = co_await _readAttempts();
    if (!self) {
        co_return;
    }
    AttemptsRecord next = read.record;
    if (!read.readable) {
        // Rewrite what this run knows: its own failures, none made up.
        next.count = _memCount;
        next.lastAtMs = _memLastAtMs;
    }
    next.wipeAfter = limit;
    _memLimit = limit;
    co_await _writeAttempts(next);
    if (self) {
        _notifyChanged();
    }
}

QCoro::Task<std::optional<DuressStatus>> AppSecurityManager::duressStatus()
{
    const SlotRead read = co_await _readLockSecretOrUnreadable(kDuress);
    if (read.unreadable) {
        co_return std::nullopt;
    }
    const auto record = LockSecretRecord::tryParse(read.text);
    if (!record) {
        co_return std::nullopt;
    }
    co_return DuressStatus{record->wipeMain};
}

QCoro::Task<void> AppSecurityManager::setDuressPassword(QString password, bool wipeMain)
{
    QPointer<AppSecurityManager> self(this);
    const auto config = scopeConfig(SecurityLockScope::app);
    if (!config.lockEnabled() || config.method != SecurityLockMethod::password) {
        throw AppSecurityException(QStringLiteral("A password lock for the app is required first."));
    }
    if (password.size() < kMinPasswordLength) {
        throw AppSecurityException(QStringLiteral("Password is too short."));
    }
    const SlotRead appRead = co_await _readLockSecretOrUnreadable(slotOf(SecurityLockScope::app));
    if (!self) {
        co_return;
    }
    if (appRead.unreadable) {
        throw AppSecurityException(kUnreadableText);
    }
    if (const auto appRecord = LockSecretRecord::tryParse(appRead.text)) {
        const bool same = co_await _verifySecret(*appRecord, password.toUtf8());
        if (same) {
            throw AppSecurityException(QStringLiteral("The duress code must differ from the real password."));
        }
    }
    LockSecretRecord record = co_await _createSecretRecord(SecurityLockMethod::password, password.toUtf8());
    record.wipeMain = wipeMain;
    auto store = _store;
    co_await store->writeLockSecret(kDuress, record.toJsonText());
    if (self) {
        _notifyChanged();
    }
}

QCoro::Task<void> AppSecurityManager::setDuressWipeMain(bool wipeMain)
{
    QPointer<AppSecurityManager> self(this);
    const SlotRead read = co_await _readLockSecretOrUnreadable(kDuress);
    if (!self) {
        co_return;
    }
    if (read.unreadable) {
        throw AppSecurityException(kUnreadableText);
    }
    const auto record = LockSecretRecord::tryParse(read.text);
    if (!record) {
        throw AppSecurityException(QStringLiteral("The duress code is not set."));
    }
    auto store = _store;
    co_await store->writeLockSecret(kDuress, record->copyWith(wipeMain).toJsonText());
    if (self) {
        _notifyChanged();
    }
}

QCoro::Task<void> AppSecurityManager::clearDuressPassword()
{
    QPointer<AppSecurityManager> self(this);
    auto store = _store;
    co_await store->deleteLockSecret(kDuress);
    if (self) {
        _notifyChanged();
    }
}

} // namespace quorvell
