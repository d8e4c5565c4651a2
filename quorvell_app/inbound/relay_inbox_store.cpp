#include "inbound/relay_inbox_store.h"

#include "storage/app_db.h"
#include "storage/app_db_inbox.h"
#include "storage/app_db_queues.h"

#include <utility>

namespace quorvell {

RelayInboxStore::RelayInboxStore(AppDb& db)
    : _db(db)
{
}

// The store's areas live as long as the store, so their tasks are handed on
// as they are.

QCoro::Task<bool> RelayInboxStore::inboxHasSeen(QString msgId)
{
    return _db.inbox().inboxHasSeen(std::move(msgId));
}

QCoro::Task<void> RelayInboxStore::inboxMarkSeen(QString msgId)
{
    return _db.inbox().inboxMarkSeen(std::move(msgId));
}

QCoro::Task<void> RelayInboxStore::inboxQuarantineUpsert(QString msgId, QString ciphertextB64, int64_t nowMs,
    std::optional<QString> senderDeviceId, std::optional<QString> attestedFromDeviceId)
{
    return _db.inbox().inboxQuarantineUpsert(
        std::move(msgId), std::move(ciphertextB64), nowMs, std::move(senderDeviceId), std::move(attestedFromDeviceId));
}

QCoro::Task<void> RelayInboxStore::recordHandled(QString msgId, int64_t nowMs, int64_t seq)
{
    auto commit = _db.runInTransaction([msgId, seq, nowMs](AppDb::Txn& txn) {
        AppDbInbox::inboxMarkSeen(msgId, nowMs, txn);
        AppDbQueues::pendingAckUpsert(msgId, nowMs, seq, txn);
        AppDbInbox::inboundJournalDelete(msgId, txn);
    });
    co_await std::move(commit);
}

QCoro::Task<void> RelayInboxStore::pendingAckUpsert(QString msgId, int64_t nowMs, int64_t seq)
{
    return _db.queues().pendingAckUpsert(std::move(msgId), nowMs, seq);
}

QCoro::Task<std::vector<PendingAckRow>> RelayInboxStore::pendingAckList()
{
    return _db.queues().pendingAckList();
}

QCoro::Task<void> RelayInboxStore::pendingAckDelete(QString msgId)
{
    return _db.queues().pendingAckDelete(std::move(msgId));
}

} // namespace quorvell
