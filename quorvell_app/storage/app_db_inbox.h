#pragma once

#include "storage/app_db_area.h"
#include "storage/app_db_delivery_records.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace quorvell {

// What keeps the inbound path safe against repeats and failures: the set of
// relay message ids already processed, the quarantine of ciphertexts that
// did not decrypt yet (with their replays and NACK claims), the decrypt
// failure counters and the journal of decrypted plaintexts not yet applied.
// Database errors reach the caller, except where said.
class AppDbInbox : public AppDbArea {
public:
    static constexpr int64_t kFreeReplays = 3;
    static constexpr int64_t kReplayCoolDownMs = 3'600'000;
    static constexpr int64_t kMaxAttempts = 50;
    static constexpr int64_t kMaxAgeMs = 2'592'000'000;
    static constexpr int64_t kMaxRows = 2'000;
    static constexpr int64_t kDefaultReNackAfterMs = 600'000;

    explicit AppDbInbox(AppDb& db)
        : AppDbArea(db)
    {
    }

    // The first mark's time stays.
    QCoro::Task<void> inboxMarkSeen(QString msgId);
    // The same on the caller's transaction.
    static void inboxMarkSeen(const QString& msgId, int64_t nowMs, Txn& txn);
    QCoro::Task<bool> inboxHasSeen(QString msgId);

    // The first quarantine of an id wins. Blank sender ids are stored as
    // none.
    QCoro::Task<void> inboxQuarantineUpsert(QString msgId, QString ciphertextB64, int64_t nowMs,
        std::optional<QString> senderDeviceId, std::optional<QString> attestedFromDeviceId);
    QCoro::Task<std::optional<QString>> inboxQuarantineCiphertext(QString msgId);
    QCoro::Task<bool> inboxQuarantineDelete(QString msgId);
    QCoro::Task<void> inboxQuarantineMarkAttempt(QString msgId, int64_t nowMs);
    // True for the one caller per interval that may send the NACK.
    QCoro::Task<bool> inboxQuarantineClaimNack(
        QString msgId, int64_t nowMs, int64_t reNackAfterMs = kDefaultReNackAfterMs);
    // Oldest first, at most 500.
    QCoro::Task<std::vector<InboxQuarantineRow>> inboxQuarantineListAll();
    // Rows due for a replay after the cursor, oldest first, at most 500.
    QCoro::Task<std::vector<InboxQuarantineRow>> inboxQuarantineListReplayable(
        std::optional<InboxQuarantineCursor> after, int64_t nowMs);
    // Rows in their cool-down (exactly those the replayable listing leaves
    // out), never NACKed first, at most 200.
    QCoro::Task<std::vector<InboxQuarantineRow>> inboxQuarantineListCooling(int64_t nowMs);
    QCoro::Task<std::vector<InboxQuarantineRow>> inboxQuarantineListForSender(QString senderDeviceId);
    QCoro::Task<int64_t> inboxQuarantineCountAll();
    QCoro::Task<int64_t> inboxQuarantineCountForSender(QString senderDeviceId);
    // Drops rows tried 50 times, older than 30 days, and beyond the 2,000
    // newest, in one transaction; answers how many went.
    QCoro::Task<int64_t> inboxQuarantinePrune(int64_t nowMs);
    // Per sender device with rows tried fewer than 5 times: the oldest row's
    // time and the count, oldest first.
    QCoro::Task<std::vector<InboxQuarantineSender>> inboxQuarantineSendersWithOldest();
    QCoro::Task<int64_t> inboxQuarantineDeleteBySender(QString senderDeviceId);

    // Reads on the caller's thread over the store's reader (see AppDb::read):
    // they see every commit finished before the call, so a row written by
    // an earlier awaited job is seen. For the envelopes of a burst, which
    // would otherwise make a store job each for these lookups.
    //
    // Whether msgId left a quarantined copy or a decrypt failure counter
    // (the common envelope has neither, and then nothing needs clearing).
    QCoro::Task<InboundLeftovers> inboundLeftovers(QString msgId);
    // The profile the store maps a sending device to (blank: none).
    QCoro::Task<std::optional<QString>> inboundDeviceProfile(QString deviceId);
    // The capabilities stored for a sending device, as stored (the "caps"
    // column); none when there is no row.
    QCoro::Task<std::optional<QString>> inboundDeviceCaps(QString deviceId);
    // The sender profile's standing (with an empty profile id: not read) and
    // the conversation holding payloadEventId (empty: not read), in one read.
    QCoro::Task<InboundSenderStanding> inboundSenderStanding(QString profileId, QString payloadEventId);

    // Never fail: a failure answers as a first failure and writes nothing.
    QCoro::Task<InboundDecryptFailure> inboundDecryptFailureBump(QString msgId, int64_t nowMs);
    QCoro::Task<void> inboundDecryptFailureClear(QString msgId);
    QCoro::Task<void> inboundDecryptFailurePrune(int64_t beforeMs);

    // Written on the caller's transaction, so the journal row commits or
    // rolls back with the ratchet state.
    static void inboundJournalPut(int64_t createdAtMs, const QString& msgId, const QString& plaintextB64,
        const std::optional<QString>& senderDeviceId, Txn& txn);
    QCoro::Task<void> inboundJournalPut(
        int64_t createdAtMs, QString msgId, QString plaintextB64, std::optional<QString> senderDeviceId);
    QCoro::Task<std::optional<InboundJournalRow>> inboundJournalGet(QString msgId);
    QCoro::Task<void> inboundJournalDelete(QString msgId);
    // The same on the caller's transaction (the relay client drops the row
    // with the seen mark of an acknowledged envelope).
    static void inboundJournalDelete(const QString& msgId, Txn& txn);
    // Deletes rows created at or before the bound; answers how many.
    QCoro::Task<int64_t> inboundJournalPrune(int64_t atOrBeforeMs);
};

} // namespace quorvell
