#pragma once

// The relay client's outbound side over the account's store: the outbox
// rows, the attempt log and the resend budget, on the store's own connection
// and statements.

#include "transport/relay_client_ports.h"

namespace quorvell {

class AppDb;

class RelayOutboxStore final : public RelayOutboxPort {
public:
    // The store outlives this object.
    explicit RelayOutboxStore(AppDb& db);

    QCoro::Task<std::vector<OutboxRow>> outboxLeaseDue(int64_t nowMs, int64_t staleBeforeMs, QString workerId) override;
    QCoro::Task<int64_t> outboxRecoverStaleLeases(int64_t staleBeforeMs) override;
    QCoro::Task<void> outboxReleaseLease(QString msgId, QString workerId) override;
    QCoro::Task<void> outboxMarkSending(
        QString msgId, int64_t retryDelayMs, std::optional<QString> reasonCode) override;
    QCoro::Task<void> outboxMarkSent(QString msgId) override;
    QCoro::Task<void> outboxMarkFailed(
        QString msgId, QString errorCode, QString reasonCode, std::optional<QString> errorMessageRedacted) override;
    QCoro::Task<std::optional<OutboxNackTarget>> outboxNackTarget(QString msgId) override;
    QCoro::Task<bool> resendBudgetConsumeForAcceptedMsg(QString msgId, int64_t nowMs) override;
    QCoro::Task<void> messageAttemptLogAppend(MessageAttempt attempt) override;

private:
    AppDb& _db;
};

} // namespace quorvell
