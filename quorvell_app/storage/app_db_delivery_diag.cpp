// Delivery diagnostics: read-only counts and lists.
#include "storage/app_db_delivery_diag.h"

#include "storage/app_db_delivery_state_p.h"

#include <QSet>
#include <QStringList>

namespace quorvell {

namespace {

constexpr const char* kAttemptColumns
    = "SELECT id, correlation_id, local_event_id, msg_id, to_device_id, started_at_ms, finished_at_ms, attempt_index, "
      "transport, result, error_code, error_message_redacted, latency_ms FROM message_attempt_log";
constexpr const char* kStateColumns = "SELECT id, correlation_id, local_event_id, previous_state, new_state, "
                                      "reason_code, created_at_ms FROM message_state_log";
constexpr const char* kSnapshots
    = "SELECT local_event_id, correlation_id, convo_id, message_state, outbox_state_summary, last_error_code, "
      "last_error_message_redacted, updated_at_ms FROM message_diag_snapshot WHERE message_state IN "
      "('pending','sending','retry','failed') OR instr(outbox_state_summary, 'pending:') > 0 OR "
      "instr(outbox_state_summary, 'sending:') > 0 OR instr(outbox_state_summary, 'retry:') > 0 "
      "ORDER BY updated_at_ms DESC LIMIT 8;";
constexpr const char* kPendingReceipts = "SELECT COUNT(*) FROM pending_receipts;";
constexpr const char* kStateCounts = "SELECT TRIM(state), COUNT(*) FROM outbox GROUP BY TRIM(state);";
constexpr const char* kCounter = "SELECT v FROM local_kv WHERE k = ?;";
constexpr const char* kContacts = "SELECT COUNT(*) FROM contacts;";
constexpr const char* kPinnedCount
    = "SELECT COUNT(*) FROM contact_verification WHERE account_identity_pub_b64 IS NOT NULL "
      "AND TRIM(account_identity_pub_b64) != '';";
constexpr const char* kFailed
    = "SELECT o.msg_id, o.to_device_id, o.last_error_code, o.created_at_ms, o.attempt_count, o.event_id_ref, "
      "e.local_state FROM outbox o LEFT JOIN events e ON e.event_id = o.event_id_ref WHERE o.state = 'failed' "
      "ORDER BY o.created_at_ms DESC LIMIT 30;";
// The range on the primary key finds the prefix without LIKE's wildcards.
constexpr const char* kSafetyNotices
    = "SELECT event_id FROM events WHERE event_id >= 'local:safetynum:' AND event_id < 'local:safetynum;' "
      "AND created_at_ms > ?;";
constexpr const char* kHandshakeVerdicts[] = {"ok", "bad", "missing", "unknown_signed", "unknown_unsigned",
    "key_conflict", "eval_error", "rejected", "bad_switch_off", "missing_switch_off"};

// " WHERE local_event_id = ? OR correlation_id = ?" for the ids given.
QString byIds(
    const std::optional<QString>& correlationId, const std::optional<QString>& localEventId, QStringList& values)
{
    QStringList terms;
    if (localEventId && !localEventId->trimmed().isEmpty()) {
        terms << QStringLiteral("local_event_id = ?");
        values << localEventId->trimmed();
    }
    if (correlationId && !correlationId->trimmed().isEmpty()) {
        terms << QStringLiteral("correlation_id = ?");
        values << correlationId->trimmed();
    }
    return terms.isEmpty() ? QString() : QStringLiteral(" WHERE ") + terms.join(QStringLiteral(" OR "));
}

} // namespace

QCoro::Task<std::vector<MessageAttempt>> AppDbDeliveryDiag::messageAttemptLogList(
    std::optional<QString> correlationId, std::optional<QString> localEventId)
{
    return run("attempt_log_list", [correlationId, localEventId](SqlDatabase& db) {
        QStringList values;
        const QString sql = QLatin1String(kAttemptColumns) + byIds(correlationId, localEventId, values)
            + QStringLiteral(" ORDER BY started_at_ms DESC LIMIT 10;");
        auto st = db.prepare(sql.toStdString());
        for (int i = 0; i < values.size(); ++i) {
            st.bind(i + 1, values.at(i));
        }
        std::vector<MessageAttempt> out;
        while (st.step()) {
            out.push_back(MessageAttempt{st.int64(0), st.optText(1), st.optText(2), st.optText(3), st.optText(4),
                st.int64(5), st.optInt64(6), st.int64(7), st.optText(8), st.optText(9), st.optText(10), st.optText(11),
                st.optInt64(12)});
        }
        return out;
    });
}

QCoro::Task<std::vector<MessageStateChange>> AppDbDeliveryDiag::messageStateLogList(
    std::optional<QString> correlationId, std::optional<QString> localEventId)
{
    return run("state_log_list", [correlationId, localEventId](SqlDatabase& db) {
        QStringList values;
        const QString sql = QLatin1String(kStateColumns) + byIds(correlationId, localEventId, values)
            + QStringLiteral(" ORDER BY created_at_ms DESC LIMIT 10;");
        auto st = db.prepare(sql.toStdString());
        for (int i = 0; i < values.size(); ++i) {
            st.bind(i + 1, values.at(i));
        }
        std::vector<MessageStateChange> out;
        while (st.step()) {
            out.push_back(MessageStateChange{
                st.int64(0), st.optText(1), st.optText(2), st.optText(3), st.text(4), st.optText(5), st.int64(6)});
        }
        return out;
    });
}

QCoro::Task<std::vector<MessageDiagSnapshot>> AppDbDeliveryDiag::messageDiagSnapshots()
{
    return run("diag_snapshots", [](SqlDatabase& db) {
        auto st = db.prepare(kSnapshots);
        std::vector<MessageDiagSnapshot> out;
        while (st.step()) {
            out.push_back(MessageDiagSnapshot{st.text(0), st.optText(1), st.optText(2), st.optText(3),
                st.optText(4).value_or(QString()), st.optText(5), st.optText(6), st.int64(7)});
        }
        return out;
    });
}

QCoro::Task<int64_t> AppDbDeliveryDiag::pendingReceiptCount()
{
    return run("pending_receipt_count", [](SqlDatabase& db) { return db.queryInt(kPendingReceipts).value_or(0); });
}

QCoro::Task<std::map<QString, int64_t>> AppDbDeliveryDiag::outboxStateCounts()
{
    return run("outbox_state_counts", [](SqlDatabase& db) {
        auto st = db.prepare(kStateCounts);
        std::map<QString, int64_t> out;
        while (st.step()) {
            const QString state = st.optText(0).value_or(QString());
            if (!state.isEmpty()) {
                out[state] += st.int64(1);
            }
        }
        return out;
    });
}

QCoro::Task<std::vector<std::pair<QString, int64_t>>> AppDbDeliveryDiag::handshakeAuthCounters()
{
    return run(
        "handshake_auth_counters",
        [](SqlDatabase& db) {
            std::vector<std::pair<QString, int64_t>> out;
            bool kvReady = true;
            try {
                delivery_state::ensureLocalKv(db);
            } catch (const SqlError&) {
                kvReady = false;
            }
            for (const char* name : kHandshakeVerdicts) {
                int64_t value = 0;
                if (kvReady) {
                    try {
                        bool ok = false;
                        const qint64 n = db.queryText(kCounter, QStringLiteral("hs_auth.") + QLatin1String(name))
                                             .value_or(QString())
                                             .trimmed()
                                             .toLongLong(&ok);
                        value = ok ? n : 0;
                    } catch (const SqlError&) {
                        value = 0;
                    }
                }
                out.emplace_back(QLatin1String(name), value);
            }
            return out;
        },
        OnFailure::toCaller);
}

QCoro::Task<AccountIdentityReadiness> AppDbDeliveryDiag::accountIdentityReadinessStats()
{
    return run("account_identity_readiness", [](SqlDatabase& db) {
        return AccountIdentityReadiness{db.queryInt(kContacts).value_or(0), db.queryInt(kPinnedCount).value_or(0)};
    });
}

QCoro::Task<std::vector<OutboxFailedRow>> AppDbDeliveryDiag::outboxFailedWithEventState()
{
    return run("outbox_failed_with_event_state", [](SqlDatabase& db) {
        auto st = db.prepare(kFailed);
        std::vector<OutboxFailedRow> out;
        while (st.step()) {
            out.push_back(OutboxFailedRow{
                st.text(0), st.text(1), st.optText(2), st.int64(3), st.int64(4), st.optText(5), st.optText(6)});
        }
        return out;
    });
}

QCoro::Task<SafetyNumberNoticeStats> AppDbDeliveryDiag::safetyNumberNoticeStats(int64_t nowMs, int64_t windowMs)
{
    return run("safety_number_notice_stats", [nowMs, windowMs](SqlDatabase& db) {
        auto st = db.prepare(kSafetyNotices);
        st.bindAll(nowMs - windowMs);
        SafetyNumberNoticeStats stats;
        QSet<QString> peers;
        while (st.step()) {
            ++stats.total;
            const QStringList parts = st.text(0).split(QLatin1Char(':'));
            if (parts.size() >= 4) {
                peers.insert(parts.at(2));
            }
        }
        stats.peers = peers.size();
        return stats;
    });
}

} // namespace quorvell
