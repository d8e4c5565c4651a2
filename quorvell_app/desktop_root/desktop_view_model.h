#pragma once

#include "desktop_root/desktop_selector.h"

#include <QObject>
#include <QPointer>

namespace quorvell {

class DesktopActivity;
class DesktopRootController;

// What every section of one boot reads the controller through: the selector
// hub (paused while the window is hidden, throttled to one pass a second
// while more than 19 envelopes are being caught up), the relay's state and
// the backlog the chat list's footer shows.
class DesktopAppViewModel : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kBacklogThreshold = 19;
    static constexpr int64_t kBurstThrottleMs = 1'000;

    DesktopAppViewModel(
        DesktopRootController& controller, DesktopActivity& activity, Scheduler& scheduler, QObject* parent = nullptr);
    ~DesktopAppViewModel() override;

    DesktopSelectorHub& hub() { return _hub; }
    // Envelopes still to catch up while above the threshold, else 0.
    qint64 catchUpBacklog() const { return _catchUpBacklog; }
    bool relayOnline() const { return _relayOnline; }
    bool isPaused() const { return _hub.isPaused(); }
    QCoro::Task<void> refreshNow() { return _hub.refreshNow(); }
    void dispose();

Q_SIGNALS:
    void catchUpBacklogChanged(qint64 backlog);
    void relayOnlineChanged(bool online);

private:
    void _onCatchUp(qint64 remaining);

    DesktopSelectorHub _hub;
    QList<QMetaObject::Connection> _subs;
    qint64 _catchUpBacklog = 0;
    bool _relayOnline = false;
    bool _disposed = false;
};

} // namespace quorvell
