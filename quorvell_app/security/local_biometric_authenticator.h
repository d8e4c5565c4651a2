#pragma once

#include "security/app_lock_model.h"

#include <QDBusConnection>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace quorvell {

// Device-owner authentication: biometrics or the device password.
class BiometricAuthenticator {
public:
    virtual ~BiometricAuthenticator() = default;
    virtual QCoro::Task<bool> authenticate(QString reason) = 0;
    virtual QCoro::Task<SecurityBiometricStatus> getStatus() = 0;
};

// On Linux the owner proves themselves to polkit: the authority asks its
// session agent (the desktop's password dialog, or a fingerprint reader
// through PAM) and answers whether the user is authorised for the
// application's unlock action. Supported only when the authority answers on
// the system bus, knows the action (its policy file is installed) and a
// desktop session is there for an agent to run in; otherwise the status is
// unavailable and authentication answers false without a prompt. polkit does
// not say which biometric kinds PAM offers, so kinds stay empty.
class LocalBiometricAuthenticator final : public BiometricAuthenticator {
public:
    static constexpr const char* kActionId = "org.quorvell.app.unlock";
    static constexpr const char* kService = "org.freedesktop.PolicyKit1";
    static constexpr const char* kPath = "/org/freedesktop/PolicyKit1/Authority";
    static constexpr const char* kInterface = "org.freedesktop.PolicyKit1.Authority";

    // The system bus, reached on first use (not at construction: that would
    // start the D-Bus thread for a lock that may never ask).
    LocalBiometricAuthenticator();
    LocalBiometricAuthenticator(QDBusConnection bus, QString actionId, bool requireDesktopSession);

    QCoro::Task<bool> authenticate(QString reason) override;
    QCoro::Task<SecurityBiometricStatus> getStatus() override;

private:
    QDBusConnection _connection();

    std::optional<QDBusConnection> _bus;
    QString _actionId;
    bool _requireDesktopSession;
};

} // namespace quorvell
