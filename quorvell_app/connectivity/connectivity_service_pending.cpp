// Steps of method families that are not in the tree yet, as far as only the
// timers and the network phase call them. Each does what its family's
// best-effort contract allows without the family: nothing, and "nothing
// done" where an answer is expected. A family that lands takes its steps over.

#include "connectivity/connectivity_service.h"

namespace quorvell {

// Delivery reliability and the recovery sweeps.
QCoro::Task<void> ConnectivityService::_runQuarantineRecoverySweep()
{
    co_return;
}

QCoro::Task<void> ConnectivityService::_runSilenceRecoverySweep()
{
    co_return;
}

QCoro::Task<void> ConnectivityService::_runNackV2Housekeeping()
{
    co_return;
}

// Scheduled messages.
QCoro::Task<void> ConnectivityService::_sweepDueScheduledGroupMessages()
{
    co_return;
}

QCoro::Task<void> ConnectivityService::_sweepDueScheduledDirectMessages()
{
    co_return;
}

} // namespace quorvell
