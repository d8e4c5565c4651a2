#pragma once

#include "storage/app_db_area.h"
#include "storage/app_db_delivery_records.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

namespace quorvell {

// Receipts both ways: which room member received or read which of this
// device's room messages, the receipts this device still owes its peers
// (coalesced per device and payload until a flush seals them into the
// outbox), the moves of local messages that receipts cause, and the queries
// that find receipts that may have been lost. Database errors reach the
// caller.
class AppDbReceipts : public AppDbArea {
public:
    explicit AppDbReceipts(AppDb& db)
        : AppDbArea(db)
    {
    }

    // ---- Room message receipts ----

    // Records a "delivered" or "read" receipt (other statuses and empty ids
    // do nothing); a stored status never moves back and a stored later time
    // stays; the reader device is the latest receipt's. The read and the
    // write share one write transaction, so receipts arriving at once over
    // two connections cannot lower a status. Raises the store's
    // roomReceiptSeq when a row is made or its status changes.
    QCoro::Task<void> roomMessageReceiptUpsert(QString payloadEventId, std::optional<QString> readerDeviceId,
        QString readerProfileId, QString status, int64_t atMs);
    // Newest first, then by reader profile.
    QCoro::Task<std::vector<RoomMessageReceipt>> roomMessageReceiptList(QString payloadEventId);
    QCoro::Task<RoomMessageReceiptSummary> roomMessageReceiptSummary(QString payloadEventId);
    QCoro::Task<bool> roomReceiptEverFrom(QString profileId);

    // ---- Local messages moved by receipts, lost receipts ----

    // Moves every event of the payload to newState where the promotion rule
    // allows it, each with its transition record and change notice.
    QCoro::Task<void> updateLocalStateByPayloadEventId(QString newState, QString payloadEventId);
    QCoro::Task<std::optional<QString>> convoIdForPayloadEventId(QString payloadEventId);
    // The newest creation time of the conversation's received rows; 0 when
    // none.
    QCoro::Task<int64_t> latestInboundAtMs(QString convoId);
    // The conversation's incoming messages, newest first, at most 200.
    QCoro::Task<std::vector<InboundReceiptTarget>> recentInboundReceiptTargets(QString convoId, QString ownDeviceId);
    // Direct conversations with incoming messages read after the bound,
    // latest read first, at most 64.
    QCoro::Task<QStringList> convoIdsWithRecentInboundReads(int64_t afterMs, QString ownDeviceId);
    // Payload ids of the conversation's incoming messages read after the
    // bound, latest read first, at most 16.
    QCoro::Task<QStringList> recentReadReceiptTargets(QString convoId, int64_t afterMs, QString ownDeviceId);
    // Room messages of other devices read after the bound, at most 64.
    QCoro::Task<std::vector<RoomReadReceiptTarget>> roomReadReceiptReconcileTargets(
        QStringList ownDeviceIds, int64_t afterMs, QString thisDeviceId);
    // Every reaction of the events, latest update first (ids in chunks of
    // 500).
    QCoro::Task<std::vector<MessageReaction>> messageReactionsForEventIds(QStringList eventIds);

    // ---- Receipts owed to peers ----

    // Coalesces a receipt per (device, payload): the status only rises
    // ("nack_undecryptable" only with allowNack, and never over a delivery),
    // the creation time only falls, the update time only rises. Blank ids
    // store nothing.
    QCoro::Task<void> pendingReceiptUpsert(std::optional<QString> convoId, int64_t createdAtMs, QString payloadEventId,
        QString peerDeviceId, std::optional<QString> peerProfileId, QString status, int64_t updatedAtMs,
        bool allowNack = false);
    // The same for many receipts in one write transaction (statuses
    // "delivered" and "read"; the others are left out).
    QCoro::Task<void> pendingReceiptUpsertBatch(std::vector<PendingReceipt> receipts);
    // pendingReceiptUpsert on the caller's transaction.
    static void pendingReceiptUpsert(const PendingReceipt& receipt, Txn& txn, bool allowNack = false);
    // Oldest update first; at most limit rows read.
    QCoro::Task<std::vector<PendingReceipt>> pendingReceiptList(int64_t limit);
    // Writes the outbox row that carries the sealed receipts and deletes
    // those receipts, in one transaction: a receipt is either still queued
    // or carried by the row. A blank recipient writes nothing. A receipt
    // raised or renewed since it was read (its status or later update time
    // differs from the record's) stays queued, here and in the delete below.
    QCoro::Task<void> pendingReceiptQueueOutbox(PendingReceiptOutboxRow row, std::vector<PendingReceipt> receipts);
    QCoro::Task<int64_t> pendingReceiptDeleteRecords(std::vector<PendingReceipt> receipts);
};

} // namespace quorvell
