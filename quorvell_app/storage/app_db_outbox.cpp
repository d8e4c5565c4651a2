// Outbox rows: upsert, leases, the marks of an attempt, queries, deletions.
#include "storage/app_db_outbox.h"

#include "storage/app_db_delivery_state_p.h"
#include "storage/app_db_outbox_p.h"
#include "storage/message_local_state.h"

namespace quorvell {

namespace {

constexpr const char* kUpsert
    = "INSERT OR REPLACE INTO outbox(msg_id, to_device_id, ciphertext_b64, ttl_seconds, state, attempt_count, "
      "next_retry_at_ms, created_at_ms, deliver_at_ms, correlation_id, payload_event_id, convo_id, "
      "transport_meta_json, expires_at_ms, priority, transport_hint, retry_bucket, event_id_ref) "
      "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";
// The due rows are chosen from outbox_due_idx alone (it holds every column
// the choice reads), then only the chosen rows are read whole.
constexpr const char* kLeaseSelect
    = "SELECT " QUORVELL_OUTBOX_COLUMNS " FROM outbox WHERE msg_id IN (SELECT msg_id FROM outbox "
      "WHERE state IN ('pending','retry','sending') AND next_retry_at_ms <= ? "
      "AND (locked_at_ms IS NULL OR locked_by_worker = ?) ORDER BY priority DESC, created_at_ms ASC LIMIT 50) "
      "ORDER BY priority DESC, created_at_ms ASC;";
constexpr const char* kLeaseClaim = "UPDATE outbox SET locked_by_worker = ?, locked_at_ms = ? WHERE msg_id = ? "
                                    "AND (locked_at_ms IS NULL OR locked_by_worker = ?);";
// Uses outbox_locked_idx (a partial index of the locked rows).
constexpr const char* kUnlockStale = "UPDATE outbox SET locked_by_worker = NULL, locked_at_ms = NULL "
                                     "WHERE locked_at_ms IS NOT NULL AND locked_at_ms <= ?;";
constexpr const char* kReleaseMine
    = "UPDATE outbox SET locked_by_worker = NULL, locked_at_ms = NULL WHERE msg_id = ? AND locked_by_worker = ?;";
constexpr const char* kReleaseAny = "UPDATE outbox SET locked_by_worker = NULL, locked_at_ms = NULL WHERE msg_id = ?;";
constexpr const char* kRowForSending
    = "SELECT attempt_count, event_id_ref, correlation_id, convo_id FROM outbox WHERE msg_id = ? LIMIT 1;";
constexpr const char* kMarkSending = "UPDATE outbox SET state = ?, attempt_count = attempt_count + 1, "
                                     "next_retry_at_ms = ?, last_attempt_at_ms = ? WHERE msg_id = ?;";
constexpr const char* kEventRef = "SELECT event_id_ref FROM outbox WHERE msg_id = ? LIMIT 1;";
constexpr const char* kMarkSent = "UPDATE outbox SET state = 'sent', server_acked_at_ms = ? WHERE msg_id = ?;";
constexpr const char* kRowForFailed
    = "SELECT event_id_ref, correlation_id, convo_id FROM outbox WHERE msg_id = ? LIMIT 1;";
constexpr const char* kMarkFailed = "UPDATE outbox SET state = 'failed', last_error_code = ?, "
                                    "last_error_message_redacted = ? WHERE msg_id = ?;";
constexpr const char* kCountForEvent = "SELECT COUNT(*) AS n FROM outbox WHERE event_id_ref = ?;";
constexpr const char* kListForEvent = "SELECT " QUORVELL_OUTBOX_COLUMNS " FROM outbox WHERE event_id_ref = ? "
                                      "ORDER BY created_at_ms ASC, msg_id ASC;";
constexpr const char* kDevicesForEvent = "SELECT to_device_id FROM outbox WHERE event_id_ref = ?;";
constexpr const char* kNackTarget
    = "SELECT to_device_id, convo_id, event_id_ref, payload_event_id FROM outbox WHERE msg_id = ? LIMIT 1;";
constexpr const char* kUnsent = "SELECT msg_id FROM outbox WHERE state IN ('pending','retry','sending');";
constexpr const char* kHeldScheduled
    = "SELECT msg_id, to_device_id, event_id_ref, deliver_at_ms, convo_id, transport_meta_json, created_at_ms, "
      "correlation_id, payload_event_id FROM outbox WHERE deliver_at_ms > ? AND state = ? "
      "ORDER BY deliver_at_ms ASC LIMIT 100;";
constexpr const char* kDeleteByMsgId = "DELETE FROM outbox WHERE msg_id = ?;";
constexpr const char* kDeleteForEvent = "DELETE FROM outbox WHERE event_id_ref = ?;";
constexpr const char* kDeletePendingForDevice = "DELETE FROM outbox WHERE to_device_id = ? AND state = 'pending';";
constexpr const char* kUndeliveredSent
    = "SELECT event_id, payload_event_id, created_at_ms FROM events WHERE convo_id = ? AND local_state = 'sent' "
      "AND COALESCE(scheduled_at_ms, created_at_ms) < ? AND type IN ('msg','att','sticker') "
      "ORDER BY created_at_ms ASC, rowid ASC LIMIT ?;";
constexpr const char* kEventFailIfSent
    = "UPDATE events SET local_state = 'failed' WHERE event_id = ? AND local_state = 'sent';";

// Unlocks leases taken at or before the bound.
int64_t unlockStale(SqlDatabase& db, int64_t bound)
{
    return db.exec(kUnlockStale, bound);
}

} // namespace

QCoro::Task<void> AppDbOutbox::outboxUpsert(OutboxUpsert r)
{
    return run("outbox_upsert", [r](SqlDatabase& db) {
        db.exec(kUpsert, r.msgId, r.toDeviceId, r.ciphertextB64, r.ttlSeconds, r.state, r.attemptCount, r.nextRetryAtMs,
            r.createdAtMs, r.deliverAtMs, r.correlationId, r.payloadEventId, r.convoId, r.transportMetaJson,
            r.expiresAtMs, r.priority.value_or(0), r.transportHint, r.retryBucket.value_or(QString()), r.eventIdRef);
    });
}

QCoro::Task<void> AppDbOutbox::outboxUpsertMany(std::vector<OutboxUpsert> rows)
{
    return transact("outbox_upsert_many", [rows = std::move(rows)](Txn& txn) {
        auto st = txn.db().prepare(kUpsert);
        for (const OutboxUpsert& r : rows) {
            st.reset();
            st.bindAll(r.msgId, r.toDeviceId, r.ciphertextB64, r.ttlSeconds, r.state, r.attemptCount, r.nextRetryAtMs,
                r.createdAtMs, r.deliverAtMs, r.correlationId, r.payloadEventId, r.convoId, r.transportMetaJson,
                r.expiresAtMs, r.priority.value_or(0), r.transportHint, r.retryBucket.value_or(QString()),
                r.eventIdRef);
            st.run();
        }
    });
}

QCoro::Task<std::vector<OutboxRow>> AppDbOutbox::outboxLeaseDue(int64_t nowMs, int64_t staleBeforeMs, QString workerId)
{
    return transact("outbox_lease_due", [=](Txn& txn) {
        auto& db = txn.db();
        if (staleBeforeMs > 0) {
            unlockStale(db, staleBeforeMs);
        }
        std::vector<OutboxRow> selected = outbox_rows::readAll(db, kLeaseSelect, nowMs, workerId);
        std::vector<OutboxRow> claimed;
        claimed.reserve(selected.size());
        auto claim = db.prepare(kLeaseClaim);
        for (auto& row : selected) {
            if (row.msgId.isEmpty()) {
                continue;
            }
            claim.reset();
            claim.bindAll(workerId, nowMs, row.msgId, workerId);
            claim.run();
            if (db.changes() == 0) {
                continue; // another worker took it in between
            }
            row.lockedByWorker = workerId;
            row.lockedAtMs = nowMs;
            claimed.push_back(std::move(row));
        }
        return claimed;
    });
}

QCoro::Task<int64_t> AppDbOutbox::outboxRecoverStaleLeases(int64_t staleBeforeMs)
{
    return run(
        "outbox_recover_stale_leases", [staleBeforeMs](SqlDatabase& db) { return unlockStale(db, staleBeforeMs); });
}

QCoro::Task<void> AppDbOutbox::outboxReleaseLease(QString msgId, QString workerId)
{
    return run("outbox_release_lease", [msgId, workerId](SqlDatabase& db) {
        if (workerId.trimmed().isEmpty()) {
            db.exec(kReleaseAny, msgId);
        } else {
            db.exec(kReleaseMine, msgId, workerId);
        }
    });
}

QCoro::Task<void> AppDbOutbox::outboxMarkSending(QString msgId, int64_t retryDelayMs, std::optional<QString> reasonCode)
{
    RuntimeContext* ctx = &runtime();
    return transact("outbox_mark_sending", [=](Txn& txn) {
        auto& db = txn.db();
        const int64_t now = txn.nowMs();
        int64_t attempts = 0;
        std::optional<QString> eventRef;
        std::optional<QString> correlationId;
        std::optional<QString> convoId;
        {
            auto st = db.prepare(kRowForSending);
            st.bindAll(msgId);
            if (!st.step()) {
                return;
            }
            attempts = st.int64(0);
            eventRef = st.optText(1);
            correlationId = st.optText(2);
            convoId = st.optText(3);
        }
        const QString state = attempts > 0 ? QStringLiteral("retry") : QStringLiteral("sending");
        db.exec(kMarkSending, state, now + retryDelayMs, now, msgId);
        if (!eventRef || eventRef->isEmpty()) {
            return;
        }
        const auto eventState = delivery_state::eventLocalState(db, *eventRef);
        const bool settled = eventState
            && (MessageLocalState::isTerminal(*eventState)
                || MessageLocalState::normalize(*eventState) == QLatin1String("delivered"));
        if (!settled) {
            delivery_state::updateEventLocalState(db, ctx, now, *eventRef, state, reasonCode);
        } else {
            delivery_state::_upsertMessageDiagSnapshot(db, now, *eventRef, convoId, correlationId);
        }
    });
}

QCoro::Task<void> AppDbOutbox::outboxMarkSent(QString msgId)
{
    RuntimeContext* ctx = &runtime();
    return transact("outbox_mark_sent", [=](Txn& txn) {
        auto& db = txn.db();
        const int64_t now = txn.nowMs();
        const std::optional<QString> eventRef = db.queryText(kEventRef, msgId);
        db.exec(kMarkSent, now, msgId);
        if (!eventRef || eventRef->isEmpty()) {
            return;
        }
        const auto eventState = delivery_state::eventLocalState(db, *eventRef);
        const QString sent = QStringLiteral("sent");
        if (eventState && *eventState != sent && MessageLocalState::canPromote(*eventState, sent)) {
            delivery_state::updateEventLocalState(db, ctx, now, *eventRef, sent, std::nullopt);
        }
        delivery_state::_upsertMessageDiagSnapshot(db, now, *eventRef);
    });
}

QCoro::Task<void> AppDbOutbox::outboxMarkFailed(
    QString msgId, QString errorCode, QString reasonCode, std::optional<QString> errorMessageRedacted)
{
    RuntimeContext* ctx = &runtime();
    return transact("outbox_mark_failed", [=](Txn& txn) {
        auto& db = txn.db();
        const int64_t now = txn.nowMs();
        std::optional<QString> eventRef;
        std::optional<QString> correlationId;
        std::optional<QString> convoId;
        {
            auto st = db.prepare(kRowForFailed);
            st.bindAll(msgId);
            if (st.step()) {
                eventRef = st.optText(0);
                correlationId = st.optText(1);
                convoId = st.optText(2);
            }
        }
        db.exec(kMarkFailed, errorCode, errorMessageRedacted, msgId);
        if (!eventRef || eventRef->isEmpty()) {
            return;
        }
        const auto eventState = delivery_state::eventLocalState(db, *eventRef);
        if (!eventState || MessageLocalState::isOutgoingInFlight(*eventState)) {
            delivery_state::updateEventLocalState(db, ctx, now, *eventRef, QStringLiteral("failed"), reasonCode);
        } else {
            delivery_state::_upsertMessageDiagSnapshot(db, now, *eventRef, convoId, correlationId);
        }
    });
}

QCoro::Task<int64_t> AppDbOutbox::outboxCountForEventRef(QString eventId)
{
    if (eventId.trimmed().isEmpty()) {
        co_return 0;
    }
    auto job = run("outbox_count_for_event",
        [eventId](SqlDatabase& db) { return db.queryInt(kCountForEvent, eventId).value_or(0); });
    co_return co_await std::move(job);
}

QCoro::Task<std::vector<OutboxRow>> AppDbOutbox::outboxListForEventRef(QString eventId)
{
    if (eventId.trimmed().isEmpty()) {
        co_return std::vector<OutboxRow>{};
    }
    auto job = run("outbox_list_for_event",
        [eventId](SqlDatabase& db) { return outbox_rows::readAll(db, kListForEvent, eventId); });
    co_return co_await std::move(job);
}

QCoro::Task<QStringList> AppDbOutbox::outboxDeviceIdsForEvent(QString eventId)
{
    const QString id = eventId.trimmed();
    if (id.isEmpty()) {
        co_return QStringList{};
    }
    auto job = run("outbox_device_ids_for_event", [id](SqlDatabase& db) {
        auto st = db.prepare(kDevicesForEvent);
        st.bindAll(id);
        QStringList out;
        while (st.step()) {
            const QString device = st.optText(0).value_or(QString());
            if (!device.isEmpty() && !out.contains(device)) {
                out << device;
            }
        }
        return out;
    });
    co_return co_await std::move(job);
}

QCoro::Task<std::optional<OutboxNackTarget>> AppDbOutbox::outboxNackTarget(QString msgId)
{
    const QString id = msgId.trimmed();
    if (id.isEmpty()) {
        co_return std::nullopt;
    }
    auto job = run("outbox_nack_target", [id](SqlDatabase& db) -> std::optional<OutboxNackTarget> {
        auto st = db.prepare(kNackTarget);
        st.bindAll(id);
        if (!st.step()) {
            return std::nullopt;
        }
        auto field = [&](int col) { return st.optText(col).value_or(QString()).trimmed(); };
        return OutboxNackTarget{field(0), field(1), field(2), field(3)};
    });
    co_return co_await std::move(job);
}

QCoro::Task<QStringList> AppDbOutbox::outboxUnsentMsgIds()
{
    return run("outbox_unsent_msg_ids", [](SqlDatabase& db) {
        auto st = db.prepare(kUnsent);
        QStringList out;
        while (st.step()) {
            const QString id = st.optText(0).value_or(QString());
            if (!id.isEmpty()) {
                out << id;
            }
        }
        return out;
    });
}

QCoro::Task<std::vector<OutboxRow>> AppDbOutbox::outboxHeldScheduledRows(int64_t nowMs)
{
    return run("outbox_held_scheduled_rows", [nowMs](SqlDatabase& db) {
        auto st = db.prepare(kHeldScheduled);
        st.bindAll(nowMs, QStringLiteral("sent"));
        std::vector<OutboxRow> out;
        while (st.step()) {
            OutboxRow r;
            r.msgId = st.text(0);
            r.toDeviceId = st.text(1);
            r.eventIdRef = st.optText(2);
            r.deliverAtMs = st.int64(3);
            r.convoId = st.optText(4);
            r.transportMetaJson = st.optText(5);
            r.createdAtMs = st.int64(6);
            r.correlationId = st.optText(7);
            r.payloadEventId = st.optText(8);
            r.state = QStringLiteral("sent");
            out.push_back(std::move(r));
        }
        return out;
    });
}

QCoro::Task<void> AppDbOutbox::outboxDeleteByMsgId(QString msgId)
{
    if (msgId.isEmpty()) {
        co_return;
    }
    auto job = run("outbox_delete_by_msg_id", [msgId](SqlDatabase& db) { db.exec(kDeleteByMsgId, msgId); });
    co_await std::move(job);
}

QCoro::Task<void> AppDbOutbox::outboxDeleteForEventRef(QString eventId)
{
    if (eventId.trimmed().isEmpty()) {
        co_return; // would take every receipt row, whose reference is empty
    }
    auto job = run("outbox_delete_for_event", [eventId](SqlDatabase& db) { db.exec(kDeleteForEvent, eventId); });
    co_await std::move(job);
}

QCoro::Task<int64_t> AppDbOutbox::outboxDeletePendingForDevice(QString deviceId)
{
    if (deviceId.isEmpty()) {
        co_return 0;
    }
    auto job = run("outbox_delete_pending_for_device",
        [deviceId](SqlDatabase& db) { return db.exec(kDeletePendingForDevice, deviceId); });
    co_return co_await std::move(job);
}

QCoro::Task<std::vector<UndeliveredEvent>> AppDbOutbox::undeliveredDirectSentEvents(
    QString convoId, int64_t limit, int64_t beforeMs)
{
    return run("undelivered_direct_sent_events", [=](SqlDatabase& db) {
        auto st = db.prepare(kUndeliveredSent);
        st.bindAll(convoId, beforeMs, limit);
        std::vector<UndeliveredEvent> out;
        while (st.step()) {
            out.push_back(UndeliveredEvent{st.text(0), st.optText(1), st.int64(2)});
        }
        return out;
    });
}

QCoro::Task<bool> AppDbOutbox::eventMarkFailedIfStillSent(QString eventId)
{
    const QString id = eventId.trimmed();
    if (id.isEmpty()) {
        co_return false;
    }
    RuntimeContext* ctx = &runtime();
    auto job = transact(
        "event_mark_failed_if_still_sent",
        [id, ctx](Txn& txn) {
            auto& db = txn.db();
            if (db.exec(kEventFailIfSent, id) == 0) {
                return false;
            }
            const auto convoId = delivery_state::_lookupConvoIdForEvent(db, id);
            try {
                delivery_state::_recordMessageStateTransition(db, txn.nowMs(), convoId, id, QStringLiteral("failed"),
                    QStringLiteral("sent"), QStringLiteral("retry_exhausted"));
            } catch (const SqlError&) {
                // The state moved; its log row is only diagnostics.
            }
            AppDb::noteLocalStateChanged(*ctx, convoId.value_or(QString()));
            return true;
        },
        OnFailure::logAndSwallow);
    co_return co_await std::move(job);
}

} // namespace quorvell
