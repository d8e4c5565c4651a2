#pragma once

// The relay client's inbound side over the account's store: the seen marks,
// the quarantine, the inbound journal and the acknowledgements still owed,
// on the store's own connection and transactions.

#include "transport/relay_client_ports.h"

namespace quorvell {

class AppDb;

class RelayInboxStore final : public RelayInboxPort {
public:
    // The store outlives this object.
    explicit RelayInboxStore(AppDb& db);

    QCoro::Task<bool> inboxHasSeen(QString msgId) override;
    QCoro::Task<void> inboxMarkSeen(QString msgId) override;
    QCoro::Task<void> inboxQuarantineUpsert(QString msgId, QString ciphertextB64, int64_t nowMs,
        std::optional<QString> senderDeviceId, std::optional<QString> attestedFromDeviceId) override;
    QCoro::Task<void> recordHandled(QString msgId, int64_t nowMs, int64_t seq) override;
    QCoro::Task<void> pendingAckUpsert(QString msgId, int64_t nowMs, int64_t seq) override;
    QCoro::Task<std::vector<PendingAckRow>> pendingAckList() override;
    QCoro::Task<void> pendingAckDelete(QString msgId) override;

private:
    AppDb& _db;
};

} // namespace quorvell
