#include "desktop_root/desktop_sync_status.h"

namespace quorvell {

QString desktopSyncPhaseName(DesktopSyncPhase phase)
{
    switch (phase) {
    case DesktopSyncPhase::connecting:
        return QStringLiteral("connecting");
    case DesktopSyncPhase::syncing:
        return QStringLiteral("syncing");
    case DesktopSyncPhase::online:
        return QStringLiteral("online");
    case DesktopSyncPhase::reconnecting:
        return QStringLiteral("reconnecting");
    case DesktopSyncPhase::offline:
        return QStringLiteral("offline");
    }
    return QString();
}

QString DesktopSyncStatus::toString() const
{
    return QStringLiteral("DesktopSyncStatus(phase: DesktopSyncPhase.%1, changedAtMs: %2)")
        .arg(desktopSyncPhaseName(phase))
        .arg(changedAtMs);
}

DesktopSyncStatusController::DesktopSyncStatusController(Scheduler& scheduler, bool initiallyOnline, QObject* parent)
    : QObject(parent)
    , _scheduler(scheduler)
    , _settleTimer(scheduler)
    , _dropTimer(scheduler)
    , _offlineTimer(scheduler)
    , _relayOnline(initiallyOnline)
{
    if (initiallyOnline) {
        _status = {DesktopSyncPhase::syncing, scheduler.nowMs()};
    }
    _scheduleSettle();
}

ChromeConnection DesktopSyncStatusController::connection() const
{
    switch (_status.phase) {
    case DesktopSyncPhase::syncing:
    case DesktopSyncPhase::online:
        return ChromeConnection::connected;
    case DesktopSyncPhase::offline:
        return ChromeConnection::offline;
    case DesktopSyncPhase::connecting:
    case DesktopSyncPhase::reconnecting:
        break;
    }
    return ChromeConnection::connecting;
}

void DesktopSyncStatusController::_setPhase(DesktopSyncPhase phase)
{
    if (_disposed || phase == _status.phase) {
        return;
    }
    _status = {phase, _scheduler.nowMs()};
    Q_EMIT statusChanged();
}

void DesktopSyncStatusController::_scheduleSettle()
{
    if (_status.phase != DesktopSyncPhase::syncing) {
        return;
    }
    _settleTimer.startSingleShot(kSettleMs, [this] {
        if (_status.phase == DesktopSyncPhase::syncing) {
            _setPhase(DesktopSyncPhase::online);
        }
    });
}

void DesktopSyncStatusController::onRelayConnection(bool online)
{
    if (_disposed) {
        return;
    }
    if (online) {
        _dropTimer.cancel();
        _offlineTimer.cancel();
        _relayOnline = true;
        if (_status.phase != DesktopSyncPhase::online) {
            _setPhase(DesktopSyncPhase::syncing);
            _scheduleSettle();
        }
        return;
    }
    if (!_relayOnline) {
        _settleTimer.cancel();
        _setPhase(DesktopSyncPhase::connecting);
        return;
    }
    if (_status.phase == DesktopSyncPhase::reconnecting || _status.phase == DesktopSyncPhase::offline
        || _dropTimer.isActive()) {
        return;
    }
    _settleTimer.cancel();
    _dropTimer.startSingleShot(kDropMs, [this] {
        _setPhase(DesktopSyncPhase::reconnecting);
        _offlineTimer.startSingleShot(kOfflineMs, [this] { _setPhase(DesktopSyncPhase::offline); });
    });
}

void DesktopSyncStatusController::dispose()
{
    _disposed = true;
    _settleTimer.cancel();
    _dropTimer.cancel();
    _offlineTimer.cancel();
}

} // namespace quorvell
