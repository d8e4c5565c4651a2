#include "desktop_root/desktop_app_lock.h"

#include "core/preferences_store.h"
#include "security/local_biometric_authenticator.h"

#include <QPointer>

#include <algorithm>

namespace quorvell {

DesktopAppLockService::DesktopAppLockService(
    Scheduler& scheduler, std::shared_ptr<BiometricAuthenticator> owner, QString ownerActionId, QObject* parent)
    : QObject(parent)
    , _owner(std::move(owner))
    , _ownerActionId(std::move(ownerActionId))
    , _idleTimer(scheduler)
{
}

DesktopAppLockService::~DesktopAppLockService()
{
    dispose();
}

int DesktopAppLockService::clampGrace(int64_t seconds)
{
    return static_cast<int>(std::clamp<int64_t>(seconds, 0, kMaxGraceSeconds));
}

void DesktopAppLockService::init(PreferencesStore* prefs)
{
    if (_initialized) {
        return;
    }
    _initialized = true;
    _prefs = prefs;
    if (prefs != nullptr) {
        _enabled = prefs->getBool(kEnabledKey).value_or(false);
        if (const auto grace = prefs->getInt(kGraceKey)) {
            _graceSeconds = clampGrace(*grace);
        }
    }
    _setLocked(_enabled);
    Q_EMIT changed();
}

void DesktopAppLockService::_setLocked(bool locked)
{
    if (_locked == locked) {
        return;
    }
    _locked = locked;
    Q_EMIT lockedChanged(locked);
    Q_EMIT changed();
}

QCoro::Task<bool> DesktopAppLockService::_authenticate(QString reason)
{
    if (_authenticating || !_owner) {
        co_return false;
    }
    _authenticating = true;
    QPointer<DesktopAppLockService> self(this);
    const std::shared_ptr<BiometricAuthenticator> owner = _owner;
    bool ok = false;
    bool available = true;
    try {
        const SecurityBiometricStatus status = co_await owner->getStatus();
        available = status.deviceSupported;
        if (available) {
            ok = co_await owner->authenticate(std::move(reason));
        }
    } catch (...) {
        if (self) {
            _authenticating = false;
        }
        throw;
    }
    if (!self) {
        co_return false;
    }
    _authenticating = false;
    if (!available) {
        _serviceUnavailable = true;
        Q_EMIT changed();
    } else if (ok && _serviceUnavailable) {
        _serviceUnavailable = false;
        Q_EMIT changed();
    }
    co_return ok;
}

QCoro::Task<bool> DesktopAppLockService::requestUnlock(QString reason)
{
    if (!_enabled || !_locked) {
        co_return true;
    }
    QPointer<DesktopAppLockService> self(this);
    const bool ok = co_await _authenticate(std::move(reason));
    if (!self) {
        co_return false;
    }
    if (ok) {
        _idleTimer.cancel();
        _setLocked(false);
    }
    co_return ok;
}

QCoro::Task<bool> DesktopAppLockService::unlockWithCredential(QString password)
{
    // Only once the owner check is known to be gone: otherwise the device
    // owner, not the account's password, lifts this lock.
    if (!_locked || !credentialFallbackAvailable()) {
        co_return !_locked;
    }
    QPointer<DesktopAppLockService> self(this);
    const CredentialCheck check = _credentialCheck;
    const bool ok = co_await check(std::move(password));
    if (!self) {
        co_return false;
    }
    if (ok) {
        _idleTimer.cancel();
        _setLocked(false);
    }
    co_return ok;
}

void DesktopAppLockService::lock()
{
    if (!_enabled) {
        return;
    }
    _idleTimer.cancel();
    _setLocked(true);
}

void DesktopAppLockService::setGraceSeconds(int seconds)
{
    _graceSeconds = clampGrace(seconds);
    if (_prefs != nullptr) {
        _prefs->setInt(kGraceKey, _graceSeconds);
    }
    Q_EMIT changed();
}

QCoro::Task<bool> DesktopAppLockService::setEnabled(bool on, QString reason)
{
    QPointer<DesktopAppLockService> self(this);
    if (on) {
        const bool ok = co_await _authenticate(std::move(reason));
        if (!self || !ok) {
            co_return false;
        }
        _enabled = true;
        if (_prefs != nullptr) {
            _prefs->setBool(kEnabledKey, true);
        }
        Q_EMIT enabledChanged(true);
        _setLocked(true);
        co_return true;
    }
    _enabled = false;
    if (_prefs != nullptr) {
        _prefs->setBool(kEnabledKey, false);
    }
    _idleTimer.cancel();
    Q_EMIT enabledChanged(false);
    _setLocked(false);
    co_return true;
}

void DesktopAppLockService::setWindowFocused(bool focused)
{
    if (!_enabled || _disposed) {
        return;
    }
    if (focused) {
        _idleTimer.cancel();
        return;
    }
    if (!_locked) {
        _scheduleIdleLock();
    }
}

void DesktopAppLockService::_scheduleIdleLock()
{
    _idleTimer.cancel();
    if (_graceSeconds == 0) {
        _setLocked(true);
        return;
    }
    _idleTimer.startSingleShot(static_cast<int64_t>(_graceSeconds) * 1000, [this] {
        if (_enabled) {
            _setLocked(true);
        }
    });
}

void DesktopAppLockService::dispose()
{
    _disposed = true;
    _idleTimer.cancel();
}

} // namespace quorvell
