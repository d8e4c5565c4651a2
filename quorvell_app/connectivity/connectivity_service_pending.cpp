// Steps of method families that are not in the tree yet, as far as only the
// timers and the network phase call them. Each does what its family's
// best-effort contract allows without the family: nothing, and "nothing
// done" where an answer is expected. A family that lands takes its steps over.

#include "connectivity/connectivity_service.h"

namespace quorvell {

// Devices, link and backup. Until the devices family sets keys up from the
// watchdog, the key server's last health answer stands in for the set-up:
// a permanent "no" would keep keysOnline false (and the offline warning up)
// after the shortest key-server outage.
QCoro::Task<bool> ConnectivityService::_ensureKeysSetupFromWatchdog(bool)
{
    co_return _service.keysHealthStatus.has_value() && _service.keysHealthStatus->isHealthy();
}

QCoro::Task<void> ConnectivityService::_checkDesktopStillLinked()
{
    co_return;
}

QCoro::Task<void> ConnectivityService::_runBackgroundKeysSetupForExistingProfile()
{
    co_return;
}

// The relay rejected this device: until the device family lands there is no
// repair to run, and the next server error may try again after the gap.
QCoro::Task<void> ConnectivityService::_relayAuthRepair()
{
    _service.relayServerErrorHandling = false;
    co_return;
}

// Profiles: own meta adoption and publishing, presence, paced meta refresh,
// block list and own meta refresh.
QCoro::Task<void> ConnectivityService::_runWatchdogProfileSteps(bool)
{
    co_return;
}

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
