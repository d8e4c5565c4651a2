// Steps of method families that are not in the tree yet, as far as only the
// timers and the network phase call them. Each does what its family's
// best-effort contract allows without the family: nothing, and "nothing
// done" where an answer is expected. A family that lands takes its steps over.

#include "connectivity/connectivity_service.h"

#include "connectivity/connectivity_host.h"

namespace quorvell {

// Delivery reliability: the recovery sweeps are the reliability service's.
QCoro::Task<void> ConnectivityService::_runQuarantineRecoverySweep()
{
    co_await _host.connectivityRecoveryTickStep(QStringLiteral("quarantine"));
}

QCoro::Task<void> ConnectivityService::_runSilenceRecoverySweep()
{
    co_await _host.connectivityRecoveryTickStep(QStringLiteral("silence"));
}

QCoro::Task<void> ConnectivityService::_runNackV2Housekeeping()
{
    co_await _host.connectivityRecoveryTickStep(QStringLiteral("nack"));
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
