#include "delivery_test_support.h"

#include "storage/app_db_delivery_diag.h"
#include "storage/app_db_kv.h"

using namespace quorvell;
using namespace quorvell::test;

TEST(AppDbDeliveryDiag, LogsSnapshotsAndCounts)
{
    TestRuntime env;
    auto db = env.openStore();
    auto raw = env.rawStore();
    auto& diag = db->deliveryDiag();
    EXPECT_TRUE(runTask(diag.outboxStateCounts()).empty());
    for (int i = 0; i < 12; ++i) {
        MessageAttempt a;
        a.correlationId = QStringLiteral("c%1").arg(i % 2);
        a.localEventId = QStringLiteral("e%1").arg(i % 3);
        a.startedAtMs = i;
        runTask(db->deliveryState().messageAttemptLogAppend(a));
    }
    const auto all = runTask(diag.messageAttemptLogList(QStringLiteral(" "), std::nullopt));
    ASSERT_EQ(all.size(), 10u);
    EXPECT_EQ(all[0].startedAtMs, 11);
    // Either id matches: c1 (odd) or e0 (multiples of 3).
    QList<int64_t> started;
    for (const auto& a : runTask(diag.messageAttemptLogList(QStringLiteral("c1"), QStringLiteral(" e0 ")))) {
        started << a.startedAtMs;
    }
    EXPECT_EQ(started, (QList<int64_t>{11, 9, 7, 6, 5, 3, 1, 0}));

    // A "sent" message with a row still retrying is listed; a settled one not.
    putEvent(*raw, "busy", "c", "sent");
    putEvent(*raw, "calm", "c", "sent");
    for (const char* m : {"b1", "b2", "b3"}) {
        runTask(db->outbox().outboxUpsert(outboxRow(QString::fromLatin1(m), "d", 1, QStringLiteral("busy"))));
    }
    runTask(db->outbox().outboxUpsert(outboxRow("c1", "d", 1, QStringLiteral("calm"))));
    runTask(db->outbox().outboxMarkSent(QStringLiteral("b1")));
    runTask(db->outbox().outboxMarkSent(QStringLiteral("b2")));
    raw->execScript("UPDATE outbox SET attempt_count = 1 WHERE msg_id = 'b3';");
    runTask(db->outbox().outboxMarkSending(QStringLiteral("b3"), 0));
    runTask(db->outbox().outboxMarkSent(QStringLiteral("c1")));
    runTask(db->outbox().outboxMarkFailed(QStringLiteral("c1"), QStringLiteral("E"), QStringLiteral("r")));
    runTask(db->outbox().outboxMarkSent(QStringLiteral("b1"))); // refresh busy's snapshot last
    const auto snaps = runTask(diag.messageDiagSnapshots());
    QStringList listed;
    for (const auto& s : snaps) {
        listed << s.localEventId + QLatin1Char('=') + s.outboxStateSummary;
    }
    EXPECT_TRUE(listed.contains(QStringLiteral("busy=retry:1,sent:2"))
        || listed.contains(QStringLiteral("busy=sent:2,retry:1")))
        << listed.join(' ').toStdString();
    EXPECT_FALSE(listed.join(' ').contains(QLatin1String("calm=")));

    const auto counts = runTask(diag.outboxStateCounts());
    EXPECT_EQ(counts, (std::map<QString, int64_t>{{"failed", 1}, {"retry", 1}, {"sent", 2}}));
    const auto failed = runTask(diag.outboxFailedWithEventState());
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].eventState, QStringLiteral("sent"));
    EXPECT_EQ(failed[0].lastErrorCode, QStringLiteral("E"));
    EXPECT_EQ(runTask(diag.pendingReceiptCount()), 0);
    EXPECT_EQ(runTask(diag.messageStateLogList(std::nullopt, QStringLiteral("busy"))).size(), 0u);
}

TEST(AppDbDeliveryDiag, VerdictsReadinessAndSafetyNotices)
{
    TestRuntime env;
    auto db = env.openStore();
    auto raw = env.rawStore();
    auto& diag = db->deliveryDiag();
    const auto fresh = runTask(diag.handshakeAuthCounters());
    ASSERT_EQ(fresh.size(), 10u);
    EXPECT_EQ(fresh.front().first, QStringLiteral("ok"));
    EXPECT_EQ(fresh.back().first, QStringLiteral("missing_switch_off"));
    for (const auto& [name, n] : fresh) {
        EXPECT_EQ(n, 0) << name.toStdString();
    }
    runTask(db->kv().localKvCounterInc(QStringLiteral("hs_auth.rejected")));
    EXPECT_EQ(runTask(diag.handshakeAuthCounters())[7], (std::pair<QString, int64_t>{"rejected", 1}));

    raw->execScript("INSERT INTO contacts(contact_profile_id, display_name, created_at_ms, updated_at_ms) "
                    "VALUES('a', 'A', 1, 1), ('b', 'B', 1, 1);");
    raw->execScript(
        "INSERT INTO contact_verification(contact_profile_id, verified_ever_at_ms, account_identity_pub_b64) "
        "VALUES('a', 1, 'key'), ('b', 1, '  ');");
    const auto ready = runTask(diag.accountIdentityReadinessStats());
    EXPECT_EQ(ready.contacts, 2);
    EXPECT_EQ(ready.pinned, 1);

    const int64_t now = 10'000'000;
    for (const char* id : {"local:safetynum:peer1:15", "local:safetynum:peer1:16", "local:safetynum:peer2:16",
             "local:safetynum:short", "local:other:peer3:1"}) {
        putEvent(*raw, QString::fromLatin1(id), "c", "received", now - 1'000);
    }
    putEvent(*raw, "local:safetynum:peer4:1", "c", "received", now - 50'000);
    const auto stats = runTask(diag.safetyNumberNoticeStats(now, 10'000));
    EXPECT_EQ(stats.total, 4);
    EXPECT_EQ(stats.peers, 2);
}
