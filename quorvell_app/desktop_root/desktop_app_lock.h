#pragma once

#include "session/controller_timer.h"

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

namespace quorvell {

class BiometricAuthenticator;
class PreferencesStore;

// The device lock of this computer: when on, it covers the window at every
// start, after the window has been without focus for the grace time, and on
// request; the device owner lifts it (polkit's password prompt here). When
// the owner check is gone (no authority, no policy for the action, no desktop
// session) the lock offers the account's application-lock credential when
// one is set up, and otherwise stays engaged and says which action is
// missing: it never opens by itself.
class DesktopAppLockService : public QObject {
    Q_OBJECT
public:
    static inline const QString kEnabledKey = QStringLiteral("desktop_app_lock_enabled_v1");
    static inline const QString kGraceKey = QStringLiteral("desktop_app_lock_grace_seconds_v1");
    static constexpr int kDefaultGraceSeconds = 60;
    static constexpr int kMaxGraceSeconds = 3600;

    // Checks the account's application-lock password; none when the account
    // has no such lock.
    using CredentialCheck = std::function<QCoro::Task<bool>(QString password)>;

    DesktopAppLockService(Scheduler& scheduler, std::shared_ptr<BiometricAuthenticator> owner, QString ownerActionId,
        QObject* parent = nullptr);
    ~DesktopAppLockService() override;

    // Once per process: the stored switch and grace time; an enabled lock
    // engages at every start.
    void init(PreferencesStore* prefs);
    void setCredentialCheck(CredentialCheck check) { _credentialCheck = std::move(check); }

    bool enabled() const { return _enabled; }
    bool locked() const { return _locked; }
    int graceSeconds() const { return _graceSeconds; }
    // Always false here: the owner confirms with the password prompt.
    bool biometricSupported() const { return false; }
    // The last owner check found no service to ask.
    bool serviceUnavailable() const { return _serviceUnavailable; }
    // With the owner check gone, whether the application-lock password can lift it.
    bool credentialFallbackAvailable() const { return _serviceUnavailable && static_cast<bool>(_credentialCheck); }
    // The owner check's action, named when it is missing and nothing else can unlock.
    const QString& ownerActionId() const { return _ownerActionId; }

    QCoro::Task<bool> requestUnlock(QString reason);
    QCoro::Task<bool> unlockWithCredential(QString password);
    void lock();
    void setGraceSeconds(int seconds);
    QCoro::Task<bool> setEnabled(bool on, QString reason);
    // The main window gained or lost focus (also minimised or hidden).
    void setWindowFocused(bool focused);
    void dispose();

    static int clampGrace(int64_t seconds);

Q_SIGNALS:
    void lockedChanged(bool locked);
    void enabledChanged(bool enabled);
    void changed();

private:
    QCoro::Task<bool> _authenticate(QString reason);
    void _setLocked(bool locked);
    void _scheduleIdleLock();

    std::shared_ptr<BiometricAuthenticator> _owner;
    QString _ownerActionId;
    CredentialCheck _credentialCheck;
    PreferencesStore* _prefs = nullptr;
    ControllerTimer _idleTimer;
    int _graceSeconds = kDefaultGraceSeconds;
    bool _enabled = false;
    bool _locked = false;
    bool _serviceUnavailable = false;
    bool _initialized = false;
    bool _authenticating = false;
    bool _disposed = false;
};

} // namespace quorvell
