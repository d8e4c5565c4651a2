#include "delivery/relay_outbox_store.h"

#include "storage/app_db.h"
#include "storage/app_db_delivery_state.h"
#include "storage/app_db_outbox.h"
#include "storage/app_db_resend_budget.h"

#include <utility>

namespace quorvell {

// The client reads a full batch as "more may be due".
static_assert(RelayOutboxPort::kLeaseBatch == AppDbOutbox::kLeaseBatch);

RelayOutboxStore::RelayOutboxStore(AppDb& db)
    : _db(db)
{
}

// The store's areas live as long as the store, so their tasks are handed on
// as they are.
//
// The sending side's own bookkeeping commits without its own sync: every
// row it sends was written with its session step by a synced commit, so
// nothing here has to be durable before a copy leaves. Lost with a power cut,
// a lease frees itself and a copy marked sent goes once more under the same
// message id, which the relay and the receiving device recognise.

QCoro::Task<std::vector<OutboxRow>> RelayOutboxStore::outboxLeaseDue(
    int64_t nowMs, int64_t staleBeforeMs, QString workerId)
{
    const AppDb::DeferredSync deferred(&_db);
    return _db.outbox().outboxLeaseDue(nowMs, staleBeforeMs, std::move(workerId));
}

QCoro::Task<int64_t> RelayOutboxStore::outboxRecoverStaleLeases(int64_t staleBeforeMs)
{
    const AppDb::DeferredSync deferred(&_db);
    return _db.outbox().outboxRecoverStaleLeases(staleBeforeMs);
}

QCoro::Task<void> RelayOutboxStore::outboxReleaseLease(QString msgId, QString workerId)
{
    const AppDb::DeferredSync deferred(&_db);
    return _db.outbox().outboxReleaseLease(std::move(msgId), std::move(workerId));
}

QCoro::Task<void> RelayOutboxStore::outboxMarkSending(
    QString msgId, int64_t retryDelayMs, std::optional<QString> reasonCode)
{
    const AppDb::DeferredSync deferred(&_db);
    return _db.outbox().outboxMarkSending(std::move(msgId), retryDelayMs, std::move(reasonCode));
}

QCoro::Task<void> RelayOutboxStore::outboxMarkSent(QString msgId)
{
    const AppDb::DeferredSync deferred(&_db);
    return _db.outbox().outboxMarkSent(std::move(msgId));
}

QCoro::Task<void> RelayOutboxStore::outboxMarkFailed(
    QString msgId, QString errorCode, QString reasonCode, std::optional<QString> errorMessageRedacted)
{
    const AppDb::DeferredSync deferred(&_db);
    return _db.outbox().outboxMarkFailed(
        std::move(msgId), std::move(errorCode), std::move(reasonCode), std::move(errorMessageRedacted));
}

QCoro::Task<std::optional<OutboxNackTarget>> RelayOutboxStore::outboxNackTarget(QString msgId)
{
    return _db.outbox().outboxNackTarget(std::move(msgId));
}

QCoro::Task<bool> RelayOutboxStore::resendBudgetConsumeForAcceptedMsg(QString msgId, int64_t nowMs)
{
    const AppDb::DeferredSync deferred(&_db);
    return _db.resendBudget().resendBudgetConsumeForAcceptedMsg(std::move(msgId), nowMs);
}

QCoro::Task<void> RelayOutboxStore::messageAttemptLogAppend(MessageAttempt attempt)
{
    const AppDb::DeferredSync deferred(&_db);
    return _db.deliveryState().messageAttemptLogAppend(std::move(attempt));
}

} // namespace quorvell
