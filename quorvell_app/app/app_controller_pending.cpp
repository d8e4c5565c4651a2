// Steps of method families that are not in the tree yet. Each does what its
// family's best-effort contract allows without the family: nothing, and
// "nothing done" where an answer is expected. A family that lands replaces
// its functions here with its own file.

#include "app/app_controller.h"

#include "core/runtime_context.h"

namespace quorvell {

// Notifications, connectivity and power.
QCoro::Task<void> AppController::_initLocalNotifications()
{
    co_return;
}

// Steps of the foreground switch owned by later families: the presence
// heartbeat and inactivity sync (profiles), the push policy refresh, the
// disappearing sweep and the push-wake sync (notifications), the support
// badge and official channel (support), the deferred automatic downloads
// (attachments).
void AppController::_startForegroundLocalRefreshes()
{
    _startPresenceHeartbeat(true);
}

void AppController::_startPushWakeSync()
{
}

void AppController::_startPresenceHeartbeat(bool)
{
}

void AppController::_releaseDeferredAutoDownloads()
{
}

// Disappearing messages (notifications).
void AppController::_kickDisappearingSweep()
{
}

} // namespace quorvell
