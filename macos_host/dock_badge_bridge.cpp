#include "dock_badge_bridge.h"

#include "channels/host_channels.h"

#include <QDBusMessage>
#include <QPointer>
#include <QThread>
#include <QVariantMap>

QString dockBadgeLabel(int64_t count)
{
    if (count <= 0) {
        return {};
    }
    if (count >= 100) {
        return QStringLiteral("99+");
    }
    return QString::number(count);
}

DockBadgeBridge::DockBadgeBridge(QDBusConnection sessionBus, QObject* parent)
    : QObject(parent)
    , _sessionBus(std::move(sessionBus))
{
}

void DockBadgeBridge::attach(quorvell::ChannelBus& bus)
{
    QPointer<DockBadgeBridge> self(this);
    bus.setMethodHandler(quorvell::ChannelSide::host, quorvell::host_channels::kDockBadge,
        [self](const quorvell::MethodCall& call, quorvell::ReplySink reply) {
            if (call.method != QLatin1String("set")) {
                reply.notImplemented();
                return;
            }
            // A missing count, a real or a text all clear the badge.
            const int64_t count = call.args().integer(QStringLiteral("count")).value_or(0);
            if (self) {
                self->apply(count);
            }
            reply.success();
        });
}

void DockBadgeBridge::apply(int64_t count)
{
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(
            this, [this, count] { apply(count); }, Qt::QueuedConnection);
        return;
    }
    _label = dockBadgeLabel(count);
    if (!_sessionBus.isConnected()) {
        return;
    }
    QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(kObjectPath),
        QStringLiteral("com.canonical.Unity.LauncherEntry"), QStringLiteral("Update"));
    QVariantMap properties;
    properties.insert(QStringLiteral("count"), QVariant::fromValue<qint64>(_label.isEmpty() ? 0 : count));
    properties.insert(QStringLiteral("count-visible"), !_label.isEmpty());
    signal << QString::fromLatin1(kDesktopEntryUri) << properties;
    _sessionBus.send(signal);
}
