// Message delivery state: the promotion rule applied, the state log, the
// diagnostic snapshot and the attempt log.
#include "storage/app_db_delivery_state.h"

#include "storage/app_db_delivery_state_p.h"
#include "storage/message_local_state.h"
#include "storage/schema_sql_p.h"

#include <algorithm>
#include <vector>

namespace quorvell {

namespace {

constexpr const char* kEventForUpdate
    = "SELECT event_id, convo_id, local_state FROM events WHERE event_id = ? LIMIT 1;";
constexpr const char* kEventState = "SELECT local_state FROM events WHERE event_id = ? LIMIT 1;";
constexpr const char* kEventSetState = "UPDATE events SET local_state = ? WHERE event_id = ?;";
constexpr const char* kEventConvo = "SELECT convo_id FROM events WHERE event_id = ? LIMIT 1;";
constexpr const char* kEventConvoAndState = "SELECT convo_id, local_state FROM events WHERE event_id = ? LIMIT 1;";
constexpr const char* kCorrelationForEvent
    = "SELECT correlation_id FROM outbox WHERE event_id_ref = ? AND correlation_id IS NOT NULL AND correlation_id != ? "
      "ORDER BY created_at_ms DESC LIMIT 1;";
constexpr const char* kStateLogInsert
    = "INSERT INTO message_state_log(correlation_id, local_event_id, previous_state, new_state, reason_code, "
      "created_at_ms) VALUES(?, ?, ?, ?, ?, ?);";
constexpr const char* kOutboxRowsForSnapshot
    = "SELECT state, last_error_code, last_error_message_redacted, correlation_id, convo_id FROM outbox "
      "WHERE event_id_ref = ? ORDER BY created_at_ms DESC, msg_id DESC;";
constexpr const char* kSnapshotPut
    = "INSERT OR REPLACE INTO message_diag_snapshot(local_event_id, correlation_id, convo_id, message_state, "
      "outbox_state_summary, last_error_code, last_error_message_redacted, updated_at_ms) "
      "VALUES(?, ?, ?, ?, ?, ?, ?, ?);";
constexpr const char* kAttemptInsert
    = "INSERT INTO message_attempt_log(correlation_id, local_event_id, msg_id, to_device_id, started_at_ms, "
      "finished_at_ms, attempt_index, transport, result, error_code, error_message_redacted, latency_ms) "
      "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";
constexpr const char* kCounterValue = "SELECT v FROM local_kv WHERE k = ?;";

int64_t countOrZero(SqlDatabase& db, const char* sql)
{
    try {
        return db.queryInt(sql).value_or(0);
    } catch (const SqlError&) {
        return 0;
    }
}

int64_t counterValue(SqlDatabase& db, const char* key)
{
    bool ok = false;
    const qint64 n = db.queryText(kCounterValue, QLatin1String(key)).value_or(QString()).trimmed().toLongLong(&ok);
    return ok ? n : 0;
}

} // namespace

namespace delivery_state {

void ensureLocalKv(SqlDatabase& db)
{
    if (db.flag("local_kv")) {
        return;
    }
    db.execScript(schema_sql::kLocalKv);
    if (!db.inTransaction()) {
        db.setFlag("local_kv");
    }
}

std::optional<QString> eventLocalState(SqlDatabase& db, const QString& eventId)
{
    auto st = db.prepare(kEventState);
    st.bindAll(eventId);
    if (!st.step()) {
        return std::nullopt;
    }
    return st.optText(0).value_or(QString());
}

std::optional<QString> _lookupConvoIdForEvent(SqlDatabase& db, const QString& eventId)
{
    return db.queryText(kEventConvo, eventId);
}

std::optional<QString> _lookupCorrelationIdForEvent(SqlDatabase& db, const QString& eventId)
{
    return db.queryText(kCorrelationForEvent, eventId, QString());
}

bool updateEventLocalState(SqlDatabase& db, RuntimeContext* ctx, int64_t nowMs, const QString& eventId,
    const QString& localState, const std::optional<QString>& reasonCode)
{
    std::optional<QString> convoId;
    std::optional<QString> stored;
    {
        auto st = db.prepare(kEventForUpdate);
        st.bindAll(eventId);
        if (!st.step()) {
            return false;
        }
        convoId = st.optText(1);
        stored = st.optText(2);
    }
    if (!MessageLocalState::canPromote(stored.value_or(QString()), localState)) {
        return false;
    }
    db.exec(kEventSetState, localState, eventId);
    _recordMessageStateTransition(db, nowMs, convoId, eventId, localState, stored, reasonCode);
    if (ctx) {
        AppDb::noteLocalStateChanged(*ctx, convoId.value_or(QString()));
    }
    return true;
}

void _recordMessageStateTransition(SqlDatabase& db, int64_t nowMs, std::optional<QString> convoId,
    const QString& eventId, const QString& newState, const std::optional<QString>& previousState,
    const std::optional<QString>& reasonCode)
{
    const QString next = MessageLocalState::normalize(newState);
    std::optional<QString> previous;
    if (previousState) {
        previous = MessageLocalState::normalize(*previousState);
    }
    std::optional<QString> correlationId;
    if (previous != next) {
        correlationId = _lookupCorrelationIdForEvent(db, eventId);
        if (!convoId) {
            convoId = _lookupConvoIdForEvent(db, eventId);
        }
        db.exec(kStateLogInsert, correlationId, eventId, previous, next, reasonCode, nowMs);
    }
    _upsertMessageDiagSnapshot(db, nowMs, eventId, convoId, correlationId, next);
}

void _upsertMessageDiagSnapshot(SqlDatabase& db, int64_t nowMs, const QString& eventId, std::optional<QString> convoId,
    std::optional<QString> correlationId, std::optional<QString> messageState)
{
    bool eventExists = false;
    std::optional<QString> eventConvo;
    std::optional<QString> eventState;
    {
        auto st = db.prepare(kEventConvoAndState);
        st.bindAll(eventId);
        if (st.step()) {
            eventExists = true;
            eventConvo = st.optText(0);
            eventState = st.optText(1);
        }
    }
    const bool takeFromRows = !correlationId || !convoId;
    std::vector<std::pair<QString, int>> counts; // in the order first met
    std::optional<QString> errorCode;
    std::optional<QString> errorMessage;
    {
        auto st = db.prepare(kOutboxRowsForSnapshot);
        st.bindAll(eventId);
        while (st.step()) {
            const QString state = MessageLocalState::normalize(st.optText(0).value_or(QString()));
            if (!state.isEmpty()) {
                auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == state; });
                if (it == counts.end()) {
                    counts.emplace_back(state, 1);
                } else {
                    ++it->second;
                }
            }
            if (!errorCode) {
                errorCode = st.optText(1);
            }
            if (!errorMessage) {
                errorMessage = st.optText(2);
            }
            if (takeFromRows) {
                if (!correlationId) {
                    correlationId = st.optText(3);
                }
                if (!convoId) {
                    convoId = st.optText(4);
                }
            }
        }
    }
    if (eventExists) {
        if (!convoId) {
            convoId = eventConvo;
        }
        if (!messageState) {
            messageState = eventState;
        }
    }
    QStringList pairs;
    for (const auto& [state, n] : counts) {
        pairs << state + QLatin1Char(':') + QString::number(n);
    }
    std::optional<QString> normalizedState;
    if (messageState) {
        normalizedState = MessageLocalState::normalize(*messageState);
    }
    db.exec(kSnapshotPut, eventId, correlationId, convoId, normalizedState, pairs.join(QLatin1Char(',')), errorCode,
        errorMessage, nowMs);
}

void messageAttemptLogAppend(SqlDatabase& db, int64_t nowMs, const MessageAttempt& a)
{
    db.exec(kAttemptInsert, a.correlationId, a.localEventId, a.msgId, a.toDeviceId, a.startedAtMs, a.finishedAtMs,
        a.attemptIndex, a.transport, a.result, a.errorCode, a.errorMessageRedacted, a.latencyMs);
    if (a.localEventId && !a.localEventId->isEmpty()) {
        _upsertMessageDiagSnapshot(db, nowMs, *a.localEventId, std::nullopt, a.correlationId);
    }
}

} // namespace delivery_state

QCoro::Task<void> AppDbDeliveryState::updateEventLocalState(
    QString eventId, QString localState, std::optional<QString> reasonCode)
{
    RuntimeContext* ctx = &runtime();
    return transact("update_event_local_state", [=](Txn& txn) {
        delivery_state::updateEventLocalState(txn.db(), ctx, txn.nowMs(), eventId, localState, reasonCode);
    });
}

QCoro::Task<void> AppDbDeliveryState::messageAttemptLogAppend(MessageAttempt attempt)
{
    return transact("attempt_log_append",
        [attempt](Txn& txn) { delivery_state::messageAttemptLogAppend(txn.db(), txn.nowMs(), attempt); });
}

QCoro::Task<std::vector<std::pair<QString, int64_t>>> AppDbDeliveryState::deliveryHealthCounters()
{
    return run("delivery_health_counters", [](SqlDatabase& db) {
        std::vector<std::pair<QString, int64_t>> out;
        out.emplace_back(QStringLiteral("quarantined"), countOrZero(db, "SELECT COUNT(*) FROM inbox_quarantine;"));
        out.emplace_back(
            QStringLiteral("nacked"), countOrZero(db, "SELECT COUNT(*) FROM inbox_quarantine WHERE nacked_at_ms > 0;"));
        out.emplace_back(QStringLiteral("receipts_queued"), countOrZero(db, "SELECT COUNT(*) FROM pending_receipts;"));
        out.emplace_back(
            QStringLiteral("outbox_pending"), countOrZero(db, "SELECT COUNT(*) FROM outbox WHERE state = 'pending';"));
        delivery_state::ensureLocalKv(db);
        out.emplace_back(QStringLiteral("journal_recovered_total"), counterValue(db, "i2_journal_recovered"));
        out.emplace_back(QStringLiteral("hs_auth_ok"), counterValue(db, "hs_auth.ok"));
        out.emplace_back(QStringLiteral("hs_auth_rejected"), counterValue(db, "hs_auth.rejected"));
        return out;
    });
}

} // namespace quorvell
