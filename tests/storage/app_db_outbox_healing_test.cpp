#include "delivery_test_support.h"

using namespace quorvell;
using namespace quorvell::test;

TEST(AppDbOutboxHealing, RekickSparesScheduledAndDueRows)
{
    TestRuntime env;
    auto db = env.openStore();
    auto raw = env.rawStore();
    const int64_t now = 1'000'000;
    putEvent(*raw, "sched", "c", "scheduled");
    putEvent(*raw, "plain", "c", "pending");
    runTask(db->outbox().outboxUpsert(outboxRow("waiting", "d", 10, QStringLiteral("plain"), now + 60'000)));
    runTask(db->outbox().outboxUpsert(outboxRow("scheduled", "d", 10, QStringLiteral("sched"), now + 60'000)));
    runTask(db->outbox().outboxUpsert(outboxRow("no-ref", "d", 10, std::nullopt, now + 60'000)));
    runTask(db->outbox().outboxUpsert(outboxRow("due-free", "d", 10, QStringLiteral("plain"), now)));
    runTask(db->outbox().outboxUpsert(outboxRow("due-locked", "d", 10, QStringLiteral("plain"), 0)));
    runTask(db->outbox().outboxUpsert(outboxRow("young", "d", now, QStringLiteral("plain"), now + 60'000)));
    raw->execScript("UPDATE outbox SET locked_by_worker = 'w', locked_at_ms = 5 WHERE msg_id = 'due-locked';");
    EXPECT_EQ(runTask(db->outbox().outboxRekickStuckPending(now, now - 90'000)), 3);
    EXPECT_EQ(raw->queryText("SELECT group_concat(msg_id) FROM (SELECT msg_id FROM outbox WHERE next_retry_at_ms = ? "
                             "AND locked_at_ms IS NULL ORDER BY msg_id);",
                  now),
        QStringLiteral("due-free,due-locked,no-ref,waiting"));
    auto stuck = runTask(db->outbox().outboxListStuck(now));
    EXPECT_EQ(stuck.size(), 5u); // all pending rows created before now
}

// Stalled sends go back to "retry" with a log entry each; their message
// moves once; a row that was marked sent meanwhile is left alone.
TEST(AppDbOutboxHealing, StalledSendsAreRescheduledOncePerMessage)
{
    TestRuntime env;
    auto db = env.openStore();
    auto raw = env.rawStore();
    const int64_t now = env.nowMs();
    putEvent(*raw, "e", "c", "pending");
    for (const char* m : {"s1", "s2", "fresh", "done"}) {
        auto row = outboxRow(QString::fromLatin1(m), QStringLiteral("d-") + m, now - 60'000, QStringLiteral("e"));
        row.correlationId = QStringLiteral("corr");
        runTask(db->outbox().outboxUpsert(row));
        runTask(db->outbox().outboxMarkSending(row.msgId, 0));
    }
    raw->execScript("UPDATE outbox SET last_attempt_at_ms = NULL WHERE msg_id = 's2';"); // judged by creation
    raw->exec("UPDATE outbox SET last_attempt_at_ms = ? WHERE msg_id IN ('s1', 'done');", now - 30'000);
    runTask(db->outbox().outboxMarkSent(QStringLiteral("done")));
    env.advanceMs(1);
    raw->execScript("UPDATE events SET local_state = 'sending' WHERE event_id = 'e';");
    const int64_t later = env.nowMs();
    EXPECT_EQ(runTask(db->outbox().outboxRescheduleStalledSends(later, later + 1'500, later - 20'000)), 2);
    EXPECT_EQ(raw->queryText("SELECT group_concat(msg_id || ':' || state || ':' || next_retry_at_ms, ' ') FROM "
                             "(SELECT * FROM outbox ORDER BY msg_id);"),
        QStringLiteral("done:sent:%1 fresh:sending:%1 s1:retry:%2 s2:retry:%2").arg(now).arg(later + 1'500));
    EXPECT_EQ(count(env,
                  "SELECT count(*) FROM message_attempt_log WHERE result = 'stalled_recovered' AND "
                  "error_code = 'send_stall_timeout' AND transport = 'recovery'"),
        2);
    EXPECT_EQ(stateLog(*raw, "e").last(), QStringLiteral("sending>retry:send_stall_timeout"));
    EXPECT_EQ(stateLog(*raw, "e").count(QStringLiteral("sending>retry:send_stall_timeout")), 1);
}

TEST(AppDbOutboxHealing, PrunesAndBackgroundDueRows)
{
    TestRuntime env;
    auto db = env.openStore();
    auto raw = env.rawStore();
    for (int i = 0; i < 4; ++i) {
        runTask(db->outbox().outboxUpsert(outboxRow(QStringLiteral("m%1").arg(i), "d", i * 100)));
    }
    runTask(db->outbox().outboxMarkSent(QStringLiteral("m0")));
    runTask(db->outbox().outboxMarkSent(QStringLiteral("m3")));
    EXPECT_EQ(runTask(db->outbox().outboxPruneSentOlderThan(250)), 1);
    auto due = runTask(db->outbox().rawQueryOutboxDueForBackground(150));
    ASSERT_EQ(due.size(), 2u);
    EXPECT_EQ(due[0].msgId, QStringLiteral("m1"));
    MessageAttempt a;
    for (int64_t t : {5, 10, 20}) {
        a.startedAtMs = t;
        runTask(db->deliveryState().messageAttemptLogAppend(a));
    }
    EXPECT_EQ(runTask(db->outbox().messageAttemptLogPruneOlderThan(11)), 2);
}
