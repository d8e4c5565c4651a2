#include "desktop_root/desktop_view_model.h"

#include "desktop_root/desktop_activity.h"
#include "desktop_root/desktop_root_controller.h"

namespace quorvell {

DesktopAppViewModel::DesktopAppViewModel(
    DesktopRootController& controller, DesktopActivity& activity, Scheduler& scheduler, QObject* parent)
    : QObject(parent)
    , _hub(controller.changes(), scheduler)
    , _relayOnline(controller.relayOnline())
{
    _hub.start();
    _subs << connect(&controller, &DesktopRootController::relayConnectionChanged, this, [this](bool online) {
        if (_disposed || online == _relayOnline) {
            return;
        }
        _relayOnline = online;
        Q_EMIT relayOnlineChanged(online);
    });
    _subs << connect(&activity, &DesktopActivity::visibleChanged, this, [this](bool visible) {
        if (!_disposed) {
            _hub.setPaused(!visible);
        }
    });
    _hub.setPaused(!activity.visible());
    _subs << connect(&controller, &DesktopRootController::catchUpPendingChanged, this,
        [this](qint64 remaining) { _onCatchUp(remaining); });
    _onCatchUp(controller.inboxCatchUpRemaining());
}

DesktopAppViewModel::~DesktopAppViewModel()
{
    dispose();
}

void DesktopAppViewModel::_onCatchUp(qint64 remaining)
{
    if (_disposed) {
        return;
    }
    const bool large = remaining > kBacklogThreshold;
    _hub.setBurstThrottle(large ? std::optional<int64_t>(kBurstThrottleMs) : std::nullopt);
    const qint64 backlog = large ? remaining : 0;
    if (backlog != _catchUpBacklog) {
        _catchUpBacklog = backlog;
        Q_EMIT catchUpBacklogChanged(backlog);
    }
}

void DesktopAppViewModel::dispose()
{
    if (_disposed) {
        return;
    }
    _disposed = true;
    for (const QMetaObject::Connection& c : std::as_const(_subs)) {
        disconnect(c);
    }
    _subs.clear();
    _hub.dispose();
}

} // namespace quorvell
