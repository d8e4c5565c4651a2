// Outbox healing: stuck and stalled rows, held scheduled sends, the offline
// envelope export, the background sender's due rows and pruning.
#include "storage/app_db_outbox.h"

#include "storage/app_db_delivery_state_p.h"
#include "storage/app_db_outbox_p.h"

#include <QSet>

namespace quorvell {

namespace {

constexpr const char* kListStuck
    = "SELECT msg_id, to_device_id, convo_id, created_at_ms, state FROM outbox "
      "WHERE state IN ('pending','sending') AND created_at_ms < ? ORDER BY created_at_ms ASC LIMIT 200;";
constexpr const char* kRekick
    = "UPDATE outbox SET next_retry_at_ms = ?, locked_by_worker = NULL, locked_at_ms = NULL "
      "WHERE state = 'pending' AND created_at_ms <= ? AND (next_retry_at_ms > ? OR locked_at_ms IS NOT NULL) "
      "AND NOT EXISTS (SELECT 1 FROM events e WHERE e.event_id = outbox.event_id_ref AND e.local_state = 'scheduled');";
constexpr const char* kStalled
    = "SELECT msg_id, event_id_ref, correlation_id, convo_id, to_device_id, attempt_count, transport_hint, "
      "last_attempt_at_ms, created_at_ms FROM outbox WHERE state IN ('sending','retry') "
      "AND COALESCE(last_attempt_at_ms, created_at_ms) <= ? AND next_retry_at_ms <= ? "
      "ORDER BY COALESCE(last_attempt_at_ms, created_at_ms) ASC LIMIT 32;";
// Repeats the state condition: a row marked "sent" or "failed" since the
// select stays as it is.
constexpr const char* kStalledToRetry
    = "UPDATE outbox SET state = 'retry', next_retry_at_ms = ?, locked_by_worker = NULL, locked_at_ms = NULL, "
      "last_error_code = ?, last_error_message_redacted = ? WHERE msg_id = ? AND state IN ('sending','retry');";
constexpr const char* kStallCode = "send_stall_timeout";
constexpr const char* kStallMessage = "send attempt stalled; scheduled retry";
constexpr const char* kHeldForEvent
    = "SELECT " QUORVELL_OUTBOX_COLUMNS " FROM outbox WHERE event_id_ref = ? AND deliver_at_ms > ?;";
constexpr const char* kEnvelopes
    = "SELECT ciphertext_b64, msg_id, to_device_id FROM outbox WHERE convo_id = ? AND created_at_ms >= ? "
      "AND state != 'failed' AND (expires_at_ms IS NULL OR expires_at_ms = 0 OR expires_at_ms > ?) "
      "ORDER BY created_at_ms ASC LIMIT 500;";
constexpr const char* kDueForBackground
    = "SELECT " QUORVELL_OUTBOX_COLUMNS " FROM outbox WHERE msg_id IN (SELECT msg_id FROM outbox "
      "WHERE state IN ('pending','retry','sending') AND next_retry_at_ms <= ? "
      "ORDER BY priority DESC, created_at_ms ASC LIMIT 50) ORDER BY priority DESC, created_at_ms ASC;";
constexpr const char* kPruneSent = "DELETE FROM outbox WHERE msg_id IN (SELECT msg_id FROM outbox "
                                   "WHERE state = 'sent' AND created_at_ms < ? LIMIT 5000);";
constexpr const char* kPruneAttemptLog = "DELETE FROM message_attempt_log WHERE id IN (SELECT id FROM "
                                         "message_attempt_log WHERE started_at_ms < ? LIMIT 5000);";

struct StalledRow {
    QString msgId;
    std::optional<QString> eventIdRef;
    std::optional<QString> correlationId;
    std::optional<QString> convoId;
    std::optional<QString> toDeviceId;
    int64_t attemptCount = 0;
    std::optional<QString> transportHint;
    std::optional<int64_t> lastAttemptAtMs;
    std::optional<int64_t> createdAtMs;
};

} // namespace

QCoro::Task<std::vector<OutboxStuckRow>> AppDbOutbox::outboxListStuck(int64_t cutoffMs)
{
    return run("outbox_list_stuck", [cutoffMs](SqlDatabase& db) {
        auto st = db.prepare(kListStuck);
        st.bindAll(cutoffMs);
        std::vector<OutboxStuckRow> out;
        while (st.step()) {
            out.push_back(OutboxStuckRow{st.text(0), st.text(1), st.optText(2), st.int64(3), st.text(4)});
        }
        return out;
    });
}

QCoro::Task<int64_t> AppDbOutbox::outboxRekickStuckPending(int64_t nowMs, int64_t cutoffMs)
{
    return run("outbox_rekick_stuck_pending",
        [nowMs, cutoffMs](SqlDatabase& db) { return db.exec(kRekick, nowMs, cutoffMs, nowMs); });
}

QCoro::Task<int64_t> AppDbOutbox::outboxRescheduleStalledSends(int64_t nowMs, int64_t retryAtMs, int64_t stallCutoffMs)
{
    RuntimeContext* ctx = &runtime();
    return transact("outbox_reschedule_stalled_sends", [=](Txn& txn) {
        auto& db = txn.db();
        std::vector<StalledRow> rows;
        {
            auto st = db.prepare(kStalled);
            st.bindAll(stallCutoffMs, nowMs);
            while (st.step()) {
                rows.push_back(
                    StalledRow{st.optText(0).value_or(QString()), st.optText(1), st.optText(2), st.optText(3),
                        st.optText(4), st.optInt64(5).value_or(0), st.optText(6), st.optInt64(7), st.optInt64(8)});
            }
        }
        QSet<QString> eventsMoved;
        int64_t total = 0;
        for (const auto& row : rows) {
            if (row.msgId.isEmpty()) {
                continue;
            }
            const int64_t changed = db.exec(
                kStalledToRetry, retryAtMs, QLatin1String(kStallCode), QLatin1String(kStallMessage), row.msgId);
            if (changed == 0) {
                continue;
            }
            const int64_t started = row.lastAttemptAtMs.value_or(row.createdAtMs.value_or(nowMs));
            MessageAttempt attempt;
            attempt.attemptIndex = row.attemptCount;
            attempt.correlationId = row.correlationId;
            attempt.localEventId = row.eventIdRef;
            attempt.msgId = row.msgId;
            attempt.toDeviceId = row.toDeviceId;
            attempt.startedAtMs = started;
            attempt.finishedAtMs = nowMs;
            attempt.latencyMs = nowMs - started;
            attempt.transport = row.transportHint.value_or(QStringLiteral("recovery"));
            attempt.result = QStringLiteral("stalled_recovered");
            attempt.errorCode = QLatin1String(kStallCode);
            attempt.errorMessageRedacted = QLatin1String(kStallMessage);
            delivery_state::messageAttemptLogAppend(db, txn.nowMs(), attempt);
            if (row.eventIdRef && !row.eventIdRef->isEmpty()) {
                if (!eventsMoved.contains(*row.eventIdRef)) {
                    eventsMoved.insert(*row.eventIdRef);
                    delivery_state::updateEventLocalState(
                        db, ctx, txn.nowMs(), *row.eventIdRef, QStringLiteral("retry"), QLatin1String(kStallCode));
                } else {
                    delivery_state::_upsertMessageDiagSnapshot(
                        db, txn.nowMs(), *row.eventIdRef, row.convoId, row.correlationId);
                }
            }
            total += changed;
        }
        return total;
    });
}

QCoro::Task<std::vector<OutboxRow>> AppDbOutbox::outboxHeldRowsForEventRef(QString eventId, int64_t nowMs)
{
    if (eventId.trimmed().isEmpty()) {
        co_return std::vector<OutboxRow>{};
    }
    auto job = run("outbox_held_rows_for_event",
        [eventId, nowMs](SqlDatabase& db) { return outbox_rows::readAll(db, kHeldForEvent, eventId, nowMs); });
    co_return co_await std::move(job);
}

QCoro::Task<std::vector<OutboxEnvelope>> AppDbOutbox::outboxEnvelopesForConvo(QString convoId, int64_t sinceMs)
{
    auto clock = this->clock();
    return run("outbox_envelopes_for_convo", [convoId, sinceMs, clock](SqlDatabase& db) {
        auto st = db.prepare(kEnvelopes);
        st.bindAll(convoId, sinceMs, clock->nowMs());
        std::vector<OutboxEnvelope> out;
        while (st.step()) {
            OutboxEnvelope e{st.optText(0).value_or(QString()), st.optText(1).value_or(QString()),
                st.optText(2).value_or(QString())};
            if (!e.msgId.isEmpty() && !e.ciphertextB64.isEmpty()) {
                out.push_back(std::move(e));
            }
        }
        return out;
    });
}

QCoro::Task<std::vector<OutboxRow>> AppDbOutbox::rawQueryOutboxDueForBackground(int64_t nowMs)
{
    return run("outbox_due_for_background",
        [nowMs](SqlDatabase& db) { return outbox_rows::readAll(db, kDueForBackground, nowMs); });
}

QCoro::Task<int64_t> AppDbOutbox::outboxPruneSentOlderThan(int64_t cutoffMs)
{
    return run("outbox_prune_sent", [cutoffMs](SqlDatabase& db) { return db.exec(kPruneSent, cutoffMs); });
}

QCoro::Task<int64_t> AppDbOutbox::messageAttemptLogPruneOlderThan(int64_t cutoffMs)
{
    return run("attempt_log_prune", [cutoffMs](SqlDatabase& db) { return db.exec(kPruneAttemptLog, cutoffMs); });
}

} // namespace quorvell
