#pragma once

// Fixtures of the delivery tests: events and outbox rows written straight
// into a real store file, and readers of the logs the operations leave.

#include "core/change_hub.h"
#include "storage/app_db_delivery_records.h"
#include "storage/app_db_delivery_state.h"
#include "storage/app_db_outbox.h"
#include "storage_test_support.h"

#include <QObject>

#include <ostream>

// Readable QString values in failure messages.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace quorvell::test {

inline void putEvent(SqlDatabase& raw, const QString& eventId, const QString& convoId, const QString& state,
    int64_t createdAtMs = 1, const QString& type = QStringLiteral("msg"), const QString& payloadId = QString())
{
    raw.exec("INSERT OR REPLACE INTO events(event_id, convo_id, type, sender_device_id, ciphertext_b64, "
             "created_at_ms, local_state, payload_event_id) VALUES(?, ?, ?, 'me', 'x', ?, ?, ?);",
        eventId, convoId, type, createdAtMs, state, payloadId.isEmpty() ? std::optional<QString>() : payloadId);
}

inline QString eventState(SqlDatabase& raw, const QString& eventId)
{
    return raw.queryText("SELECT local_state FROM events WHERE event_id = ?;", eventId)
        .value_or(QStringLiteral("<none>"));
}

// "previous>new:reason" per log row of the event, oldest first.
inline QStringList stateLog(SqlDatabase& raw, const QString& eventId)
{
    auto st = raw.prepare("SELECT previous_state, new_state, reason_code FROM message_state_log "
                          "WHERE local_event_id = ? ORDER BY id;");
    st.bindAll(eventId);
    QStringList out;
    while (st.step()) {
        out << st.optText(0).value_or(QStringLiteral("-")) + QLatin1Char('>') + st.text(1)
                + (st.isNull(2) ? QString() : QLatin1Char(':') + st.text(2));
    }
    return out;
}

inline OutboxUpsert outboxRow(const QString& msgId, const QString& device, int64_t createdAtMs = 1,
    std::optional<QString> eventRef = std::nullopt, int64_t nextRetryAtMs = 0)
{
    OutboxUpsert r;
    r.msgId = msgId;
    r.toDeviceId = device;
    r.ciphertextB64 = QStringLiteral("c-") + msgId;
    r.ttlSeconds = 60;
    r.nextRetryAtMs = nextRetryAtMs;
    r.createdAtMs = createdAtMs;
    r.eventIdRef = std::move(eventRef);
    return r;
}

// Counts the local-state changes the runtime's change hub delivers.
struct ChangeCounter {
    explicit ChangeCounter(TestRuntime& env)
    {
        QObject::connect(&env.ctx.changes(), &ChangeHub::changed, &_receiver, [this](const QList<Change>& c) {
            for (const auto& ch : c) {
                if (ch.what == QLatin1String(AppDb::kLocalStateChange)) {
                    ids << ch.id;
                }
            }
        });
    }
    QStringList take()
    {
        TestRuntime::drainEvents();
        return std::exchange(ids, {});
    }
    QStringList ids;

private:
    QObject _receiver; // ends the connection with this object
};

} // namespace quorvell::test
