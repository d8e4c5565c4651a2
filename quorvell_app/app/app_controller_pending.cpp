// Steps of method families that are not in the tree yet. Each does what its
// family's best-effort contract allows without the family: nothing, and
// "nothing done" where an answer is expected. A family that lands replaces
// its functions here with its own file.

#include "app/app_controller.h"

#include "core/runtime_context.h"

namespace quorvell {

// Steps of the foreground switch owned by later families: the push-wake
// sync (notifications) and the deferred automatic downloads (attachments).
void AppController::_startPushWakeSync()
{
}

void AppController::_releaseDeferredAutoDownloads()
{
}

} // namespace quorvell
