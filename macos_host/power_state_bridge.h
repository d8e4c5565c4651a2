#pragma once

#include "channels/channel_bus.h"

#include <QDBusConnection>
#include <QObject>

#include <functional>
#include <optional>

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
    using BusSource = std::function<QDBusConnection()>;

    PowerStateBridge(quorvell::Scheduler& scheduler, QDBusConnection systemBus, QDBusConnection sessionBus,
        QObject* parent = nullptr);
    // The buses are asked for when the logic first listens: connecting to
    // the system bus waits for the bus's answer, which the first frame
    // need not wait for.
    PowerStateBridge(
        quorvell::Scheduler& scheduler, BusSource systemBus, BusSource sessionBus, QObject* parent = nullptr);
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
    QDBusConnection& bus(bool system);

    quorvell::Scheduler& _scheduler;
    BusSource _systemSource;
    BusSource _sessionSource;
    std::optional<QDBusConnection> _systemBus;
    std::optional<QDBusConnection> _sessionBus;
    std::optional<quorvell::EventSink> _eventSink;
    bool _observing = false;
};
