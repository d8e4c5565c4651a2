#include "delivery_test_support.h"

#include "storage/app_db_kv.h"

using namespace quorvell;
using namespace quorvell::test;

namespace {

QString snapshot(SqlDatabase& raw, const char* eventId)
{
    return raw
        .queryText("SELECT COALESCE(correlation_id, '-') || '|' || COALESCE(convo_id, '-') || '|' || "
                   "COALESCE(message_state, '-') || '|' || outbox_state_summary || '|' || "
                   "COALESCE(last_error_code, '-') FROM message_diag_snapshot WHERE local_event_id = ?;",
            QString::fromLatin1(eventId))
        .value_or(QStringLiteral("<none>"));
}

} // namespace

TEST(AppDbDeliveryState, UpdateWritesTheTextLogsTheMoveAndRaisesTheConversation)
{
    TestRuntime env;
    auto db = env.openStore();
    auto raw = env.rawStore();
    ChangeCounter changes(env);
    putEvent(*raw, "e", "c1", "sending");
    runTask(
        db->deliveryState().updateEventLocalState(QStringLiteral("e"), QStringLiteral(" Sent"), QStringLiteral("ack")));
    EXPECT_EQ(eventState(*raw, "e"), " Sent"); // the caller's text, unchanged
    EXPECT_EQ(stateLog(*raw, "e"), QStringList{"sending>sent:ack"});
    EXPECT_EQ(snapshot(*raw, "e"), "-|c1|sent||-");
    EXPECT_EQ(changes.take(), QStringList{"c1"});

    // The same state again: no log row, a fresh snapshot, the hook again.
    env.advanceMs(1'000);
    runTask(db->deliveryState().updateEventLocalState(QStringLiteral("e"), QStringLiteral("sent")));
    EXPECT_EQ(stateLog(*raw, "e").size(), 1);
    EXPECT_EQ(count(env, "SELECT updated_at_ms FROM message_diag_snapshot"), env.nowMs());
    EXPECT_EQ(changes.take(), QStringList{"c1"});

    // Refused moves and missing events change nothing and raise nothing.
    runTask(db->deliveryState().updateEventLocalState(QStringLiteral("e"), QStringLiteral("pending")));
    runTask(db->deliveryState().updateEventLocalState(QStringLiteral("missing"), QStringLiteral("sent")));
    EXPECT_EQ(eventState(*raw, "e"), "sent");
    EXPECT_EQ(stateLog(*raw, "e").size(), 1);
    EXPECT_TRUE(changes.take().isEmpty());
    EXPECT_EQ(count(env, "SELECT count(*) FROM message_diag_snapshot"), 1);
}

TEST(AppDbDeliveryState, SnapshotSumsTheRowsNewestFirst)
{
    TestRuntime env;
    auto db = env.openStore();
    auto raw = env.rawStore();
    putEvent(*raw, "e", "c", "sent");
    putEvent(*raw, "lonely", "c", "pending");
    struct R {
        const char* id;
        int64_t created;
        const char* corr;
        const char* mark;
    };
    for (const R& r : {R{"a", 1, "old", "sent"}, R{"b", 2, nullptr, "sent"}, R{"c", 3, nullptr, "failed"}}) {
        auto row = outboxRow(QString::fromLatin1(r.id), "d", r.created, QStringLiteral("e"));
        if (r.corr) {
            row.correlationId = QString::fromLatin1(r.corr);
        }
        runTask(db->outbox().outboxUpsert(row));
        if (QLatin1String(r.mark) == QLatin1String("failed")) {
            runTask(db->outbox().outboxMarkFailed(row.msgId, QStringLiteral("E7"), QStringLiteral("x")));
        } else {
            runTask(db->outbox().outboxMarkSent(row.msgId));
        }
    }
    // The failed row is newest; the first correlation id met is the old one.
    EXPECT_EQ(snapshot(*raw, "e"), "old|c|sent|failed:1,sent:2|E7");
    MessageAttempt attempt;
    attempt.localEventId = QStringLiteral("lonely");
    attempt.msgId = QStringLiteral("z");
    attempt.startedAtMs = 5;
    attempt.result = QStringLiteral("ok");
    runTask(db->deliveryState().messageAttemptLogAppend(attempt));
    EXPECT_EQ(snapshot(*raw, "lonely"), "-|c|pending||-");
    EXPECT_EQ(count(env, "SELECT count(*) FROM message_attempt_log WHERE result = 'ok'"), 1);
}

TEST(AppDbDeliveryState, HealthCountersReadZeroForWhatIsMissing)
{
    TestRuntime env;
    auto db = env.openStore();
    auto raw = env.rawStore();
    runTask(db->outbox().outboxUpsert(outboxRow("m", "d")));
    runTask(db->kv().localKvCounterInc(QStringLiteral("hs_auth.ok")));
    runTask(db->kv().localKvCounterInc(QStringLiteral("hs_auth.ok")));
    {
        raw->execScript("INSERT INTO inbox_quarantine(msg_id, ciphertext_b64, created_at_ms, nacked_at_ms) "
                        "VALUES('q1', 'x', 1, 0), ('q2', 'x', 1, 7);"
                        "DROP TABLE pending_receipts;");
    }
    const auto counters = runTask(db->deliveryState().deliveryHealthCounters());
    const std::vector<std::pair<QString, int64_t>> want = {{"quarantined", 2}, {"nacked", 1}, {"receipts_queued", 0},
        {"outbox_pending", 1}, {"journal_recovered_total", 0}, {"hs_auth_ok", 2}, {"hs_auth_rejected", 0}};
    EXPECT_EQ(counters, want);
}
