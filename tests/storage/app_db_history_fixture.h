#pragma once

// Small builders for timeline fixtures of the conversation and event tests.

#include "storage/app_db_contacts.h"
#include "storage/app_db_conversations.h"
#include "storage/app_db_events.h"
#include "storage/app_db_requests.h"
#include "storage_test_support.h"
#include "support/coro_test.h"

namespace quorvell::test {

inline EventInsert eventRow(const QString& id, const QString& convo, int64_t at, const QString& type = "msg",
    const QString& sender = "peer-dev", const QString& state = "received")
{
    EventInsert e;
    e.eventId = id;
    e.convoId = convo;
    e.type = type;
    e.senderDeviceId = sender;
    e.ciphertextB64 = QStringLiteral("Y2lwaGVy");
    e.createdAtMs = at;
    e.localState = state;
    e.payloadEventId = QStringLiteral("p-") + id;
    return e;
}

inline void addEvent(AppDb& db, EventInsert e)
{
    runTask(db.events().insertEvent(std::move(e)));
}

// An outbox row carrying a local event.
inline void addOutboxRow(SqlDatabase& raw, const QString& msgId, const QString& eventId, const QString& convo)
{
    raw.exec("INSERT INTO outbox(msg_id, to_device_id, ciphertext_b64, ttl_seconds, state, attempt_count, "
             "next_retry_at_ms, created_at_ms, event_id_ref, convo_id) VALUES(?, 'dev', 'x', 60, 'pending', 0, 0, 0, "
             "?, ?);",
        msgId, eventId, convo);
}

inline QStringList column(const DbRows& rows, const char* name)
{
    QStringList out;
    for (const auto& r : rows) {
        out << r.text(QString::fromUtf8(name));
    }
    return out;
}

// Every line of EXPLAIN QUERY PLAN for a statement, joined by "\n".
template <class... A> QString queryPlan(SqlDatabase& raw, const QString& sql, const A&... args)
{
    auto st = raw.prepare(("EXPLAIN QUERY PLAN " + sql).toStdString());
    st.bindAll(args...);
    QStringList lines;
    while (st.step()) {
        lines << st.text(3);
    }
    return lines.join(QLatin1Char('\n'));
}

} // namespace quorvell::test
