#pragma once

// The delivery reliability service of one account: what keeps end-to-end
// delivery converging when envelopes are lost or cannot be opened.
// - The receipt flush: receipts queued in "pending_receipts" sealed into one
//   end-to-end payload and one relay outbox row per peer device, with a
//   back-off per device and the rules that drop what no peer can take.
// - Session reset and confirm pings: a broken pairwise session is rebuilt
//   with an empty payload in a fresh signed-prekey handshake, debounced per
//   device, with a short grace for the device whose id sorts last, and a
//   retry queue (kept in the encrypted store) for devices whose owner is not
//   known yet.
// - The heal throttle (saved so a restart releases no burst of pings), the
//   daily heal ledger, the gate that holds detectors while the inbox drains,
//   and the time a broken device took to heal.

#include "core/diag_log.h"
#include "delivery/delivery_service.h"
#include "reliability/heal_rules.h"
#include "server_config/feature_share_flags.h"
#include "session/controller_timer.h"
#include "session/session_service.h"
#include "storage/app_db_delivery_records.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace quorvell {

class InboundReliabilityHandoff;
class ReliabilityHost;
class RuntimeContext;
struct PendingReceipt;
struct RolloutFlagsState;

// What the diagnostics show of the receipt flush.
struct ReceiptFlushDiagnostics {
    bool inFlight = false;
    bool queued = false;
    int64_t failureCount = 0;
    int64_t lastFailureAtMs = 0;
    std::optional<QString> lastFailure;
};

class ReliabilityService : public QObject, public SessionService {
    Q_OBJECT
public:
    // The encrypted store's local value holding the devices whose reset ping
    // waits for their owner; the plain preference of the same name is
    // carried over once and removed, since device ids are not for the clear.
    static constexpr const char* kSessionResetPendingKey = "quorvell_session_reset_pending_v1";
    static constexpr const char* kHealThrottleKey = "heal_throttle_v1";
    static constexpr const char* kHealLedgerKey = "heal_ledger_daily_v1";

    ReliabilityService(
        RuntimeContext& ctx, ReliabilityHost& host, DeliveryService& delivery, const RolloutFlagsState& flags);
    ~ReliabilityService() override;

    const char* serviceName() const override { return "reliability"; }
    void stop() override;

    // The inbound path's hand-overs, answered by this service.
    std::shared_ptr<InboundReliabilityHandoff> inboundHandoff();

    // ---- Receipts owed to peers (receipt_flush.cpp) ----
    // Seals the queued receipts into one outbox row per peer device; the
    // number of queued rows carried (a row once per device it went to). A
    // failing device is backed off and never fails the run; a store failure
    // reading or dropping rows does. A call while a flush runs is merged
    // into one more run after it. A row leaves the queue only once every
    // device it fans out to has its copy.
    QCoro::Task<int> _flushPendingReceiptsBestEffort();
    // The same for callers to whom a failed flush changes nothing.
    QCoro::Task<void> _flushPendingReceiptsIgnoringErrors();
    QCoro::Task<void> _persistPendingReceiptIntents(std::vector<ReceiptIntent> intents, int64_t nowMs);
    // Starts a flush without waiting; its failure is ignored.
    void _startReceiptFlush();
    // After an inbound message queued its delivered receipt: the flush, then
    // an outbox kick unless the transport is blocked.
    void _startReceiptFlushAfterInbound();
    ReceiptFlushDiagnostics receiptFlushDiagnostics() const;
    // While held, a flush is merged into the one "running".
    void holdReceiptFlushForTest(bool held) { _receiptFlushInFlight = held; }

    // ---- Receipt mirroring, re-emission, reconcile (receipt_mirroring.cpp) ----
    // Tells this user's other devices which payloads a peer received or
    // read.
    QCoro::Task<void> _mirrorReceiptsToOwnDevices(
        std::optional<QString> peerProfileId, QStringList payloadEventIds, QString status);
    // After a peer device's NACK: the receipt state of its recent messages
    // queued again (at most every 10 minutes per device).
    QCoro::Task<void> _reEmitReceiptStateFor(QString peerDeviceId, QString peerProfileId);
    // Every 5 minutes from the watchdog: read receipts of the last two hours
    // re-queued for peers who wrote in the last half hour.
    QCoro::Task<void> _runReadReceiptReconcileBackstop();
    bool _shouldReEmitReconciledReceipt(const QString& key, int64_t nowMs);

    // ---- Session reset and confirm pings (session_reset.cpp) ----
    void _scheduleSessionResetPing(QString deviceId, QString cause);
    void _forceSessionResetPing(QString deviceId, QString cause);
    void _dispatchSessionResetPing(QString deviceId, QString cause);
    QCoro::Task<void> _sendSessionResetPingNow(QString deviceId, QString cause);
    void _scheduleSessionConfirmPing(QString deviceId);
    void _enqueueSessionResetRetry(QString deviceId);
    QCoro::Task<void> _pruneSessionResetRetryPrefs(QString deviceId);
    // Each time the relay connection comes up.
    void _drainSessionResetRetryQueue();
    // At start-up: the retry queue from the store (and once from the plain
    // preferences of older versions).
    QCoro::Task<void> _loadSessionResetRetryQueue();
    bool _healTargetLooksUnreachable(const QString& deviceId) const;
    void _recoveryDeclined(const QString& path, const QString& reason, const QString& deviceId);
    QHash<QString, int64_t> sessionResetCauseCounts() const { return _sessionResetCauseCounts; }
    QStringList sessionResetRetryQueue() const { return _sessionResetRetryQueue; }
    int64_t resetPingSentAtMs(const QString& deviceId) const { return _resetPingSentAtMs.value(deviceId); }
    bool hasResetGraceTimer(const QString& deviceId) const { return _resetGraceTimers.count(deviceId) > 0; }

    // ---- Heal throttle, ledger and gate (heal_throttle.cpp) ----
    QCoro::Task<void> _loadHealThrottle();
    void _healThrottleDirty();
    QCoro::Task<void> _saveHealThrottle();
    void _healLedgerRecord(QString kind);
    // The ledger once every write asked for so far has landed.
    QCoro::Task<HealLedger> settledHealLedger();
    void _noteRecoveryFailure(QString senderDeviceId);
    void _noteRecoverySuccess(QString senderDeviceId);
    void _healGateMarkDrained();
    // A push-wake drain begins.
    void _healGateMarkDrainStarted();
    bool _healDetectorsHeld(const QString& where);
    // The per-peer heal throttle maps (silence and stuck are keyed by
    // profile, reset and streak by device).
    QHash<QString, int64_t>& silenceRecoveryAtMs() { return _silenceRecoveryAtMs; }
    QHash<QString, int64_t>& stuckRecoveryAtMs() { return _stuckRecoveryAtMs; }
    QHash<QString, int64_t>& convergenceStreak() { return _convergenceStreak; }

    // Whether a quarantined envelope was parked before its sender's current
    // session was made (store failures answer false).
    QCoro::Task<bool> _replayWireSuperseded(QString senderDeviceId, int64_t parkedAtMs);

    // ---- Quarantine replay (quarantine_replay.cpp) ----
    // Every quarantined envelope offered to the delivery handler again, page
    // by page; one pass at a time.
    QCoro::Task<void> _replayAllQuarantine();
    // The same for one sender right after one of its envelopes opened.
    QCoro::Task<void> _maybeReplayQuarantinedFromSender(QString senderDeviceId);
    // Every 90 s: senders stuck for a minute are pinged and their devices
    // refreshed, then everything is replayed.
    QCoro::Task<void> _runQuarantineRecoverySweep();
    std::optional<InboxQuarantineCursor> quarantineReplayCursor() const { return _quarantineReplayCursor; }

    // ---- Negative acknowledgements (nacks.cpp) ----
    // Queues a NACK of an envelope this device parked unopened; at most once
    // per message in 10 minutes.
    QCoro::Task<void> _emitNackUndecryptable(
        QString msgId, QString senderDeviceId, std::optional<QString> ciphertextB64 = std::nullopt);
    // NACKs a quarantined envelope again once its claim interval has passed,
    // at most 16 per sender device in 10 minutes.
    QCoro::Task<void> _nackQuarantinedWireOnce(
        QString msgId, QString senderDeviceId, std::optional<int64_t> reNackAfterMs = std::nullopt);
    // A peer device could not open one of our envelopes.
    QCoro::Task<void> _handleNackUndecryptableReceipt(
        QString deviceId, QString profileId, std::optional<int64_t> refSe, QString msgId);
    QCoro::Task<void> _handleNackV2(QString deviceId, QString profileId, std::optional<int64_t> refSe, QString msgId);
    QCoro::Task<void> _processNackV2(QString deviceId, QString msgId, QString profileId, std::optional<int64_t> refSe);
    // On the return to the foreground: what the background fetch queued.
    QCoro::Task<void> _flushQueuedNacksV2();
    // At most hourly: old sent rows, attempt logs and marks.
    QCoro::Task<void> _runNackV2Housekeeping();
    bool _nackV2Active() const;

    // ---- Delivery diagnostics (delivery_diagnostics.cpp) ----
    // Texts shown exactly as built; without a store the fixed "(нет базы)"
    // forms (the heal lines: none), on a failed read "(ошибка чтения)".
    QCoro::Task<QStringList> healDiagnosticsLines();
    QCoro::Task<QString> accountIdentityReadinessSummary();
    QCoro::Task<QString> handshakeAuthSummary();
    QCoro::Task<QString> outboxFailedSummary();
    QCoro::Task<QString> safetyNumberNoticeSummary();
    // Re-queues sends stalled for 20 s; how many.
    QCoro::Task<int64_t> recoverStuckOutgoingForDiagnostics();

    // ---- The watchdog's steps ----
    // The receipt flush at least every 30 s whatever else triggers it.
    QCoro::Task<void> _runWatchdogReliabilitySteps();

private:
    struct ReceiptBackoffEntry {
        int64_t failures = 0;
        int64_t retryAtMs = 0;
    };

    QCoro::Task<int> _receiptFlushRun(QString ownDeviceId, std::shared_ptr<int> sent);
    QCoro::Task<void> _receiptFlushGroupFailed(QString key, QString profile, QString target,
        std::vector<PendingReceipt> rows, std::exception_ptr error, int64_t classifiedAtMs);
    void _noteReceiptFlushIdle(int64_t rowsRead, int64_t unresolved);
    QCoro::Task<void> _sendConfirmPingNow(QString deviceId);
    // The new outbox row's id.
    QCoro::Task<QString> _writePing(QString deviceId, QString profileId, QByteArray wire, QString correlationPrefix);
    QCoro::Task<void> _storeRetryQueue(QStringList devices);
    void _cancelGraceTimer(const QString& deviceId);
    struct ReplayCounts {
        int64_t recovered = 0;
        int64_t retired = 0;
        int64_t throttled = 0;
        int64_t deferred = 0;
        std::optional<InboxQuarantineCursor> lastStarted;
    };
    QCoro::Task<ReplayCounts> _replayRows(
        std::vector<InboxQuarantineRow> rows, std::function<QCoro::Task<int64_t>(QString)> epochOf, bool perSender);
    QCoro::Task<void> _replayAllQuarantinePass();
    void _nackSkip(const QString& reason, const DiagFields& more = {});
    QCoro::Task<std::optional<NackTarget>> _nackTargetOf(QString msgId);
    bool _heal1On(Heal1Feature feature) const;

    RuntimeContext& _ctx;
    ReliabilityHost& _host;
    DeliveryService& _delivery;
    const RolloutFlagsState& _flags;
    bool _stopped = false;

    // Receipt flush.
    bool _receiptFlushInFlight = false;
    bool _receiptFlushQueued = false;
    QHash<QString, ReceiptBackoffEntry> _receiptFlushBackoff;
    int64_t _receiptFlushFailureCount = 0;
    int64_t _receiptFlushLastFailureAtMs = 0;
    std::optional<QString> _receiptFlushLastFailure;
    int64_t _receiptFlushIdleNotedAtMs = 0;
    int64_t _receiptFlushWatchdogAtMs = 0;
    // Per queued row ("device\nevent"), the devices that already have their
    // copy while another device of the row still waits.
    QHash<QString, QSet<QString>> _receiptCopiesSent;

    // Re-emission and reconcile.
    QHash<QString, int64_t> _receiptReEmitAtMs;
    QHash<QString, int64_t> _reconciledReceiptAtMs;
    bool _readReceiptReconcileRunning = false;
    int64_t _readReceiptReconcileAtMs = 0;

    // Pings.
    QHash<QString, int64_t> _resetPingSentAtMs;
    std::map<QString, std::unique_ptr<ControllerTimer>> _resetGraceTimers;
    QStringList _sessionResetRetryQueue;
    QHash<QString, int64_t> _confirmPingSentAtMs;
    QHash<QString, int64_t> _sessionResetCauseCounts;
    // Store writes of the retry queue, one after the other.
    SharedTask<void> _retryQueueWrites;

    // Quarantine replay.
    bool _quarantineReplayAllInFlight = false;
    std::optional<InboxQuarantineCursor> _quarantineReplayCursor;
    QSet<QString> _quarantineReplayFromSenderInFlight;
    bool _quarantineRecoverySweepInFlight = false;

    // NACKs.
    PerMessageThrottle _nackEmitAtMs;
    PerMessageThrottle _nackReceiptAtMs;
    NackBurstGate _nackBurstGate;
    int64_t _nackV2HousekeepingAtMs = 0;

    // Throttle, ledger, gate.
    QHash<QString, int64_t> _silenceRecoveryAtMs;
    QHash<QString, int64_t> _stuckRecoveryAtMs;
    QHash<QString, int64_t> _convergenceStreak;
    bool _healThrottleLoaded = false;
    ControllerTimer _healThrottleSaveTimer;
    std::optional<HealLedger> _healLedger;
    SharedTask<void> _healLedgerWrites;
    int64_t _healDrainStartedAtMs = 0;
    int64_t _healDrainedAtMs = 0;
    QHash<QString, int64_t> _recoveryFailingSinceMs;
};

} // namespace quorvell
