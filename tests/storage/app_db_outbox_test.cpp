#include "delivery_test_support.h"

#include <QSet>

#include <algorithm>

using namespace quorvell;
using namespace quorvell::test;

namespace {

QStringList ids(const std::vector<OutboxRow>& rows)
{
    QStringList out;
    for (const auto& r : rows) {
        out << r.msgId;
    }
    return out;
}

QString rowState(SqlDatabase& raw, const QString& msgId)
{
    return raw
        .queryText("SELECT state || ',' || attempt_count || ',' || next_retry_at_ms || ',' || "
                   "COALESCE(locked_by_worker, '-') FROM outbox WHERE msg_id = ?;",
            msgId)
        .value_or(QStringLiteral("<none>"));
}

} // namespace

// One message to two devices, from its insert to "read": each row is leased,
// marked sending and sent; the event moves once per state, every move is
// logged with its reason, and the snapshot sums up the rows.
TEST(AppDbOutbox, SendScenarioFromInsertToRead)
{
    TestRuntime env;
    auto db = env.openStore();
    auto raw = env.rawStore();
    ChangeCounter changes(env);
    putEvent(*raw, "e1", "c1", "pending");
    for (const char* d : {"d1", "d2"}) {
        auto row = outboxRow(QStringLiteral("m-") + d, d, 10, QStringLiteral("e1"));
        row.correlationId = QStringLiteral("corr-1");
        row.convoId = QStringLiteral("c1");
        runTask(db->outbox().outboxUpsert(row));
    }
    const int64_t now = env.nowMs();
    auto leased = runTask(db->outbox().outboxLeaseDue(now, now - 45'000, QStringLiteral("w1")));
    ASSERT_EQ(ids(leased), (QStringList{"m-d1", "m-d2"}));
    EXPECT_EQ(leased[0].lockedByWorker, QStringLiteral("w1"));
    EXPECT_EQ(leased[0].lockedAtMs, now);

    runTask(db->outbox().outboxMarkSending(QStringLiteral("m-d1"), 5'000, QStringLiteral("first_send")));
    runTask(db->outbox().outboxMarkSending(QStringLiteral("m-d2"), 5'000));
    EXPECT_EQ(eventState(*raw, "e1"), "sending");
    EXPECT_EQ(rowState(*raw, "m-d1"), QStringLiteral("sending,1,%1,w1").arg(now + 5'000));
    runTask(db->outbox().outboxMarkSent(QStringLiteral("m-d1")));
    runTask(db->outbox().outboxMarkSent(QStringLiteral("m-d2")));
    for (const char* m : {"m-d1", "m-d2"}) {
        runTask(db->outbox().outboxReleaseLease(QString::fromLatin1(m), QStringLiteral("w1")));
    }
    EXPECT_EQ(eventState(*raw, "e1"), "sent");
    EXPECT_EQ(rowState(*raw, "m-d1"), QStringLiteral("sent,1,%1,-").arg(now + 5'000));
    // Sent rows are never leased again.
    env.advanceMs(60'000);
    EXPECT_TRUE(runTask(db->outbox().outboxLeaseDue(env.nowMs(), 0, QStringLiteral("w1"))).empty());

    runTask(db->deliveryState().updateEventLocalState(
        QStringLiteral("e1"), QStringLiteral("delivered"), QStringLiteral("receipt")));
    runTask(db->deliveryState().updateEventLocalState(
        QStringLiteral("e1"), QStringLiteral("read"), QStringLiteral("receipt")));
    // A late "delivered" after "read" and a late "sent" change nothing.
    runTask(db->deliveryState().updateEventLocalState(QStringLiteral("e1"), QStringLiteral("delivered")));
    runTask(db->outbox().outboxMarkSent(QStringLiteral("m-d1")));
    EXPECT_EQ(eventState(*raw, "e1"), "read");
    EXPECT_EQ(stateLog(*raw, "e1"),
        (QStringList{
            "pending>sending:first_send", "sending>sent", "sent>delivered:receipt", "delivered>read:receipt"}));
    EXPECT_EQ(raw->queryText("SELECT correlation_id || '|' || convo_id || '|' || message_state || '|' || "
                             "outbox_state_summary FROM message_diag_snapshot WHERE local_event_id = 'e1';"),
        QStringLiteral("corr-1|c1|read|sent:2"));
    EXPECT_EQ(raw->queryInt("SELECT count(*) FROM message_state_log WHERE correlation_id = 'corr-1';"), 4);
    const QStringList seen = changes.take();
    EXPECT_FALSE(seen.isEmpty());
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](const QString& c) { return c == QLatin1String("c1"); }));
}

TEST(AppDbOutbox, LeaseOrderLimitAndDueness)
{
    TestRuntime env;
    auto db = env.openStore();
    auto raw = env.rawStore();
    const int64_t now = env.nowMs();
    for (int i = 0; i < 60; ++i) {
        auto row = outboxRow(QStringLiteral("m%1").arg(i, 2, 10, QLatin1Char('0')), "d", 1000 - i);
        row.priority = i % 3 == 0 ? 5 : 0;
        runTask(db->outbox().outboxUpsert(row));
    }
    runTask(db->outbox().outboxUpsert(outboxRow("later", "d", 1, std::nullopt, now + 1)));
    auto leased = runTask(db->outbox().outboxLeaseDue(now, 0, QStringLiteral("w")));
    ASSERT_EQ(leased.size(), 50u);
    // The 20 high-priority rows first, then within a priority the oldest.
    EXPECT_EQ(leased[0].msgId, QStringLiteral("m57"));
    EXPECT_EQ(leased[19].msgId, QStringLiteral("m00"));
    EXPECT_EQ(leased[20].msgId, QStringLiteral("m59"));
    for (size_t i = 1; i < leased.size(); ++i) {
        const auto& a = leased[i - 1];
        const auto& b = leased[i];
        EXPECT_TRUE(a.priority > b.priority || (a.priority == b.priority && a.createdAtMs <= b.createdAtMs)) << i;
    }
    EXPECT_FALSE(ids(leased).contains(QStringLiteral("later")));
    // A worker re-leasing its own rows refreshes their lock time; the rest
    // are still free and come now.
    auto again = runTask(db->outbox().outboxLeaseDue(now + 1, 0, QStringLiteral("w")));
    EXPECT_EQ(again.size(), 50u);
    EXPECT_TRUE(ids(again).contains(QStringLiteral("later")));
}

// A worker that died holding rows blocks them only until a pass with a
// stale bound at or after its lock time.
TEST(AppDbOutbox, StaleLeaseIsRecovered)
{
    TestRuntime env;
    auto db = env.openStore();
    auto raw = env.rawStore();
    runTask(db->outbox().outboxUpsert(outboxRow("m", "d")));
    ASSERT_EQ(runTask(db->outbox().outboxLeaseDue(1'000, 0, QStringLiteral("A"))).size(), 1u);
    EXPECT_TRUE(runTask(db->outbox().outboxLeaseDue(30'000, 0, QStringLiteral("B"))).empty());
    EXPECT_TRUE(runTask(db->outbox().outboxLeaseDue(30'000, 999, QStringLiteral("B"))).empty());
    auto taken = runTask(db->outbox().outboxLeaseDue(30'000, 1'000, QStringLiteral("B")));
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].lockedByWorker, QStringLiteral("B"));
    // Release by the wrong worker keeps the lease; a blank worker frees it.
    runTask(db->outbox().outboxReleaseLease(QStringLiteral("m"), QStringLiteral("A")));
    EXPECT_EQ(rowState(*raw, "m"), "pending,0,0,B");
    runTask(db->outbox().outboxReleaseLease(QStringLiteral("m"), QStringLiteral("  ")));
    EXPECT_EQ(rowState(*raw, "m"), "pending,0,0,-");
    runTask(db->outbox().outboxLeaseDue(40'000, 0, QStringLiteral("C")));
    EXPECT_EQ(runTask(db->outbox().outboxRecoverStaleLeases(40'000)), 1);
    // An upsert of the same id replaces the row whole: lease and errors go.
    runTask(db->outbox().outboxLeaseDue(41'000, 0, QStringLiteral("C")));
    runTask(db->outbox().outboxMarkFailed(
        QStringLiteral("m"), QStringLiteral("e"), QStringLiteral("r"), QStringLiteral("boom")));
    runTask(db->outbox().outboxUpsert(outboxRow("m", "d")));
    EXPECT_EQ(raw->queryText("SELECT state || quote(locked_at_ms) || quote(last_error_code) || "
                             "quote(last_error_message_redacted) FROM outbox"),
        QStringLiteral("pendingNULLNULLNULL"));
}

// Leasers on separate connections, all at once: no row is ever claimed twice
// and every due row is claimed by someone.
TEST(AppDbOutbox, ConcurrentLeasersNeverClaimTheSameRow)
{
    TestRuntime env;
    auto first = env.openStore("pass-1", false);
    auto second = env.openStore("pass-1", false);
    for (int i = 0; i < 300; ++i) {
        runTask(first->outbox().outboxUpsert(outboxRow(QStringLiteral("m%1").arg(i), "d", i)));
    }
    // Six workers, three on each connection, all started before any answers.
    std::vector<StartedTask<std::vector<OutboxRow>>> tasks;
    for (int w = 0; w < 6; ++w) {
        AppDb& db = w % 2 == 0 ? *first : *second;
        tasks.push_back(startTask(db.outbox().outboxLeaseDue(5'000, 0, QStringLiteral("w%1").arg(w))));
    }
    QHash<QString, QString> owner;
    for (size_t w = 0; w < tasks.size(); ++w) {
        const QString worker = QStringLiteral("w%1").arg(w);
        const auto rows = tasks[w].await(20'000);
        EXPECT_EQ(rows.size(), 50u) << w;
        for (const auto& row : rows) {
            EXPECT_FALSE(owner.contains(row.msgId)) << row.msgId.toStdString();
            owner.insert(row.msgId, worker);
        }
    }
    EXPECT_EQ(owner.size(), 300);
    auto raw = env.rawStore();
    for (auto it = owner.begin(); it != owner.end(); ++it) {
        EXPECT_EQ(raw->queryText("SELECT locked_by_worker FROM outbox WHERE msg_id = ?;", it.key()), it.value());
    }
    runTask(first->close());
    runTask(second->close());
}

TEST(AppDbOutbox, MarksMoveTheEventOnlyWhereTheRuleAllows)
{
    struct Case {
        const char* eventState;
        const char* mark; // sending0, sending1 (attempt count 1 before), sent, failed
        const char* wantEvent;
        const char* wantRow;
        int logRows;
    };
    const Case cases[] = {
        {"pending", "sending0", "sending", "sending,1", 1},
        {"sending", "sending1", "retry", "retry,2", 1},
        {"sent", "sending1", "sent", "retry,2", 0}, // the rule refuses sent -> retry
        {"delivered", "sending0", "delivered", "sending,1", 0}, // snapshot only
        {"failed", "sending1", "failed", "retry,2", 0}, // a failed message stays failed
        {"sending", "sent", "sent", "sent,0", 1},
        {"failed", "sent", "failed", "sent,0", 0}, // not from failed
        {"sending", "failed", "failed", "failed,0", 1},
        {"sent", "failed", "sent", "failed,0", 0}, // snapshot only
        {"scheduled", "failed", "failed", "failed,0", 1},
    };
    TestRuntime env;
    auto db = env.openStore();
    auto raw = env.rawStore();
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.eventState) + " / " + c.mark);
        const QString e = QStringLiteral("e%1").arg(i);
        const QString m = QStringLiteral("m%1").arg(i++);
        putEvent(*raw, e, "c", QString::fromLatin1(c.eventState));
        auto row = outboxRow(m, "d", 1, e);
        row.correlationId = QStringLiteral("corr");
        runTask(db->outbox().outboxUpsert(row));
        const QString mark = QString::fromLatin1(c.mark);
        if (mark == QLatin1String("sending1")) {
            raw->exec("UPDATE outbox SET attempt_count = 1 WHERE msg_id = ?;", m);
        }
        if (mark.startsWith(QLatin1String("sending"))) {
            runTask(db->outbox().outboxMarkSending(m, 100, QStringLiteral("why")));
        } else if (mark == QLatin1String("sent")) {
            runTask(db->outbox().outboxMarkSent(m));
        } else {
            runTask(db->outbox().outboxMarkFailed(m, QStringLiteral("E1"), QStringLiteral("why")));
        }
        EXPECT_EQ(eventState(*raw, e), QString::fromLatin1(c.wantEvent));
        EXPECT_EQ(raw->queryText("SELECT state || ',' || attempt_count FROM outbox WHERE msg_id = ?;", m),
            QString::fromLatin1(c.wantRow));
        EXPECT_EQ(stateLog(*raw, e).size(), c.logRows);
        // Where the event moved or stayed put on purpose, the snapshot shows
        // the row's new state.
        const auto summary
            = raw->queryText("SELECT outbox_state_summary FROM message_diag_snapshot WHERE local_event_id = ?;", e);
        if (c.logRows > 0 || QLatin1String(c.eventState) == QLatin1String("delivered")
            || QLatin1String(c.mark) == QLatin1String("sent")) {
            EXPECT_EQ(summary.value_or(QString()), QString::fromLatin1(c.wantRow).section(',', 0, 0) + ":1");
        }
    }
}

TEST(AppDbOutbox, QueriesAndDeletionsByEventAndDevice)
{
    TestRuntime env;
    auto db = env.openStore();
    auto raw = env.rawStore();
    runTask(db->outbox().outboxUpsert(outboxRow("m1", "d1", 3, QStringLiteral("e"))));
    runTask(db->outbox().outboxUpsert(outboxRow("m2", "d2", 1, QStringLiteral("e"))));
    runTask(db->outbox().outboxUpsert(outboxRow("m3", "d1", 2, QStringLiteral("e"))));
    auto receipt = outboxRow("r1", "d1", 1, QString());
    runTask(db->outbox().outboxUpsert(receipt));
    EXPECT_EQ(runTask(db->outbox().outboxCountForEventRef(QStringLiteral("e"))), 3);
    EXPECT_EQ(ids(runTask(db->outbox().outboxListForEventRef(QStringLiteral("e")))), (QStringList{"m2", "m3", "m1"}));
    EXPECT_EQ(runTask(db->outbox().outboxDeviceIdsForEvent(QStringLiteral(" e "))), (QStringList{"d1", "d2"}));
    // Blank event ids are neutral: the receipt row with its empty reference
    // is neither counted nor deleted.
    EXPECT_EQ(runTask(db->outbox().outboxCountForEventRef(QString())), 0);
    EXPECT_TRUE(runTask(db->outbox().outboxDeviceIdsForEvent(QStringLiteral(" "))).isEmpty());
    runTask(db->outbox().outboxDeleteForEventRef(QString()));
    EXPECT_EQ(count(env, "SELECT count(*) FROM outbox WHERE msg_id = 'r1'"), 1);
    EXPECT_EQ(runTask(db->outbox().outboxDeletePendingForDevice(QString())), 0);

    auto target = runTask(db->outbox().outboxNackTarget(QStringLiteral(" m1 ")));
    ASSERT_TRUE(target);
    EXPECT_EQ(target->toDeviceId, QStringLiteral("d1"));
    EXPECT_EQ(target->eventIdRef, QStringLiteral("e"));
    EXPECT_TRUE(target->convoId.isEmpty());
    EXPECT_FALSE(runTask(db->outbox().outboxNackTarget(QStringLiteral("nope"))));
    EXPECT_FALSE(runTask(db->outbox().outboxNackTarget(QStringLiteral(" "))));

    runTask(db->outbox().outboxMarkSending(QStringLiteral("m3"), 0));
    runTask(db->outbox().outboxMarkSent(QStringLiteral("m2")));
    auto unsent = runTask(db->outbox().outboxUnsentMsgIds());
    std::sort(unsent.begin(), unsent.end());
    EXPECT_EQ(unsent, (QStringList{"m1", "m3", "r1"}));
    // Only rows never handed to the relay go for a device.
    EXPECT_EQ(runTask(db->outbox().outboxDeletePendingForDevice(QStringLiteral("d1"))), 2);
    EXPECT_EQ(ids(runTask(db->outbox().outboxListForEventRef(QStringLiteral("e")))), (QStringList{"m2", "m3"}));
    runTask(db->outbox().outboxDeleteByMsgId(QStringLiteral("m2")));
    runTask(db->outbox().outboxDeleteForEventRef(QStringLiteral("e")));
    EXPECT_EQ(count(env, "SELECT count(*) FROM outbox"), 0);
}

TEST(AppDbOutbox, HeldScheduledRowsAndEnvelopes)
{
    TestRuntime env;
    auto db = env.openStore();
    auto raw = env.rawStore();
    const int64_t now = env.nowMs();
    auto held = outboxRow("held", "d", 1, QStringLiteral("e"));
    held.deliverAtMs = now + 10'000;
    held.convoId = QStringLiteral("c");
    runTask(db->outbox().outboxUpsert(held));
    runTask(db->outbox().outboxMarkSent(QStringLiteral("held")));
    auto rows = runTask(db->outbox().outboxHeldScheduledRows(now));
    ASSERT_EQ(ids(rows), QStringList{"held"});
    EXPECT_EQ(rows[0].deliverAtMs, now + 10'000);
    EXPECT_TRUE(runTask(db->outbox().outboxHeldScheduledRows(now + 10'000)).empty());
    EXPECT_EQ(ids(runTask(db->outbox().outboxHeldRowsForEventRef(QStringLiteral("e"), now))), QStringList{"held"});

    struct Env {
        const char* id;
        int64_t createdAt;
        std::optional<int64_t> expiresAt;
        bool failed;
    };
    for (const Env& e : {Env{"old", 1, std::nullopt, false}, Env{"never", 100, 0, false}, Env{"expired", 101, 1, false},
             Env{"live", 102, now + 1, false}, Env{"failed", 103, std::nullopt, true}}) {
        auto row = outboxRow(QString::fromLatin1(e.id), "d", e.createdAt);
        row.convoId = QStringLiteral("c2");
        row.expiresAtMs = e.expiresAt;
        runTask(db->outbox().outboxUpsert(row));
        if (e.failed) {
            runTask(db->outbox().outboxMarkFailed(row.msgId, QStringLiteral("x"), QStringLiteral("x")));
        }
    }
    QStringList got;
    for (const auto& e : runTask(db->outbox().outboxEnvelopesForConvo(QStringLiteral("c2"), 100))) {
        got << e.msgId;
        EXPECT_EQ(e.ciphertextB64, QStringLiteral("c-") + e.msgId);
    }
    EXPECT_EQ(got, (QStringList{"never", "live"}));
}

TEST(AppDbOutbox, UndeliveredSentEventsAndMarkFailedIfStillSent)
{
    TestRuntime env;
    auto db = env.openStore();
    auto raw = env.rawStore();
    ChangeCounter changes(env);
    putEvent(*raw, "a", "c", "sent", 10);
    putEvent(*raw, "b", "c", "sent", 20, QStringLiteral("sticker"));
    putEvent(*raw, "n", "c", "sent", 15, QStringLiteral("note"));
    putEvent(*raw, "d", "c", "delivered", 5);
    putEvent(*raw, "late", "c", "sent", 500);
    auto got = runTask(db->outbox().undeliveredDirectSentEvents(QStringLiteral("c"), 20, 100));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].eventId, QStringLiteral("a"));
    EXPECT_EQ(got[1].eventId, QStringLiteral("b"));
    EXPECT_EQ(runTask(db->outbox().undeliveredDirectSentEvents(QStringLiteral("c"), 1, 100)).size(), 1u);

    EXPECT_TRUE(runTask(db->outbox().eventMarkFailedIfStillSent(QStringLiteral(" a "))));
    EXPECT_EQ(eventState(*raw, "a"), "failed");
    EXPECT_EQ(stateLog(*raw, "a"), QStringList{"sent>failed:retry_exhausted"});
    EXPECT_EQ(changes.take(), QStringList{"c"});
    EXPECT_FALSE(runTask(db->outbox().eventMarkFailedIfStillSent(QStringLiteral("d"))));
    EXPECT_TRUE(stateLog(*raw, "d").isEmpty());
    EXPECT_FALSE(runTask(db->outbox().eventMarkFailedIfStillSent(QStringLiteral(" "))));
}

// The hot queries of leasing use their indexes.
TEST(AppDbOutbox, LeaseQueriesUseIndexes)
{
    TestRuntime env;
    runTask(env.openStore()->close());
    auto raw = env.rawStore();
    auto plan = [&](const char* sql) {
        auto st = raw->prepare(std::string("EXPLAIN QUERY PLAN ") + sql);
        QStringList out;
        while (st.step()) {
            out << st.text(3);
        }
        return out.join(QLatin1String(" | "));
    };
    const QString lease = plan("SELECT msg_id FROM outbox WHERE state IN ('pending','retry','sending') AND "
                               "next_retry_at_ms <= 1 AND (locked_at_ms IS NULL OR locked_by_worker = 'w') "
                               "ORDER BY priority DESC, created_at_ms ASC LIMIT 50");
    EXPECT_TRUE(lease.contains(QLatin1String("USING COVERING INDEX outbox_due_idx"))) << lease.toStdString();
    const QString stale
        = plan("UPDATE outbox SET locked_by_worker = NULL, locked_at_ms = NULL WHERE locked_at_ms IS NOT NULL AND "
               "locked_at_ms <= 5");
    EXPECT_TRUE(stale.contains(QLatin1String("USING INDEX outbox_locked_idx"))) << stale.toStdString();
    const QString claim = plan("UPDATE outbox SET locked_by_worker = 'w', locked_at_ms = 1 WHERE msg_id = 'm' AND "
                               "(locked_at_ms IS NULL OR locked_by_worker = 'w')");
    EXPECT_TRUE(claim.contains(QLatin1String("INDEX"))) << claim.toStdString();
    const QString byEvent = plan("SELECT state FROM outbox WHERE event_id_ref = 'e' ORDER BY created_at_ms DESC");
    EXPECT_TRUE(byEvent.contains(QLatin1String("outbox_event_ref_idx"))) << byEvent.toStdString();
}
