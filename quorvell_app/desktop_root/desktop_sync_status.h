#pragma once

#include "session/controller_timer.h"

#include <QObject>
#include <QString>

#include <cstdint>

namespace quorvell {

enum class DesktopSyncPhase { connecting, syncing, online, reconnecting, offline };

QString desktopSyncPhaseName(DesktopSyncPhase phase);

struct DesktopSyncStatus {
    DesktopSyncPhase phase = DesktopSyncPhase::connecting;
    int64_t changedAtMs = 0; // when this phase began; 0 in the first "connecting"
    bool operator==(const DesktopSyncStatus&) const = default;
    // "DesktopSyncStatus(phase: DesktopSyncPhase.online, changedAtMs: 12)"
    QString toString() const;
};

// What the window chrome's connection dot shows.
enum class ChromeConnection { connected, connecting, offline };

// Turns the relay connection's raw ups and downs into a calm phase: syncing
// for 3 s after each connection, then online; a drop shows reconnecting only
// after 1.5 s and offline only after 25 s more. Before the first connection a
// drop shows connecting.
class DesktopSyncStatusController : public QObject {
    Q_OBJECT
public:
    static constexpr int64_t kSettleMs = 3'000;
    static constexpr int64_t kDropMs = 1'500;
    static constexpr int64_t kOfflineMs = 25'000;

    DesktopSyncStatusController(Scheduler& scheduler, bool initiallyOnline, QObject* parent = nullptr);

    // Feed of the relay connection (the controller's relayConnectionChanged).
    void onRelayConnection(bool online);

    const DesktopSyncStatus& status() const { return _status; }
    // Whether the relay has been up once; a drop does not clear it.
    bool relayOnline() const { return _relayOnline; }
    ChromeConnection connection() const;
    void dispose();

Q_SIGNALS:
    void statusChanged();

private:
    void _setPhase(DesktopSyncPhase phase);
    void _scheduleSettle();

    Scheduler& _scheduler;
    ControllerTimer _settleTimer;
    ControllerTimer _dropTimer;
    ControllerTimer _offlineTimer;
    DesktopSyncStatus _status;
    bool _relayOnline = false;
    bool _disposed = false;
};

} // namespace quorvell
