#pragma once

// The two sides of the store that the relay client works on, as it needs
// them and no more. The services that own the tables implement them over the
// account's store (its connection, its transactions); the relay client knows
// neither the store nor its areas.

#include "storage/app_db_delivery_records.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace quorvell {

// The outbound side: the outbox rows the client leases, hands to the relay
// and settles, the attempt log of each try and the resend budget charged when
// the relay accepts a resend. Errors of the store reach the caller.
class RelayOutboxPort {
public:
    // At most this many rows per lease pass: a full batch means more may be due.
    static constexpr int kLeaseBatch = 50;

    virtual ~RelayOutboxPort() = default;

    // Claims the due rows for the worker; leases locked at or before
    // staleBeforeMs (when above 0) are first taken back.
    virtual QCoro::Task<std::vector<OutboxRow>> outboxLeaseDue(int64_t nowMs, int64_t staleBeforeMs, QString workerId)
        = 0;
    // Frees leases taken at or before the bound; answers how many.
    virtual QCoro::Task<int64_t> outboxRecoverStaleLeases(int64_t staleBeforeMs) = 0;
    virtual QCoro::Task<void> outboxReleaseLease(QString msgId, QString workerId) = 0;

    // An attempt starts; the row is due again after retryDelayMs.
    virtual QCoro::Task<void> outboxMarkSending(QString msgId, int64_t retryDelayMs, std::optional<QString> reasonCode)
        = 0;
    // The relay accepted the ciphertext.
    virtual QCoro::Task<void> outboxMarkSent(QString msgId) = 0;
    // Given up for good.
    virtual QCoro::Task<void> outboxMarkFailed(
        QString msgId, QString errorCode, QString reasonCode, std::optional<QString> errorMessageRedacted)
        = 0;
    // Where a refusal of the row is reported, when the row is known.
    virtual QCoro::Task<std::optional<OutboxNackTarget>> outboxNackTarget(QString msgId) = 0;

    // True when the accepted message was a resend and charged its budget.
    virtual QCoro::Task<bool> resendBudgetConsumeForAcceptedMsg(QString msgId, int64_t nowMs) = 0;
    virtual QCoro::Task<void> messageAttemptLogAppend(MessageAttempt attempt) = 0;
};

// The inbound side: the message ids already handled, the quarantine of
// envelopes that could not be handled, and the acknowledgements still owed
// to the relay. Errors of the store reach the caller.
class RelayInboxPort {
public:
    virtual ~RelayInboxPort() = default;

    virtual QCoro::Task<bool> inboxHasSeen(QString msgId) = 0;
    // The first mark's time stays.
    virtual QCoro::Task<void> inboxMarkSeen(QString msgId) = 0;
    // The first quarantine of an id wins.
    virtual QCoro::Task<void> inboxQuarantineUpsert(QString msgId, QString ciphertextB64, int64_t nowMs,
        std::optional<QString> senderDeviceId, std::optional<QString> attestedFromDeviceId)
        = 0;

    // The envelope was handled: its seen mark, the acknowledgement owed for
    // it and the removal of its inbound journal row commit as one
    // transaction, so no acknowledgement leaves before its row exists and no
    // redelivery is opened again once the mark is durable.
    virtual QCoro::Task<void> recordHandled(QString msgId, int64_t nowMs, int64_t seq) = 0;

    // The first sequence number and time of an id stay.
    virtual QCoro::Task<void> pendingAckUpsert(QString msgId, int64_t nowMs, int64_t seq) = 0;
    // Oldest first, at most 500.
    virtual QCoro::Task<std::vector<PendingAckRow>> pendingAckList() = 0;
    virtual QCoro::Task<void> pendingAckDelete(QString msgId) = 0;
};

} // namespace quorvell
