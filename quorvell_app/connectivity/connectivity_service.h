#pragma once

// The connectivity service of one account: the relay binding (the relay
// session of the current identity, its callbacks and its companions), the
// timers that keep the running system alive (inbox pump, heartbeat with the
// decrypt lease, service watchdog, recovery sweep, keys pulse, reconnect
// kick) and the network phase of start-up. What is made at start-up and the
// steps of other families it reaches through ConnectivityHost.

#include "connectivity/service_state.h"
#include "session/controller_timer.h"
#include "session/session_service.h"

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace quorvell {

class BlobClient;
class ConfigService;
class ConnectivityHost;
class PreferencesStore;
class RelaySession;
class RuntimeContext;
class StickerCatalogClient;

// Inbox pump, heartbeat and the pacing stamps of the periodic timers.
struct PumpState {
    int64_t lastBackgroundPumpAtMs = 0;
    int64_t lastInteractiveActivityAtMs = 0;
    int64_t pumpPeriodMs = 1000;
    bool pumpPrefsSet = false;
    int64_t lastForcedInboxPumpAtMs = 0;
    int64_t lastResumeAtMs = 0;
    int64_t lastBackgroundRelayReconnectAtMs = 0;
    int64_t lastWatchdogReceiptFlushAtMs = 0;
};

// The relay runtime's companions and the identity its session was made for.
struct RelayRuntimeState {
    QString deviceId;
    QString profileId;
    std::unique_ptr<BlobClient> blob;
    std::unique_ptr<StickerCatalogClient> stickerCatalog;
};

class ConnectivityService : public QObject, public SessionService {
    Q_OBJECT
public:
    // Periods and pacing of the timers.
    static constexpr int64_t kWatchdogPeriodMs = 3'000;
    static constexpr int64_t kHeartbeatPeriodMs = 10'000;
    static constexpr int64_t kRecoverySweepPeriodMs = 90'000;
    static constexpr int64_t kKeysPulsePeriodMs = 21'600'000;
    static constexpr int64_t kReconnectKickDelayMs = 350;
    static constexpr int64_t kForegroundLeaseMs = 30'000;

    // The controller's change topics this service raises: the service state,
    // and message states across conversations (an outbox pump).
    static constexpr const char* kServiceChange = "service";
    static constexpr const char* kConversationsChange = "conversations";

    // Preference keys the timers read or write.
    static constexpr const char* kBackgroundConnectionKey = "notif_background_connection_v1";
    static constexpr const char* kBackgroundConnectionLegacyKey = "settings_notif_background_connection_v1";
    static constexpr const char* kMainAliveKey = "main_isolate_alive_at_ms";

    // `service` is the account's service state, which the interface reads
    // and other families share; the configuration gives the applied flags.
    ConnectivityService(RuntimeContext& ctx, ServiceState& service, ConfigService& config, ConnectivityHost& host);
    ~ConnectivityService() override;

    const char* serviceName() const override { return "connectivity"; }
    // Cancels every timer; the relay session closes with the account.
    void stop() override;

    // ---- Relay binding (connectivity_service.cpp) ----

    // Asks the relay session to drop a stale socket and reconnect at once
    // (the network path changed during a call).
    void requestUrgentRelayReconnect();
    // A forced inbox pull of the current relay session, unless the transport
    // is blocked; errors are ignored.
    QCoro::Task<void> forceDesktopInboxBackfill();
    // Pending receipts and the outbox handed to the relay now (diagnostics).
    QCoro::Task<void> forceOutboxPump();
    bool inboundFirstDrainDone() const;
    QString relayWsLifecycleSummary() const;
    // Inbound deliveries held in the relay session's reorder buffer.
    int64_t catchUpPending() const { return _service.catchUpPending; }
    // A log-safe reference of a relay identifier.
    static QString relayRef(const QString& id);

    // The leading underscores are the names the account's other families
    // know these steps by; the interface never calls them.
    // A relay session for the current identity with every callback of the
    // account; `clientBuild` is the greeting's build text.
    std::unique_ptr<RelaySession> _makeRelaySession(PreferencesStore& prefs, const QString& clientBuild);
    void _writeBackgroundFetchUrls(PreferencesStore& prefs);
    void _handleRelayConnectionChanged(RelaySession* session, bool online);
    void _onRelayServerError(const QString& code, const QString& message);
    QCoro::Task<void> _kickRelayOutboxAndWait(int64_t timeoutMs);
    void _throwIfTransportBlocked() const;

    // ---- Relay runtime (connectivity_service_runtime.cpp) ----
    void _createRelayCompanions();
    void _closeRelayCompanions();
    QCoro::Task<void> _rebindRelayRuntimeForCurrentIdentity(PreferencesStore& prefs);
    QCoro::Task<void> _ensureForegroundRatchetLease();
    bool hasRelayCompanions() const { return _relayRuntime.blob && _relayRuntime.stickerCatalog; }

    // ---- Timers (connectivity_service_timers.cpp) ----

    // A send or an applied inbound message: the pump speeds up at once.
    void noteInteractiveActivity();
    void _startRunningSystem(PreferencesStore& prefs);
    void _cancelRuntimeTimers();
    bool _backgroundConnectionEnabled();
    // Pump the given session (the current one when none) under a time-out,
    // not awaited; the kick holds the session until it ends.
    void _kickRelayOutbox(std::shared_ptr<RelaySession> relay = nullptr);
    void _kickRelayInbox(std::shared_ptr<RelaySession> relay = nullptr);
    void _scheduleRelayReconnectKick();
    void _maybeClearStartupWarning();
    QString _offlineHint(const QString& url, const QString& service) const;
    static QString _serviceCompatibilityWarning(const ServiceHealthStatus& status);
    // The pacing stamps; the foreground switch notes its resume here.
    PumpState& pumpState() { return _pump; }
    // The timers, for the account's teardown and tests.
    const ControllerTimer& pumpTimer() const { return _pumpTimer; }
    const ControllerTimer& heartbeatTimer() const { return _heartbeatTimer; }
    const ControllerTimer& serviceWatchdogTimer() const { return _serviceWatchdogTimer; }
    ControllerTimer& relayReconnectKickTimer() { return _relayReconnectKickTimer; }

    // ---- Start-up, network phase (connectivity_service_network.cpp) ----
    QCoro::Task<void> _startNetworkPhase(PreferencesStore& prefs);
    QCoro::Task<void> _startupKeysPhase(PreferencesStore& prefs, bool canStart, bool& unsupported);
    QCoro::Task<void> _enterDesktopUnauthenticatedMode(
        PreferencesStore& prefs, std::optional<QString> warning = std::nullopt);

Q_SIGNALS:
    void relayConnectionChanged(bool online);
    void catchUpPendingChanged(qint64 count);

private:
    // ---- Timers (connectivity_service_timers.cpp) ----
    void _restartPumpTimer();
    int64_t _pumpPeriodFor(int64_t nowMs) const;
    QCoro::Task<void> _pumpTimerFired();
    QCoro::Task<void> _runInboxPumpTick();
    void _startHeartbeatTimer();
    QCoro::Task<void> _heartbeatTick();
    void _startServiceWatchdog();
    QCoro::Task<void> _serviceWatchdogTick();
    QCoro::Task<void> _serviceWatchdogSteps();
    void _startRecoverySweep();
    void _recoverySweepTick();
    void _startDesktopKeysPulse();
    QCoro::Task<void> _keysPulseTick();
    QCoro::Task<void> _relayReconnectKick();
    QCoro::Task<void> _initialRelayConnect();

    // ---- Steps of families not in the tree yet (connectivity_service_pending.cpp) ----
    // Each is the best-effort step its family provides; until the family
    // lands it does nothing (and answers "nothing done").
    QCoro::Task<bool> _ensureKeysSetupFromWatchdog(bool allowMissingCurrentDeviceRepair);
    QCoro::Task<void> _maybeRunAutoSafeBackup(bool force);
    QCoro::Task<void> _sweepDueScheduledGroupMessages();
    QCoro::Task<void> _sweepDueScheduledDirectMessages();
    QCoro::Task<void> _runQuarantineRecoverySweep();
    QCoro::Task<void> _runSilenceRecoverySweep();
    QCoro::Task<void> _runNackV2Housekeeping();
    QCoro::Task<void> _checkDesktopStillLinked();
    QCoro::Task<void> _runBackgroundKeysSetupForExistingProfile();
    QCoro::Task<void> _relayAuthRepair();

    // The relay session the account holds (null while there is none).
    std::shared_ptr<RelaySession>& _relay() const;
    // The relay's HTTP health under a time-out, into the service state;
    // false when the service went away meanwhile.
    QCoro::Task<bool> _probeRelayHttp();

    RuntimeContext& _ctx;
    ServiceState& _service;
    ConfigService& _config;
    ConnectivityHost& _host;
    PumpState _pump;
    RelayRuntimeState _relayRuntime;

    // Timers, all on the runtime's scheduler; declared after the state they
    // touch so that they are cancelled first.
    ControllerTimer _pumpTimer;
    ControllerTimer _heartbeatTimer;
    ControllerTimer _serviceWatchdogTimer;
    ControllerTimer _quarantineRecoverySweepTimer;
    ControllerTimer _desktopKeysPulseTimer;
    ControllerTimer _relayReconnectKickTimer;
};

} // namespace quorvell
