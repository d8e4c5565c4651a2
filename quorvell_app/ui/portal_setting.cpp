#include "ui/portal_setting.h"

#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

namespace quorvell {

PortalSetting::PortalSetting(QDBusConnection bus, QString nameSpace, QString key, QObject* parent)
    : QObject(parent)
    , _bus(std::move(bus))
    , _nameSpace(std::move(nameSpace))
    , _key(std::move(key))
{
    if (!_bus.isConnected()) {
        return;
    }
    _bus.connect(QString::fromLatin1(kService), QString::fromLatin1(kPath), QString::fromLatin1(kInterface),
        QStringLiteral("SettingChanged"), this, SLOT(onSettingChanged(QDBusMessage)));
    _read("ReadOne", true);
}

QVariant PortalSetting::unwrap(QVariant value)
{
    // The portal's Read answers the value wrapped once more than ReadOne does.
    for (int i = 0; i < 3 && value.metaType() == QMetaType::fromType<QDBusVariant>(); ++i) {
        value = value.value<QDBusVariant>().variant();
    }
    return value;
}

void PortalSetting::_read(const char* method, bool fallBack)
{
    // Asynchronous: start-up never waits on the portal.
    auto msg = QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
        QString::fromLatin1(kInterface), QString::fromLatin1(method));
    msg << _nameSpace << _key;
    auto* watcher = new QDBusPendingCallWatcher(_bus.asyncCall(msg, 5000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, fallBack](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        QDBusPendingReply<QDBusVariant> reply = *w;
        if (!reply.isError()) {
            Q_EMIT valueChanged(unwrap(QVariant::fromValue(reply.value())));
        } else if (fallBack) {
            // Older portals only have Read.
            _read("Read", false);
        }
    });
}

void PortalSetting::onSettingChanged(const QDBusMessage& message)
{
    const auto args = message.arguments();
    if (args.size() == 3 && args[0].toString() == _nameSpace && args[1].toString() == _key) {
        Q_EMIT valueChanged(unwrap(args[2]));
    }
}

} // namespace quorvell
