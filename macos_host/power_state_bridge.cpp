#include "power_state_bridge.h"

#include "core/scheduler.h"

#include <QMetaObject>
#include <QPointer>

namespace {

struct Source {
    const char* service;
    const char* path;
    const char* interface;
    const char* signal;
    bool system;
    const char* slot;
};

// The screen saver is asked under both of the names desktops publish it by.
const Source kSources[] = {
    {"org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", true,
        SLOT(onPrepareForSleep(bool))},
    {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged",
        false, SLOT(onScreenSaverActiveChanged(bool))},
    {"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", "ActiveChanged", false,
        SLOT(onScreenSaverActiveChanged(bool))},
};

} // namespace

PowerStateBridge::PowerStateBridge(
    quorvell::Scheduler& scheduler, QDBusConnection systemBus, QDBusConnection sessionBus, QObject* parent)
    : QObject(parent)
    , _scheduler(scheduler)
    , _systemBus(std::move(systemBus))
    , _sessionBus(std::move(sessionBus))
{
}

PowerStateBridge::PowerStateBridge(
    quorvell::Scheduler& scheduler, BusSource systemBus, BusSource sessionBus, QObject* parent)
    : QObject(parent)
    , _scheduler(scheduler)
    , _systemSource(std::move(systemBus))
    , _sessionSource(std::move(sessionBus))
{
}

QDBusConnection& PowerStateBridge::bus(bool system)
{
    std::optional<QDBusConnection>& bus = system ? _systemBus : _sessionBus;
    if (!bus) {
        const BusSource& source = system ? _systemSource : _sessionSource;
        bus = source ? source() : QDBusConnection(QString());
    }
    return *bus;
}

PowerStateBridge::~PowerStateBridge()
{
    stopObserving();
}

std::optional<quorvell::ChannelError> PowerStateBridge::onListen(
    const quorvell::ChannelValue&, quorvell::EventSink sink)
{
    _eventSink = std::move(sink); // an earlier sink is dropped
    startObserving();
    return std::nullopt;
}

std::optional<quorvell::ChannelError> PowerStateBridge::onCancel(const quorvell::ChannelValue&)
{
    stopObserving();
    _eventSink.reset();
    return std::nullopt;
}

void PowerStateBridge::startObserving()
{
    // Never twice: a second listen must not deliver every notification twice.
    stopObserving();
    for (const auto& s : kSources) {
        QDBusConnection& connection = bus(s.system);
        if (connection.isConnected()) {
            connection.connect(QString::fromLatin1(s.service), QString::fromLatin1(s.path),
                QString::fromLatin1(s.interface), QString::fromLatin1(s.signal), this, s.slot);
        }
    }
    _observing = true;
}

void PowerStateBridge::stopObserving()
{
    if (!_observing) {
        return;
    }
    for (const auto& s : kSources) {
        QDBusConnection& connection = bus(s.system);
        if (connection.isConnected()) {
            connection.disconnect(QString::fromLatin1(s.service), QString::fromLatin1(s.path),
                QString::fromLatin1(s.interface), QString::fromLatin1(s.signal), this, s.slot);
        }
    }
    _observing = false;
}

void PowerStateBridge::onPrepareForSleep(bool start)
{
    emitEvent(start ? QStringLiteral("sleep") : QStringLiteral("wake"));
}

void PowerStateBridge::onScreenSaverActiveChanged(bool active)
{
    if (!active) {
        emitEvent(QStringLiteral("screen_wake"));
    }
}

void PowerStateBridge::emitEvent(const QString& event)
{
    const quorvell::ChannelMap map{{"event", event}, {"ts_ms", _scheduler.nowMs()}};
    // Delivered on a later turn, and only if someone still listens then.
    QMetaObject::invokeMethod(
        this,
        [this, map] {
            if (_eventSink && _eventSink->isActive()) {
                _eventSink->success(map);
            }
        },
        Qt::QueuedConnection);
}
