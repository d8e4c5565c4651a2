#pragma once

// Stands in for logind and the screen saver on a private bus: owns their
// names and sends their signals.

#include "support/private_dbus.h"

#include <QDBusConnection>
#include <QDBusMessage>

namespace quorvell::test {

class FakePowerServices {
public:
    explicit FakePowerServices(PrivateDBus& bus)
        : _conn(bus.connect(QStringLiteral("fake-power")))
    {
        _conn.registerService(QStringLiteral("org.freedesktop.login1"));
        _conn.registerService(QStringLiteral("org.freedesktop.ScreenSaver"));
    }
    void prepareForSleep(bool start)
    {
        auto m = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
            QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"));
        m << start;
        _conn.send(m);
    }
    void screenSaverActive(bool active)
    {
        auto m = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/ScreenSaver"),
            QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("ActiveChanged"));
        m << active;
        _conn.send(m);
    }

    // The bus has routed every signal sent so far.
    void flush() { PrivateDBus::flush(_conn); }

private:
    QDBusConnection _conn;
};

} // namespace quorvell::test
