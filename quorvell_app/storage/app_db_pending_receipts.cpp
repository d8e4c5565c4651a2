// Receipts owed to peer devices: coalescing, listing, and the atomic move of
// a sealed batch into the outbox.
#include "storage/app_db_receipts.h"

#include "storage/message_local_state.h"

#include <QSet>

#include <algorithm>

namespace quorvell {

namespace {

constexpr const char* kGet = "SELECT peer_profile_id, convo_id, status, created_at_ms, updated_at_ms FROM "
                             "pending_receipts WHERE peer_device_id = ? AND payload_event_id = ? LIMIT 1;";
constexpr const char* kPut
    = "INSERT OR REPLACE INTO pending_receipts(peer_device_id, payload_event_id, peer_profile_id, convo_id, status, "
      "created_at_ms, updated_at_ms) VALUES(?, ?, ?, ?, ?, ?, ?);";
constexpr const char* kList
    = "SELECT peer_device_id, payload_event_id, peer_profile_id, convo_id, status, created_at_ms, updated_at_ms FROM "
      "pending_receipts ORDER BY updated_at_ms ASC, peer_device_id ASC, payload_event_id ASC LIMIT ?;";
constexpr const char* kDeleteOne
    = "DELETE FROM pending_receipts WHERE peer_device_id = ? AND payload_event_id = ? AND COALESCE(status, '') = ? "
      "AND COALESCE(updated_at_ms, 0) <= ?;";
constexpr const char* kOutboxPut
    = "INSERT OR REPLACE INTO outbox(msg_id, to_device_id, ciphertext_b64, ttl_seconds, state, attempt_count, "
      "next_retry_at_ms, created_at_ms, convo_id, priority, transport_hint, retry_bucket) "
      "VALUES(?, ?, ?, ?, 'pending', 0, ?, ?, ?, 0, 'receipt', 'receipt');";
constexpr const char* kNack = "nack_undecryptable";

std::optional<QString> presentOrNone(const std::optional<QString>& s)
{
    if (!s) {
        return std::nullopt;
    }
    QString t = s->trimmed();
    return t.isEmpty() ? std::nullopt : std::optional<QString>(t);
}

// Deletes each record's (device, payload) row once, unless a writer has
// raised or renewed it since the record was read (that receipt is still
// owed); answers how many went.
int64_t deleteRecords(SqlDatabase& db, const std::vector<PendingReceipt>& receipts)
{
    auto st = db.prepare(kDeleteOne);
    int64_t removed = 0;
    for (const auto& r : receipts) {
        st.reset();
        st.bindAll(r.peerDeviceId, r.payloadEventId, r.status, r.updatedAtMs);
        st.run();
        removed += db.changes();
    }
    return removed;
}

// The receipt with trimmed ids and normalised status, or none when the
// queue does not take it.
std::optional<PendingReceipt> admitted(const PendingReceipt& in, bool allowNack)
{
    PendingReceipt r;
    r.peerDeviceId = in.peerDeviceId.trimmed();
    r.payloadEventId = in.payloadEventId.trimmed();
    r.peerProfileId = presentOrNone(in.peerProfileId);
    r.convoId = presentOrNone(in.convoId);
    r.status = MessageReceiptState::normalize(in.status);
    r.createdAtMs = in.createdAtMs;
    r.updatedAtMs = in.updatedAtMs;
    if (r.peerDeviceId.isEmpty() || r.payloadEventId.isEmpty()) {
        return std::nullopt;
    }
    if (MessageReceiptState::rank(r.status) == 0 && !(allowNack && r.status == QLatin1String(kNack))) {
        return std::nullopt;
    }
    return r;
}

// Merges one admitted receipt with the stored row of its pair: the status
// only rises, the creation time only falls, the update time only rises, and
// a blank profile or conversation keeps the stored one.
void mergeOne(SqlDatabase& db, const PendingReceipt& r)
{
    auto write
        = [&](const std::optional<QString>& p, const std::optional<QString>& c, const QString& s, int64_t created,
              int64_t updated) { db.exec(kPut, r.peerDeviceId, r.payloadEventId, p, c, s, created, updated); };
    auto st = db.prepare(kGet);
    st.bindAll(r.peerDeviceId, r.payloadEventId);
    if (!st.step()) {
        write(r.peerProfileId, r.convoId, r.status, r.createdAtMs, r.updatedAtMs);
        return;
    }
    const auto storedProfile = presentOrNone(st.optText(0));
    const auto storedConvo = presentOrNone(st.optText(1));
    const QString storedStatus = MessageReceiptState::normalize(st.optText(2).value_or(QString()));
    const int64_t storedCreated = st.optInt64(3).value_or(r.createdAtMs);
    const int64_t storedUpdated = st.optInt64(4).value_or(r.updatedAtMs);
    write(r.peerProfileId ? r.peerProfileId : storedProfile, r.convoId ? r.convoId : storedConvo,
        MessageReceiptState::canPromote(storedStatus, r.status) ? r.status : storedStatus,
        std::min(storedCreated, r.createdAtMs), std::max(storedUpdated, r.updatedAtMs));
}

} // namespace

QCoro::Task<void> AppDbReceipts::pendingReceiptUpsert(std::optional<QString> convoId, int64_t createdAtMs,
    QString payloadEventId, QString peerDeviceId, std::optional<QString> peerProfileId, QString status,
    int64_t updatedAtMs, bool allowNack)
{
    std::optional<PendingReceipt> r = admitted(
        PendingReceipt{peerDeviceId, payloadEventId, peerProfileId, convoId, status, createdAtMs, updatedAtMs},
        allowNack);
    if (!r) {
        co_return;
    }
    // One write transaction, so two receipts for one pair arriving at once
    // can't lose a promotion.
    auto job = transact("pending_receipt_upsert", [r = *r](Txn& txn) { mergeOne(txn.db(), r); });
    co_await std::move(job);
}

void AppDbReceipts::pendingReceiptUpsert(const PendingReceipt& receipt, Txn& txn, bool allowNack)
{
    if (auto r = admitted(receipt, allowNack)) {
        mergeOne(txn.db(), *r);
    }
}

QCoro::Task<void> AppDbReceipts::pendingReceiptUpsertBatch(std::vector<PendingReceipt> receipts)
{
    std::vector<PendingReceipt> rows;
    rows.reserve(receipts.size());
    for (const PendingReceipt& r : receipts) {
        if (auto a = admitted(r, false)) {
            rows.push_back(std::move(*a));
        }
    }
    if (rows.empty()) {
        co_return;
    }
    auto job = transact("pending_receipt_upsert_batch", [rows](Txn& txn) {
        for (const PendingReceipt& r : rows) {
            mergeOne(txn.db(), r);
        }
    });
    co_await std::move(job);
}

QCoro::Task<std::vector<PendingReceipt>> AppDbReceipts::pendingReceiptList(int64_t limit)
{
    return run("pending_receipt_list", [limit](SqlDatabase& db) {
        auto st = db.prepare(kList);
        st.bindAll(limit);
        std::vector<PendingReceipt> out;
        while (st.step()) {
            PendingReceipt r;
            r.peerDeviceId = st.optText(0).value_or(QString()).trimmed();
            r.payloadEventId = st.optText(1).value_or(QString()).trimmed();
            r.peerProfileId = presentOrNone(st.optText(2));
            r.convoId = presentOrNone(st.optText(3));
            r.status = MessageReceiptState::normalize(st.optText(4).value_or(QString()));
            r.createdAtMs = st.optInt64(5).value_or(0);
            r.updatedAtMs = st.optInt64(6).value_or(0);
            if (!r.peerDeviceId.isEmpty() && !r.payloadEventId.isEmpty()) {
                out.push_back(std::move(r));
            }
        }
        return out;
    });
}

QCoro::Task<void> AppDbReceipts::pendingReceiptQueueOutbox(
    PendingReceiptOutboxRow row, std::vector<PendingReceipt> receipts)
{
    const QString device = row.toDeviceId.trimmed();
    if (device.isEmpty()) {
        co_return;
    }
    std::vector<PendingReceipt> selected;
    QSet<QPair<QString, QString>> seen;
    for (auto& r : receipts) {
        if (r.peerDeviceId.isEmpty() || r.payloadEventId.isEmpty()) {
            continue;
        }
        const QPair<QString, QString> key{r.peerDeviceId, r.payloadEventId};
        if (!seen.contains(key)) {
            seen.insert(key);
            selected.push_back(std::move(r));
        }
    }
    auto job = transact("pending_receipt_queue_outbox", [row, device, selected](Txn& txn) {
        auto& db = txn.db();
        db.exec(kOutboxPut, row.msgId, device, row.ciphertextB64, row.ttlSeconds, row.nextRetryAtMs, row.createdAtMs,
            row.convoId);
        deleteRecords(db, selected);
    });
    co_await std::move(job);
}

QCoro::Task<int64_t> AppDbReceipts::pendingReceiptDeleteRecords(std::vector<PendingReceipt> receipts)
{
    if (receipts.empty()) {
        co_return 0;
    }
    auto job = transact(
        "pending_receipt_delete_records", [receipts](Txn& txn) { return deleteRecords(txn.db(), receipts); });
    co_return co_await std::move(job);
}

} // namespace quorvell
