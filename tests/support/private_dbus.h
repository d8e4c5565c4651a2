#pragma once

// A private D-Bus message bus for one test: its own dbus-daemon, started
// with the session configuration and stopped with the fixture, so that fake
// system services can own their well-known names without touching the
// machine's buses.

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QStandardPaths>
#include <QString>

namespace quorvell::test {

class PrivateDBus {
public:
    PrivateDBus()
    {
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (daemon.isEmpty()) {
            _why = QStringLiteral("dbus-daemon is not installed (package dbus, see scripts/setup)");
            return;
        }
        _process.start(daemon,
            {QStringLiteral("--config-file=/usr/share/dbus-1/session.conf"), QStringLiteral("--nofork"),
                QStringLiteral("--print-address=1")});
        if (!_process.waitForStarted(5000)) {
            _why = QStringLiteral("dbus-daemon did not start");
            return;
        }
        while (!_process.canReadLine() && _process.waitForReadyRead(5000)) { }
        _address = QString::fromUtf8(_process.readLine()).trimmed();
        if (_address.isEmpty()) {
            _why = QStringLiteral("dbus-daemon printed no address");
        }
    }
    ~PrivateDBus()
    {
        for (const auto& name : _names) {
            QDBusConnection::disconnectFromBus(name);
        }
        _process.kill();
        _process.waitForFinished(5000);
    }
    PrivateDBus(const PrivateDBus&) = delete;
    PrivateDBus& operator=(const PrivateDBus&) = delete;

    bool ok() const { return !_address.isEmpty(); }
    // Why the bus is missing, for a skip message.
    QString why() const { return _why; }

    // A new connection to the bus under a name unique to this bus.
    QDBusConnection connect(const QString& label)
    {
        const QString name = QStringLiteral("private-bus-%1-%2").arg(reinterpret_cast<quintptr>(this)).arg(label);
        _names << name;
        return QDBusConnection::connectToBus(_address, name);
    }

    // Makes sure the bus has handled everything a connection sent so far
    // (match rules included): one blocking round trip on that connection.
    static void flush(const QDBusConnection& connection) { connection.interface()->registeredServiceNames(); }

private:
    QProcess _process;
    QString _address;
    QString _why;
    QStringList _names;
};

} // namespace quorvell::test
