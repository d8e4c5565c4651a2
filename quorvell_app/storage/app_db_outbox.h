#pragma once

#include "storage/app_db_area.h"
#include "storage/app_db_delivery_records.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

namespace quorvell {

// The outbox: one row per sealed ciphertext and recipient device, keyed by
// the relay message id. Rows are written "pending", leased by a sending
// worker, marked "sending"/"retry" per attempt and "sent" or "failed" at the
// end; each mark moves the row's message event under the promotion rule in
// the same transaction. The healing queries of the delivery timers live here
// too. Database errors reach the caller, except where said.
class AppDbOutbox : public AppDbArea {
public:
    // At most this many rows per lease pass.
    static constexpr int kLeaseBatch = 50;

    explicit AppDbOutbox(AppDb& db)
        : AppDbArea(db)
    {
    }

    // Writes the row, replacing a row with the same message id whole (its
    // lease, attempt time, errors and acknowledgement go).
    QCoro::Task<void> outboxUpsert(OutboxUpsert row);
    // The rows of one send in one transaction: all or none.
    QCoro::Task<void> outboxUpsertMany(std::vector<OutboxUpsert> rows);

    // Claims up to 50 due rows ("pending", "retry", "sending" with
    // next_retry_at_ms <= now, free or already this worker's), highest
    // priority first, then oldest. With staleBeforeMs above 0 leases locked
    // at or before it are first taken back. A row is claimed by at most one
    // worker: the select and the claims run in one write transaction and
    // each claim re-tests the lock.
    QCoro::Task<std::vector<OutboxRow>> outboxLeaseDue(int64_t nowMs, int64_t staleBeforeMs, QString workerId);
    // Frees leases taken at or before the bound; answers how many.
    QCoro::Task<int64_t> outboxRecoverStaleLeases(int64_t staleBeforeMs);
    // A blank worker id frees the row whoever holds it.
    QCoro::Task<void> outboxReleaseLease(QString msgId, QString workerId);

    // An attempt starts: "sending" for the first, "retry" for later ones;
    // due again after retryDelayMs. Moves the message event along.
    QCoro::Task<void> outboxMarkSending(
        QString msgId, int64_t retryDelayMs, std::optional<QString> reasonCode = std::nullopt);
    // The relay accepted the ciphertext.
    QCoro::Task<void> outboxMarkSent(QString msgId);
    // Given up; the message event fails when it was still in flight.
    QCoro::Task<void> outboxMarkFailed(QString msgId, QString errorCode, QString reasonCode,
        std::optional<QString> errorMessageRedacted = std::nullopt);

    // The queries by event answer nothing for a blank event id: rows that
    // carry no message of their own (receipts) have an empty reference.
    QCoro::Task<int64_t> outboxCountForEventRef(QString eventId);
    // Oldest first.
    QCoro::Task<std::vector<OutboxRow>> outboxListForEventRef(QString eventId);
    // Recipient device ids in the order first met, without repeats.
    QCoro::Task<QStringList> outboxDeviceIdsForEvent(QString eventId);
    QCoro::Task<std::optional<OutboxNackTarget>> outboxNackTarget(QString msgId);
    // Message ids of the rows still to be sent.
    QCoro::Task<QStringList> outboxUnsentMsgIds();
    // "sent" rows the relay holds for delivery after now (at most 100; the
    // columns msgId, toDeviceId, eventIdRef, deliverAtMs, convoId,
    // transportMetaJson, createdAtMs, correlationId, payloadEventId).
    QCoro::Task<std::vector<OutboxRow>> outboxHeldScheduledRows(int64_t nowMs);

    QCoro::Task<void> outboxDeleteByMsgId(QString msgId);
    QCoro::Task<void> outboxDeleteForEventRef(QString eventId);
    // Deletes the device's rows never handed to the relay; answers how many.
    QCoro::Task<int64_t> outboxDeletePendingForDevice(QString deviceId);

    // Outgoing direct messages still "sent" and created (or scheduled)
    // before the bound, oldest first.
    QCoro::Task<std::vector<UndeliveredEvent>> undeliveredDirectSentEvents(
        QString convoId, int64_t limit, int64_t beforeMs);
    // Moves a "sent" event to "failed" (reason "retry_exhausted"). False
    // when it was in another state, and on any failure.
    QCoro::Task<bool> eventMarkFailedIfStillSent(QString eventId);

    // ---- Healing and pruning ----

    // "pending"/"sending" rows created before the cutoff, oldest first, at
    // most 200.
    QCoro::Task<std::vector<OutboxStuckRow>> outboxListStuck(int64_t cutoffMs);
    // Makes old pending rows (not of scheduled messages) that wait or are
    // locked due now and free; answers how many.
    QCoro::Task<int64_t> outboxRekickStuckPending(int64_t nowMs, int64_t cutoffMs);
    // Moves up to 32 sends whose attempt stalled back to "retry", logs each
    // and moves each message once; answers how many rows moved. A row that
    // became "sent" or "failed" meanwhile is left alone.
    QCoro::Task<int64_t> outboxRescheduleStalledSends(int64_t nowMs, int64_t retryAtMs, int64_t stallCutoffMs);
    // Rows of the event held by the relay past now.
    QCoro::Task<std::vector<OutboxRow>> outboxHeldRowsForEventRef(QString eventId, int64_t nowMs);
    // Ciphertexts of the conversation since the bound that are neither failed
    // nor expired, oldest first, at most 500.
    QCoro::Task<std::vector<OutboxEnvelope>> outboxEnvelopesForConvo(QString convoId, int64_t sinceMs);
    // What the background sender may send now (at most 50).
    QCoro::Task<std::vector<OutboxRow>> rawQueryOutboxDueForBackground(int64_t nowMs);
    // Delete at most 5,000 rows older than the cutoff per call.
    QCoro::Task<int64_t> outboxPruneSentOlderThan(int64_t cutoffMs);
    QCoro::Task<int64_t> messageAttemptLogPruneOlderThan(int64_t cutoffMs);
};

} // namespace quorvell
