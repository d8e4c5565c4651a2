#include "login_item_bridge.h"

#include "channels/host_channels.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSaveFile>

QString autostartExecValue(const QString& program)
{
    // Inside the quotes of an Exec argument '"', '`', '$' and '\' take a
    // backslash; '%' is doubled (field codes); then the whole value is a
    // desktop-entry string, whose own escape doubles every backslash.
    QString quoted;
    for (const QChar c : program) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\')) {
            quoted += QLatin1Char('\\');
        } else if (c == QLatin1Char('%')) {
            quoted += QLatin1Char('%');
        }
        quoted += c;
    }
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

LoginItemBridge::LoginItemBridge(QString configHome, QString program, QObject* parent)
    : QObject(parent)
    , _configHome(std::move(configHome))
    , _program(std::move(program))
{
}

void LoginItemBridge::attach(quorvell::ChannelBus& bus)
{
    QPointer<LoginItemBridge> self(this);
    bus.setMethodHandler(quorvell::ChannelSide::host, quorvell::host_channels::kLoginItem,
        [self](const quorvell::MethodCall& call, quorvell::ReplySink reply) {
            const bool status = call.method == QLatin1String("status");
            if (!status && call.method != QLatin1String("setEnabled")) {
                reply.notImplemented();
                return;
            }
            if (!self) {
                reply.error(QStringLiteral("gone"), QStringLiteral("bridge released"));
                return;
            }
            if (status) {
                reply.success(quorvell::ChannelMap{
                    {"available", true}, {"enabled", self->isEnabled()}, {"needsApproval", false}});
                return;
            }
            if (auto failure = self->setEnabled(call.args().boolOr(QStringLiteral("enabled"), false))) {
                reply.error(QStringLiteral("login_item_failed"), *failure);
                return;
            }
            reply.success(quorvell::ChannelMap{{"available", true}, {"enabled", self->isEnabled()}});
        });
}

QString LoginItemBridge::entryPath() const
{
    return QDir(_configHome).filePath(QStringLiteral("autostart/") + QLatin1String(kEntryName));
}

bool LoginItemBridge::isEnabled() const
{
    QFile file(entryPath());
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    // An entry the user switched off in the desktop's settings stays on disk
    // with Hidden=true (or the GNOME key set to false).
    for (const QByteArray& raw : file.readAll().split('\n')) {
        const QByteArray line = raw.trimmed().replace(' ', "");
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") {
            return false;
        }
    }
    return true;
}

std::optional<QString> LoginItemBridge::setEnabled(bool enabled)
{
    const QString path = entryPath();
    if (!enabled) {
        if (QFileInfo::exists(path) && !QFile::remove(path)) {
            return QStringLiteral("Could not remove %1").arg(path);
        }
        return std::nullopt;
    }
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        return QStringLiteral("Could not create the folder of %1").arg(path);
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return file.errorString();
    }
    const QString entry = QStringLiteral("[Desktop Entry]\n"
                                         "Type=Application\n"
                                         "Name=Quorvell\n"
                                         "Exec=%1\n"
                                         "Terminal=false\n"
                                         "X-GNOME-Autostart-enabled=true\n")
                              .arg(autostartExecValue(_program));
    file.write(entry.toUtf8());
    if (!file.commit()) {
        return file.errorString();
    }
    return std::nullopt;
}
