#pragma once

// The delivery service of one account: what this device owes its peers. For
// now the receipt flush: receipts queued in "pending_receipts" are sealed into
// one end-to-end payload and one relay outbox row per peer device, with a
// back-off per device, the rules that drop what no peer can take, and the
// triggers that start a flush.

#include <QHash>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

namespace quorvell {

class DeliveryHost;
class RuntimeContext;
struct PendingReceipt;

// A receipt owed to a peer device, as read marking and request acceptance
// hand it over.
struct ReceiptIntent {
    std::optional<QString> convoId;
    QString payloadEventId;
    QString peerDeviceId;
    std::optional<QString> peerProfileId;
    QString status;
};

// Failed receipt sends in a row to one peer device, and when to try again.
struct ReceiptBackoff {
    int64_t failures = 0;
    int64_t retryAtMs = 0;
};

struct ReceiptState {
    bool receiptFlushInFlight = false;
    bool receiptFlushQueued = false;
    int64_t receiptFlushIdleSinceMs = 0;
    int64_t receiptFlushLastFailureAtMs = 0;
    int64_t receiptFlushFailureCount = 0;
    std::optional<QString> receiptFlushLastFailure;
    // Keyed by peer profile, a line feed and the target device.
    QHash<QString, ReceiptBackoff> receiptFlushBackoff;
};

class DeliveryService : public QObject {
    Q_OBJECT
public:
    DeliveryService(RuntimeContext& ctx, DeliveryHost& host);
    ~DeliveryService() override;

    // ---- Receipts owed to peers ----
    // The leading underscores are the names the session's other services
    // know these steps by; the interface never calls them.
    // Seals the queued receipts into one outbox row per peer device; the
    // number of queued rows carried (a row once per device it went to). A
    // failing device is backed off and never fails the run; a store failure
    // reading or dropping rows does. A call while a flush runs is merged
    // into one more run after it.
    QCoro::Task<int> _flushPendingReceiptsBestEffort();
    // The same for callers to whom a failed flush changes nothing: the
    // receipts stay queued for the next trigger.
    QCoro::Task<void> _flushPendingReceiptsIgnoringErrors();
    QCoro::Task<void> _persistPendingReceiptIntents(std::vector<ReceiptIntent> intents, int64_t nowMs);
    // Starts a flush without waiting; its failure is ignored.
    void _startReceiptFlush();
    // After an inbound message queued its delivered receipt: the flush, then
    // an outbox kick unless the transport is blocked.
    void _startReceiptFlushAfterInbound();

    // While held, a flush is merged into the one "running" (a test holds the
    // flush back to watch something else).
    void holdReceiptFlushForTest(bool held) { _receipts.receiptFlushInFlight = held; }

private:
    QCoro::Task<int> _receiptFlushRun(QString ownDeviceId, std::shared_ptr<int> sent);
    QCoro::Task<void> _receiptFlushGroupFailed(QString key, QString profile, QString target,
        std::vector<PendingReceipt> rows, std::exception_ptr error, int64_t classifiedAtMs);
    void _noteReceiptFlushIdle(int64_t rowsRead, int64_t unresolved);

    RuntimeContext& _ctx;
    DeliveryHost& _host;
    ReceiptState _receipts;
};

} // namespace quorvell
