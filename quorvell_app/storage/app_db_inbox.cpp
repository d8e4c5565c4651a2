// Inbox de-duplication, quarantine, decrypt failure counters and the inbound
// journal.
#include "storage/app_db_inbox.h"

#include "storage/app_db_delivery_state_p.h"
#include "storage/app_db_sql_p.h"

namespace quorvell {

namespace {

using namespace app_db_sql;

constexpr const char* kMarkSeen = "INSERT OR IGNORE INTO inbox_seen(msg_id, seen_at_ms) VALUES(?, ?);";
constexpr const char* kHasSeen = "SELECT 1 FROM inbox_seen WHERE msg_id = ? LIMIT 1;";
constexpr const char* kQuarantineInsertAttested
    = "INSERT OR IGNORE INTO inbox_quarantine(msg_id, sender_device_id, ciphertext_b64, created_at_ms, attempts, "
      "last_attempt_at_ms, attested_from_device_id) VALUES(?, ?, ?, ?, 0, 0, ?);";
constexpr const char* kQuarantineInsert
    = "INSERT OR IGNORE INTO inbox_quarantine(msg_id, sender_device_id, ciphertext_b64, created_at_ms, attempts, "
      "last_attempt_at_ms) VALUES(?, ?, ?, ?, 0, 0);";
constexpr const char* kCiphertext = "SELECT ciphertext_b64 FROM inbox_quarantine WHERE msg_id = ? LIMIT 1;";
constexpr const char* kDelete = "DELETE FROM inbox_quarantine WHERE msg_id = ?;";
constexpr const char* kMarkAttempt
    = "UPDATE inbox_quarantine SET attempts = attempts + 1, last_attempt_at_ms = ? WHERE msg_id = ?;";
constexpr const char* kClaimNack = "UPDATE inbox_quarantine SET nacked_at_ms = ? WHERE msg_id = ? "
                                   "AND (nacked_at_ms = 0 OR nacked_at_ms <= ?);";
#define QUORVELL_QUARANTINE_COLUMNS                                                                                    \
    "msg_id, sender_device_id, ciphertext_b64, created_at_ms, attempts, last_attempt_at_ms, nacked_at_ms, "            \
    "attested_from_device_id"
constexpr const char* kListAll
    = "SELECT " QUORVELL_QUARANTINE_COLUMNS " FROM inbox_quarantine ORDER BY created_at_ms ASC LIMIT 500;";
constexpr const char* kReplayable
    = "SELECT " QUORVELL_QUARANTINE_COLUMNS " FROM inbox_quarantine WHERE (attempts < ? OR last_attempt_at_ms <= 0 "
      "OR last_attempt_at_ms > ? OR last_attempt_at_ms <= ?) ORDER BY created_at_ms ASC, msg_id ASC LIMIT 500;";
constexpr const char* kReplayableAfter
    = "SELECT " QUORVELL_QUARANTINE_COLUMNS " FROM inbox_quarantine WHERE (attempts < ? OR last_attempt_at_ms <= 0 "
      "OR last_attempt_at_ms > ? OR last_attempt_at_ms <= ?) AND (created_at_ms > ? OR (created_at_ms = ? AND "
      "msg_id > ?)) ORDER BY created_at_ms ASC, msg_id ASC LIMIT 500;";
constexpr const char* kCooling
    = "SELECT " QUORVELL_QUARANTINE_COLUMNS " FROM inbox_quarantine WHERE attempts >= ? AND last_attempt_at_ms > 0 "
      "AND last_attempt_at_ms <= ? AND last_attempt_at_ms > ? ORDER BY nacked_at_ms ASC LIMIT 200;";
constexpr const char* kForSender = "SELECT " QUORVELL_QUARANTINE_COLUMNS
                                   " FROM inbox_quarantine WHERE sender_device_id = ? ORDER BY created_at_ms ASC "
                                   "LIMIT 200;";
constexpr const char* kCountAll = "SELECT COUNT(*) AS c FROM inbox_quarantine;";
constexpr const char* kCountForSender = "SELECT COUNT(*) AS c FROM inbox_quarantine WHERE sender_device_id = ?;";
constexpr const char* kPruneAttempts = "DELETE FROM inbox_quarantine WHERE attempts >= ?;";
constexpr const char* kPruneAge = "DELETE FROM inbox_quarantine WHERE created_at_ms < ?;";
constexpr const char* kPruneExcess = "DELETE FROM inbox_quarantine WHERE msg_id IN (SELECT msg_id FROM "
                                     "inbox_quarantine ORDER BY created_at_ms ASC LIMIT ?);";
constexpr const char* kSendersWithOldest
    = "SELECT sender_device_id, MIN(created_at_ms) AS oldest_ms, COUNT(*) AS cnt FROM inbox_quarantine "
      "WHERE sender_device_id IS NOT NULL AND sender_device_id != '' AND attempts < 5 "
      "GROUP BY sender_device_id ORDER BY oldest_ms ASC;";
constexpr const char* kDeleteBySender = "DELETE FROM inbox_quarantine WHERE sender_device_id = ?;";
constexpr const char* kFailurePrune
    = "DELETE FROM local_kv WHERE k LIKE 'idf:%' AND CAST(substr(v, instr(v, '|') + 1) AS INTEGER) < ?;";
constexpr const char* kJournalPut = "INSERT OR REPLACE INTO inbound_journal(msg_id, sender_device_id, plaintext_b64, "
                                    "created_at_ms) VALUES(?, ?, ?, ?);";
constexpr const char* kJournalGet
    = "SELECT msg_id, sender_device_id, plaintext_b64, created_at_ms FROM inbound_journal WHERE msg_id = ? LIMIT 1;";
constexpr const char* kJournalDelete = "DELETE FROM inbound_journal WHERE msg_id = ?;";
constexpr const char* kJournalPrune = "DELETE FROM inbound_journal WHERE created_at_ms <= ?;";

constexpr const char* kQuarantined = "SELECT 1 FROM inbox_quarantine WHERE msg_id = ? LIMIT 1;";
constexpr const char* kLocalKvExists = "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'local_kv';";
constexpr const char* kFailureCounted = "SELECT 1 FROM local_kv WHERE k = ? LIMIT 1;";
constexpr const char* kSenderDeviceProfile = "SELECT profile_id FROM device_profiles WHERE device_id = ? LIMIT 1;";
constexpr const char* kSenderCaps = "SELECT caps FROM device_caps WHERE device_id = ? LIMIT 1;";
constexpr const char* kSenderBlocked = "SELECT 1 FROM blocked_profiles WHERE blocked_profile_id = ? LIMIT 1;";
constexpr const char* kSenderIsContact = "SELECT 1 FROM contacts WHERE contact_profile_id = ? LIMIT 1;";
constexpr const char* kSenderRequestStatus = "SELECT status FROM requests WHERE contact_profile_id = ? LIMIT 1;";
constexpr const char* kPayloadConvo = "SELECT convo_id FROM events WHERE payload_event_id = ? LIMIT 1;";

template <class... A> bool hasRowCached(SqlDatabase& db, const char* sql, const A&... args)
{
    auto st = db.cached(sql);
    st->bindAll(args...);
    return st->step();
}

template <class... A> std::optional<QString> textCached(SqlDatabase& db, const char* sql, const A&... args)
{
    auto st = db.cached(sql);
    st->bindAll(args...);
    if (!st->step()) {
        return std::nullopt;
    }
    return st->optText(0);
}

template <class... A> std::vector<InboxQuarantineRow> readRows(SqlDatabase& db, std::string_view sql, const A&... args)
{
    auto st = db.prepare(sql);
    st.bindAll(args...);
    std::vector<InboxQuarantineRow> out;
    while (st.step()) {
        out.push_back(InboxQuarantineRow{
            st.text(0), st.optText(1), st.text(2), st.int64(3), st.int64(4), st.int64(5), st.int64(6), st.optText(7)});
    }
    return out;
}

QString failureKey(const QString& msgId)
{
    return QStringLiteral("idf:") + msgId;
}

} // namespace

QCoro::Task<void> AppDbInbox::inboxMarkSeen(QString msgId)
{
    auto clock = this->clock();
    return run("inbox_mark_seen", [msgId, clock](SqlDatabase& db) { db.exec(kMarkSeen, msgId, clock->nowMs()); });
}

void AppDbInbox::inboxMarkSeen(const QString& msgId, int64_t nowMs, Txn& txn)
{
    txn.db().exec(kMarkSeen, msgId, nowMs);
}

QCoro::Task<bool> AppDbInbox::inboxHasSeen(QString msgId)
{
    return run("inbox_has_seen", [msgId](SqlDatabase& db) { return db.queryInt(kHasSeen, msgId).has_value(); });
}

QCoro::Task<void> AppDbInbox::inboxQuarantineUpsert(QString msgId, QString ciphertextB64, int64_t nowMs,
    std::optional<QString> senderDeviceId, std::optional<QString> attestedFromDeviceId)
{
    const auto sender = trimmedOrNone(senderDeviceId);
    const auto attested = trimmedOrNone(attestedFromDeviceId);
    return run("inbox_quarantine_upsert", [=](SqlDatabase& db) {
        if (attested) {
            try {
                db.exec(kQuarantineInsertAttested, msgId, sender, ciphertextB64, nowMs, attested);
                return;
            } catch (const SqlError&) {
                // A store without the attested column still keeps the row.
            }
        }
        db.exec(kQuarantineInsert, msgId, sender, ciphertextB64, nowMs);
    });
}

QCoro::Task<std::optional<QString>> AppDbInbox::inboxQuarantineCiphertext(QString msgId)
{
    const QString id = msgId.trimmed();
    return run("inbox_quarantine_ciphertext", [id](SqlDatabase& db) { return db.queryText(kCiphertext, id); });
}

QCoro::Task<bool> AppDbInbox::inboxQuarantineDelete(QString msgId)
{
    return run("inbox_quarantine_delete", [msgId](SqlDatabase& db) { return db.exec(kDelete, msgId) > 0; });
}

QCoro::Task<void> AppDbInbox::inboxQuarantineMarkAttempt(QString msgId, int64_t nowMs)
{
    return run(
        "inbox_quarantine_mark_attempt", [msgId, nowMs](SqlDatabase& db) { db.exec(kMarkAttempt, nowMs, msgId); });
}

QCoro::Task<bool> AppDbInbox::inboxQuarantineClaimNack(QString msgId, int64_t nowMs, int64_t reNackAfterMs)
{
    return run("inbox_quarantine_claim_nack",
        [=](SqlDatabase& db) { return db.exec(kClaimNack, nowMs, msgId, nowMs - reNackAfterMs) > 0; });
}

QCoro::Task<std::vector<InboxQuarantineRow>> AppDbInbox::inboxQuarantineListAll()
{
    return run("inbox_quarantine_list_all", [](SqlDatabase& db) { return readRows(db, kListAll); });
}

QCoro::Task<std::vector<InboxQuarantineRow>> AppDbInbox::inboxQuarantineListReplayable(
    std::optional<InboxQuarantineCursor> after, int64_t nowMs)
{
    return run("inbox_quarantine_list_replayable", [=](SqlDatabase& db) {
        const int64_t coolBound = nowMs - kReplayCoolDownMs;
        if (after) {
            return readRows(db, kReplayableAfter, kFreeReplays, nowMs, coolBound, after->createdAtMs,
                after->createdAtMs, after->msgId);
        }
        return readRows(db, kReplayable, kFreeReplays, nowMs, coolBound);
    });
}

QCoro::Task<std::vector<InboxQuarantineRow>> AppDbInbox::inboxQuarantineListCooling(int64_t nowMs)
{
    return run("inbox_quarantine_list_cooling",
        [nowMs](SqlDatabase& db) { return readRows(db, kCooling, kFreeReplays, nowMs, nowMs - kReplayCoolDownMs); });
}

QCoro::Task<std::vector<InboxQuarantineRow>> AppDbInbox::inboxQuarantineListForSender(QString senderDeviceId)
{
    const QString sender = senderDeviceId.trimmed();
    if (sender.isEmpty()) {
        co_return std::vector<InboxQuarantineRow>{};
    }
    auto job = run(
        "inbox_quarantine_list_for_sender", [sender](SqlDatabase& db) { return readRows(db, kForSender, sender); });
    co_return co_await std::move(job);
}

QCoro::Task<int64_t> AppDbInbox::inboxQuarantineCountAll()
{
    return run("inbox_quarantine_count_all", [](SqlDatabase& db) { return db.queryInt(kCountAll).value_or(0); });
}

QCoro::Task<int64_t> AppDbInbox::inboxQuarantineCountForSender(QString senderDeviceId)
{
    const QString sender = senderDeviceId.trimmed();
    if (sender.isEmpty()) {
        co_return 0;
    }
    auto job = run("inbox_quarantine_count_for_sender",
        [sender](SqlDatabase& db) { return db.queryInt(kCountForSender, sender).value_or(0); });
    co_return co_await std::move(job);
}

QCoro::Task<int64_t> AppDbInbox::inboxQuarantinePrune(int64_t nowMs)
{
    return transact("inbox_quarantine_prune", [nowMs](Txn& txn) {
        auto& db = txn.db();
        int64_t removed = db.exec(kPruneAttempts, kMaxAttempts);
        removed += db.exec(kPruneAge, nowMs - kMaxAgeMs);
        const int64_t left = db.queryInt(kCountAll).value_or(0);
        if (left > kMaxRows) {
            removed += db.exec(kPruneExcess, left - kMaxRows);
        }
        return removed;
    });
}

QCoro::Task<std::vector<InboxQuarantineSender>> AppDbInbox::inboxQuarantineSendersWithOldest()
{
    return run("inbox_quarantine_senders", [](SqlDatabase& db) {
        auto st = db.prepare(kSendersWithOldest);
        std::vector<InboxQuarantineSender> out;
        while (st.step()) {
            out.push_back(InboxQuarantineSender{st.text(0), st.int64(1), st.int64(2)});
        }
        return out;
    });
}

QCoro::Task<int64_t> AppDbInbox::inboxQuarantineDeleteBySender(QString senderDeviceId)
{
    if (senderDeviceId.trimmed().isEmpty()) {
        co_return 0;
    }
    auto job = run("inbox_quarantine_delete_by_sender",
        [senderDeviceId](SqlDatabase& db) { return db.exec(kDeleteBySender, senderDeviceId); });
    co_return co_await std::move(job);
}

QCoro::Task<InboundDecryptFailure> AppDbInbox::inboundDecryptFailureBump(QString msgId, int64_t nowMs)
{
    auto job = run(
        "inbound_decrypt_failure_bump",
        [msgId, nowMs](SqlDatabase& db) -> std::optional<InboundDecryptFailure> {
            delivery_state::ensureLocalKv(db);
            const QString key = failureKey(msgId);
            const QStringList f = db.queryText(kKvGet, key).value_or(QString()).split(QLatin1Char('|'));
            bool ok = false;
            qint64 attempts = f.value(0).toLongLong(&ok);
            attempts = (ok ? attempts : 0) + 1;
            qint64 first = f.value(1).toLongLong(&ok);
            if (!ok) {
                first = nowMs;
            }
            db.exec(kKvPut, key, QStringLiteral("%1|%2").arg(attempts).arg(first));
            return InboundDecryptFailure{attempts, first};
        },
        OnFailure::logAndSwallow);
    const auto counted = co_await std::move(job);
    co_return counted.value_or(InboundDecryptFailure{1, nowMs});
}

QCoro::Task<void> AppDbInbox::inboundDecryptFailureClear(QString msgId)
{
    return run(
        "inbound_decrypt_failure_clear",
        [msgId](SqlDatabase& db) {
            delivery_state::ensureLocalKv(db);
            db.exec(kKvDelete, failureKey(msgId));
        },
        OnFailure::logAndSwallow);
}

QCoro::Task<void> AppDbInbox::inboundDecryptFailurePrune(int64_t beforeMs)
{
    return run(
        "inbound_decrypt_failure_prune",
        [beforeMs](SqlDatabase& db) {
            delivery_state::ensureLocalKv(db);
            db.exec(kFailurePrune, beforeMs);
        },
        OnFailure::logAndSwallow);
}

void AppDbInbox::inboundJournalPut(int64_t createdAtMs, const QString& msgId, const QString& plaintextB64,
    const std::optional<QString>& senderDeviceId, Txn& txn)
{
    txn.db().exec(kJournalPut, msgId, trimmedOrNone(senderDeviceId), plaintextB64, createdAtMs);
}

QCoro::Task<void> AppDbInbox::inboundJournalPut(
    int64_t createdAtMs, QString msgId, QString plaintextB64, std::optional<QString> senderDeviceId)
{
    return run("inbound_journal_put", [=](SqlDatabase& db) {
        db.exec(kJournalPut, msgId, trimmedOrNone(senderDeviceId), plaintextB64, createdAtMs);
    });
}

QCoro::Task<std::optional<InboundJournalRow>> AppDbInbox::inboundJournalGet(QString msgId)
{
    return run("inbound_journal_get", [msgId](SqlDatabase& db) -> std::optional<InboundJournalRow> {
        auto st = db.prepare(kJournalGet);
        st.bindAll(msgId);
        if (!st.step()) {
            return std::nullopt;
        }
        return InboundJournalRow{st.text(0), st.optText(1), st.text(2), st.int64(3)};
    });
}

QCoro::Task<void> AppDbInbox::inboundJournalDelete(QString msgId)
{
    return run("inbound_journal_delete", [msgId](SqlDatabase& db) { db.exec(kJournalDelete, msgId); });
}

void AppDbInbox::inboundJournalDelete(const QString& msgId, Txn& txn)
{
    txn.db().exec(kJournalDelete, msgId);
}

QCoro::Task<int64_t> AppDbInbox::inboundJournalPrune(int64_t atOrBeforeMs)
{
    return run(
        "inbound_journal_prune", [atOrBeforeMs](SqlDatabase& db) { return db.exec(kJournalPrune, atOrBeforeMs); });
}

QCoro::Task<InboundLeftovers> AppDbInbox::inboundLeftovers(QString msgId)
{
    return read("inbound_leftovers", [msgId](SqlDatabase& db) {
        InboundLeftovers out;
        out.quarantined = hasRowCached(db, kQuarantined, msgId);
        // The counters' table is made on first use.
        out.failureCounted = hasRowCached(db, kLocalKvExists) && hasRowCached(db, kFailureCounted, failureKey(msgId));
        return out;
    });
}

QCoro::Task<std::optional<QString>> AppDbInbox::inboundDeviceProfile(QString deviceId)
{
    return read("inbound_device_profile",
        [deviceId](SqlDatabase& db) { return textCached(db, kSenderDeviceProfile, deviceId); });
}

QCoro::Task<std::optional<QString>> AppDbInbox::inboundDeviceCaps(QString deviceId)
{
    const QString id = deviceId.trimmed();
    return read("inbound_device_caps", [id](SqlDatabase& db) { return textCached(db, kSenderCaps, id); });
}

QCoro::Task<InboundSenderStanding> AppDbInbox::inboundSenderStanding(QString profileId, QString payloadEventId)
{
    const QString profile = profileId.trimmed();
    const QString payload = payloadEventId.trimmed();
    return read("inbound_sender_standing", [profile, payload](SqlDatabase& db) {
        InboundSenderStanding out;
        if (!profile.isEmpty()) {
            out.blocked = hasRowCached(db, kSenderBlocked, profile);
            out.contact = !out.blocked && hasRowCached(db, kSenderIsContact, profile);
            if (!out.blocked && !out.contact) {
                out.requestStatus = textCached(db, kSenderRequestStatus, profile);
            }
        }
        if (!payload.isEmpty()) {
            out.convoOfPayload = textCached(db, kPayloadConvo, payload);
        }
        return out;
    });
}

} // namespace quorvell
