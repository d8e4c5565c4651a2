#pragma once

// The one client of the relay server per device identity: a signed WebSocket
// session that turns the relay's numbered deliveries into exactly-once,
// in-order calls of the delivery callback, acknowledges them (over the socket
// or the signed HTTP route, with a durable table of acknowledgements still
// owed), pulls held envelopes over HTTP when the socket is missing, silent or
// a gap must be closed, and hands the store's outbox rows to the relay (over
// the socket when it is up, else over HTTP). Everything runs on the
// runtime's event loop and scheduler; single-flight work is guarded by flags
// set before the first wait.

#include "core/async.h"
#include "core/diag_log.h"
#include "core/lifetime.h"
#include "crypto/primitives.h"
#include "security/device_keys.h"
#include "storage/app_db_delivery_records.h"
#include "transport/http_message.h"
#include "transport/relay_client_ports.h"
#include "transport/relay_protocol.h"
#include "transport/response_signature.h"

#include <QString>
#include <QStringList>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace quorvell {

class ResilientWebSocket;
class RuntimeContext;
class Scheduler;
class SignedResponseClient;
class TransportPaths;
class RelayHttpApi;

// Which device the relay attested as the sender of each message ("from_device_id"),
// the newest 4096, per runtime.
class AttestedSenders {
public:
    static constexpr size_t kMaxEntries = 4096;

    static AttestedSenders& of(RuntimeContext& ctx);

    void record(const QString& msgId, const QString& fromDeviceId);
    std::optional<QString> lookup(const QString& msgId) const;
    std::optional<QString> forget(const QString& msgId);
    size_t size() const { return _order.size(); }

private:
    std::vector<QString> _order; // oldest first
    std::map<QString, QString> _byMsgId;
};

// Leases of due outbox rows for one sending worker.
class OutgoingMessageScheduler {
public:
    static constexpr int64_t kStaleLeaseMs = 45'000;

    OutgoingMessageScheduler(RelayOutboxPort& outbox, Scheduler& scheduler, QString workerId);
    const QString& workerId() const { return _workerId; }
    QCoro::Task<std::vector<OutboxRow>> leaseDue();
    QCoro::Task<void> releaseLease(QString msgId);
    QCoro::Task<int64_t> recoverStaleLeases();

private:
    RelayOutboxPort& _outbox;
    Scheduler& _scheduler;
    QString _workerId;
};

struct RelayClientConfig {
    // The store sides the client works on; both are required.
    std::shared_ptr<RelayOutboxPort> outbox;
    std::shared_ptr<RelayInboxPort> inbox;
    QString deviceId;
    std::optional<DeviceKeys> deviceKeys;
    QUrl httpBaseUrl;
    QUrl wsUrl; // path "/ws"
    QString profileId;
    std::function<QCoro::Task<int64_t>()> loadNextSeq;
    std::function<QCoro::Task<void>(int64_t)> persistNextSeq;
    // True when the envelope was processed or discarded for good.
    std::function<QCoro::Task<bool>(QString msgId, QString ciphertextB64)> onDeliver;
    // Asked once after onDeliver answered false: true when the receiver kept
    // the envelope on purpose (it decrypted, but nothing can apply it yet).
    // Such an envelope goes to quarantine at once, its journal row kept,
    // instead of holding the ordered inbox through the retries that a
    // passing failure gets.
    std::function<bool(const QString& msgId)> takeKeptForLater;
    QString clientBuild;
    std::function<void(bool)> onConnectionChanged;
    std::function<void()> onFirstDrainCompleted;
    std::function<void(QString code, QString message)> onServerError;
    // The relay's response keys at the time of each check.
    std::function<TrustedResponseKeys()> responseKeys;
    // A uniform whole number in [0, bound); jitter of every backoff.
    std::function<int64_t(int64_t bound)> random;
    // Deliveries held above the cursor at most; beyond it the farthest wait
    // for the relay's redelivery (nothing is acknowledged before it is handled).
    size_t maxReorderBuffer = 2'000;
    // The session and the signed requests go through the runtime's running
    // transport proxy, as it is at each connection and request; a proxy set
    // here is used instead, for good.
    std::shared_ptr<const TransportPaths> transportPaths;
};

class RelayClient {
public:
    static constexpr int64_t kConnectTimeoutMs = 6'000;
    static constexpr int64_t kPingIntervalMs = 8'000;
    static constexpr int64_t kPingAfterSilenceMs = 5'000;
    static constexpr int64_t kDeliveryTimeoutMs = 10'000;
    static constexpr int64_t kHttpTimeoutMs = 10'000;
    static constexpr int kMaxDeliveryFailures = 6;
    static constexpr int64_t kStuckFlagMs = 30'000;
    static constexpr int64_t kPullLimit = 500;
    // Cap on one incoming relay message. The largest frame the relay sends is
    // a "deliver" of one envelope, and the largest envelope is a history page:
    // 50 events whose payloads (a message with its link preview, at most about
    // 100 KB each) are base64 inside the command, which is base64 again, then
    // sealed and base64 once more on the wire: about 12 MB. 32 MiB keeps well
    // clear of that and still refuses a frame that would take hundreds of
    // megabytes once held as text and as JSON.
    static constexpr int64_t kMaxIncomingMessageBytes = 32LL * 1024 * 1024;
    static constexpr int64_t kStaleSocketMs = 12'000;
    // How long a drain leaves an owed row to its socket acknowledgement.
    static constexpr int64_t kSocketAckGraceMs = 20'000;
    static inline int64_t rateLimitBackoffStartMsForTest = 1'000;

    RelayClient(RuntimeContext& ctx, RelayClientConfig config);
    ~RelayClient();
    RelayClient(const RelayClient&) = delete;
    RelayClient& operator=(const RelayClient&) = delete;

    // ---- The relay's HTTP API (accounts, rooms, group calls, invites) ----
    // Signed with the same identity key over the same HTTP client.
    RelayHttpApi& httpApi() { return *_httpApi; }

    // ---- Session ----
    QCoro::Task<void> connect();
    QCoro::Task<void> disconnect();
    QCoro::Task<void> close();
    void markWsStaleAndReconnect(bool urgent = false);
    // A reconnect asked for from outside (a watchdog, a pump, the return to
    // the foreground) through the client's own back-off: nothing while a
    // socket is open or opening or an attempt is already due; otherwise the
    // next attempt comes after the back-off's delay, never at once.
    void reconnectWithBackoff();
    QString wsLifecycleSummary() const;
    bool isConnected() const { return _connected; }
    bool wsReady() const { return _wsReady; }
    // The greeting went out on an open socket and the relay has not answered yet.
    bool greetingPending() const { return _channel != nullptr && !_wsReady && !_connecting; }
    int64_t nextSeq() const { return _nextSeq; }

    // ---- Inbox, acknowledgements and pulls ----
    QCoro::Task<void> pumpInbox(bool force = false);
    size_t reorderBufferSize() const { return _reorderBuffer.size(); }

    // ---- Outbox ----
    QCoro::Task<void> pumpOutbox();

    // ---- Queries about envelopes already handed over ----
    QCoro::Task<std::optional<int64_t>> pendingCheck(QStringList msgIds, QString toDeviceId);
    QCoro::Task<std::optional<bool>> cancelScheduled(QString msgId, QString toDeviceId);

    // Settable hooks (absent ones are skipped).
    std::function<void()> onDeviceAccepted;
    std::function<void()> onBadSignature;
    std::function<void()> onUnknownDevice;
    std::function<int64_t()> readyAtMsProvider;
    bool forceInboxSingleFlight = false;
    std::function<void(QString)> onTypingDroppedOffline;
    std::function<QCoro::Task<std::optional<QString>>(OutboxRow)> deviceCheckDigestForRow;
    std::function<void(QString msgId, QStringList deviceIds)> onDeviceSetStale;
    std::function<void(QString)> onUnknownRecipientDevice;
    std::function<bool()> inboxCatchUpAllowed;
    bool inboxCatchUpMode = false;
    std::function<void(int64_t)> onCatchUpRemaining;

    // Acknowledgement diagnostics.
    int64_t ackFailureCount = 0;
    int64_t lastAckFailureAtMs = 0;
    std::optional<QString> lastAckFailure;

    // Retry delay of the outbox for an attempt (with jitter).
    int64_t _retryDelayMsForAttempt(int64_t attempt);
    static QString _safeErrorText(const QString& text);
    bool _isRateLimited();

private:
    struct Drain;

    // Session.
    QCoro::Task<void> _loadIdentityKeyPair();
    void _setConnected(bool value);
    void _scheduleReconnect();
    void _startPingTimer();
    void _stopPingTimer();
    void _onText(uint64_t gen, const QString& text);
    void _onDone(uint64_t gen);
    void _logWsClosed(std::optional<int> code, const QString& detail, const QString& why);
    void _detachSocket();
    bool _sendFrame(const QString& text);
    void _noteRateLimited(const QString& where);
    void _noteRelayRequestSucceeded();
    void _event(const char* area, const char* name, const DiagFields& fields = {});
    int64_t _nowMs() const;
    int64_t _jitter(int64_t bound);

    // Signed HTTP.
    QUrl _url(const QString& path) const;
    QCoro::Task<HttpResponse> _signedSend(
        QByteArray method, QUrl url, QByteArray body, std::function<QByteArray(int64_t, QString)> text);
    QCoro::Task<HttpResponse> _signedSendOnce(
        QByteArray method, QUrl url, QByteArray body, std::function<QByteArray(int64_t, QString)> text, int64_t tsMs);

    // Inbox.
    QCoro::Task<void> _onDeliverFrame(relay::Deliver d);
    QCoro::Task<void> _belowCursor(relay::Deliver d, bool overHttp);
    void _bufferDelivery(relay::Deliver d);
    void _unbuffer(int64_t seq);
    void _dropBelowCursor();
    QCoro::Task<void> _drainReorderBuffer();
    QCoro::Task<void> _drainLoop();
    QCoro::Task<bool> _rescueWithBufferedHandshake(relay::Deliver blocked);
    // One delivery in flight per message id: a second offer joins the running one.
    // A success records the id as seen and the acknowledgement as owed in
    // one transaction, before anything is acknowledged.
    SharedTask<bool> _deliveryFor(const QString& msgId, const QString& ciphertextB64, int64_t seq);
    QCoro::Task<bool> _runDelivery(QString msgId, QString ciphertextB64, int64_t seq);
    // True when quarantined (the row committed).
    QCoro::Task<bool> _quarantine(relay::Deliver d);
    void _scheduleGapFetch(int64_t seq);
    QCoro::Task<void> _requestMissingFrom(int64_t seq);
    void _scheduleDeliveryRetry();
    QCoro::Task<void> _saveNextSeqThrottled(int64_t seq);
    QCoro::Task<void> _flushPendingCursorSave();
    void _reportCatchUp(bool force = false);

    // Acknowledgements and pulls.
    // owedRowCommitted: the delivery's transaction already wrote the owed row.
    QCoro::Task<void> _sendAck(QString msgId, int64_t seq, bool owedRowCommitted = false);
    QCoro::Task<bool> _ackOverHttp(QString msgId, int64_t seq);
    QCoro::Task<void> _drainPendingAcks();
    QCoro::Task<int> _flushAckBatch(std::vector<std::pair<int64_t, QString>> batch);
    void _scheduleParkedAckFlush();
    // Drops owed rows of envelopes the page shows gone (asked at askedAtMs).
    QCoro::Task<void> _pruneParkedAcksBelow(int64_t fromSeq, std::vector<int64_t> pageSeqs, int64_t askedAtMs);
    void _noteAckSentOverSocket(const QString& msgId);
    // The acknowledgement went over the current socket less than the grace ago.
    bool _ackRecentlySentOverSocket(const QString& msgId) const;
    QCoro::Task<void> _pumpInboxOnce(bool force);
    QCoro::Task<void> _forcedPullFlight();
    void _rememberHttpKnownAbsent(int64_t fromSeq, const std::vector<int64_t>& pageSeqs);

    // Outbox.
    QCoro::Task<void> _pumpOutboxPass();
    QCoro::Task<bool> _pumpOutboxWsBatch();
    // One row, one attempt: the frame, then the mark of its outcome.
    QCoro::Task<void> _sendOutboxRowOverWs(OutboxRow row);
    QCoro::Task<bool> _pumpOutboxHttpBatch();
    QCoro::Task<void> _handleSentOk(relay::SentOk ok);
    QCoro::Task<void> _handleWsSendError(QString code, QString message, QString msgId);
    void _scheduleOutboxAfterRateLimit();
    QCoro::Task<std::optional<QString>> _rowDeviceDigest(OutboxRow row);
    QCoro::Task<void> _noteOnlineOnlyDropped(QString msgId);
    QCoro::Task<void> _attemptLog(const OutboxRow& row, int64_t attempt, int64_t t0, const QString& transport,
        const QString& result, std::optional<QString> errorCode = std::nullopt,
        std::optional<QString> errorMessage = std::nullopt, std::optional<int64_t> latencyMs = std::nullopt);
    // The expiry and attempt checks; none when the row was settled here.
    QCoro::Task<std::optional<int64_t>> _commonRowChecks(OutboxRow row, int64_t t0);
    OutgoingMessageScheduler& _outgoingScheduler();

    RuntimeContext& _ctx;
    Scheduler& _scheduler;
    RelayClientConfig _config;
    RelayOutboxPort& _outbox;
    RelayInboxPort& _inbox;
    QString _deviceId;
    std::shared_ptr<SignedResponseClient> _http;
    std::unique_ptr<RelayHttpApi> _httpApi;
    LifetimeGuard _lifetime;

    // Connection state.
    int64_t _nextSeq = 1;
    std::shared_ptr<ResilientWebSocket> _channel;
    uint64_t _channelGen = 0; // the listener of a socket is cancelled by raising it
    std::optional<crypto::Ed25519KeyPair> _identityKeyPair;
    bool _connecting = false;
    bool _wsReady = false;
    bool _connected = false;
    int _reconnectAttempt = 0;
    int64_t _reconnectExtraDelayMs = 0;
    uint64_t _reconnectTimer = 0;
    uint64_t _pingTimer = 0;
    bool _pingOutstanding = false;
    int64_t _lastFrameAtMs = 0;
    int64_t _rateLimitedUntilMs = 0;
    int64_t _rateLimitBackoffMs = 0;
    bool _closed = false;

    // Lifecycle statistics.
    int64_t _wsUpSinceMs = 0;
    int64_t _wsConnectCount = 0;
    int64_t _wsDropCount = 0;
    int64_t _wsOnlineTotalMs = 0;
    int64_t _lastDropAtMs = 0;
    int64_t _lastDropLivedMs = -1;
    QString _lastDropWhy;
    int64_t _lastDropCode = 0;
    std::vector<std::pair<QString, int64_t>> _dropReasonCounts;

    // Inbox.
    std::map<int64_t, relay::Deliver> _reorderBuffer;
    std::map<int64_t, uint64_t> _arrivalIndex; // buffered number -> arrival count
    // Highest number turned away by a full buffer: the relay still holds it
    // and everything up to it must be asked for again once the drain reaches
    // it, or the inbox would wait for a redelivery that never comes.
    std::optional<int64_t> _droppedUpTo;
    uint64_t _arrivals = 0;
    std::map<int64_t, int> _deliveryFailures;
    std::set<int64_t> _rescuedSeqs;
    std::set<int64_t> _httpKnownAbsent;
    std::optional<int64_t> _lastGapSeq;
    uint64_t _gapTimer = 0;
    uint64_t _deliveryRetryTimer = 0;
    std::optional<int64_t> _lastEscalationFromSeq;
    int64_t _lastEscalationAtMs = 0;
    bool _draining = false;
    int64_t _drainStartedAtMs = 0;
    uint64_t _drainGeneration = 0;
    bool _firstDrainDone = false;
    std::optional<int64_t> _pendingCursorSave;
    int64_t _lastCursorSaveAtMs = 0;
    int64_t _lastCatchUpReportAtMs = 0;
    int64_t _lastCatchUpReported = 0;
    std::map<QString, SharedTask<bool>> _inFlightDeliveries;

    // Acknowledgements and pulls.
    bool _drainingAcks = false;
    uint64_t _parkedAckFlushTimer = 0;
    bool _forceInFlight = false;
    std::optional<SharedTask<void>> _forcedPull;
    bool _forcedPullRerun = false;
    bool _forcedPullAtNetwork = false;
    bool _forcedPullLastPass = false; // the running pass is the flight's second
    // Acknowledgements sent as frames: message id -> (socket generation, when).
    std::map<QString, std::pair<uint64_t, int64_t>> _acksSentOverSocket;

    // Outbox.
    bool _pumping = false;
    int64_t _pumpStartedAtMs = 0;
    uint64_t _pumpGeneration = 0;
    bool _pumpRequested = false;
    uint64_t _rateLimitTimer = 0;
    std::unique_ptr<OutgoingMessageScheduler> _outgoing;
};

} // namespace quorvell
