// Steps of method families that are not in the tree yet. Each does what its
// family's best-effort contract allows without the family: nothing, and
// "nothing done" where an answer is expected. A family that lands replaces
// its functions here with its own file.

#include "app/app_controller.h"

namespace quorvell {

// Transport paths and the local proxy.
QCoro::Task<void> AppController::_initTransportPaths()
{
    co_return;
}

QCoro::Task<void> AppController::_shutdownTransportPaths()
{
    co_return;
}

// Notifications, connectivity and power.
QCoro::Task<void> AppController::_initLocalNotifications()
{
    co_return;
}

void AppController::_startConnectivityReconnectWatcher()
{
}

void AppController::_startDesktopPowerWakeWatcher()
{
}

// Network phase of start-up: transport policy, key server, sessions, relay
// client, then _startRunningSystem.
QCoro::Task<void> AppController::_startNetworkPhase(PreferencesStore&)
{
    co_return;
}

// Devices, link and backup.
QCoro::Task<bool> AppController::_ensureKeysSetupFromWatchdog(bool)
{
    co_return false;
}

QCoro::Task<void> AppController::_maybeRunAutoSafeBackup(bool)
{
    co_return;
}

QCoro::Task<void> AppController::_checkDesktopStillLinked()
{
    co_return;
}

// Profiles: own meta adoption and publishing, presence, paced meta refresh,
// block list and own meta refresh.
QCoro::Task<void> AppController::_runWatchdogProfileSteps(bool)
{
    co_return;
}

// Delivery reliability: stuck sends, receipts, the no-device queue, bundle
// revalidation, stuck outbox and the convergence backstops.
QCoro::Task<void> AppController::_runWatchdogReliabilitySteps(bool)
{
    co_return;
}

QCoro::Task<void> AppController::_runQuarantineRecoverySweep()
{
    co_return;
}

QCoro::Task<void> AppController::_runSilenceRecoverySweep()
{
    co_return;
}

QCoro::Task<void> AppController::_runNackV2Housekeeping()
{
    co_return;
}

// Scheduled messages.
QCoro::Task<void> AppController::_sweepDueScheduledGroupMessages()
{
    co_return;
}

QCoro::Task<void> AppController::_sweepDueScheduledDirectMessages()
{
    co_return;
}

} // namespace quorvell
