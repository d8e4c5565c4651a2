#pragma once

#include "channels/channel_bus.h"

#include <QDBusConnection>
#include <QObject>

namespace quorvell {
class Scheduler;
}

// Tells the application logic when the computer goes to sleep, wakes up or
// wakes its screens, on the event channel "quorvell/power_state", and only
// while the logic listens. On Linux the sources are logind's PrepareForSleep
// (true: "sleep", false: "wake") on the system bus and the screen saver's
// ActiveChanged (false: "screen_wake") on the session bus.
class PowerStateBridge final : public QObject, public quorvell::StreamHandler {
    Q_OBJECT
public:
    PowerStateBridge(quorvell::Scheduler& scheduler, QDBusConnection systemBus, QDBusConnection sessionBus,
        QObject* parent = nullptr);
    ~PowerStateBridge() override;

    std::optional<quorvell::ChannelError> onListen(
        const quorvell::ChannelValue& arguments, quorvell::EventSink sink) override;
    std::optional<quorvell::ChannelError> onCancel(const quorvell::ChannelValue& arguments) override;

    bool isObserving() const { return _observing; }

private Q_SLOTS:
    void onPrepareForSleep(bool start);
    void onScreenSaverActiveChanged(bool active);

private:
    void startObserving();
    void stopObserving();
    void emitEvent(const QString& event);

    quorvell::Scheduler& _scheduler;
    QDBusConnection _systemBus;
    QDBusConnection _sessionBus;
    std::optional<quorvell::EventSink> _eventSink;
    bool _observing = false;
};
