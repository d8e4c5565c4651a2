#include "delivery_test_support.h"

#include "storage/app_db_receipts.h"

using namespace quorvell;
using namespace quorvell::test;

namespace {

void putIncoming(SqlDatabase& raw, const char* eventId, const char* convo, const char* sender, const char* payload,
    int64_t createdAt, std::optional<int64_t> readAt, const char* type = "msg")
{
    raw.exec("INSERT INTO events(event_id, convo_id, type, sender_device_id, ciphertext_b64, created_at_ms, "
             "local_state, payload_event_id, read_at_ms) VALUES(?, ?, ?, ?, 'x', ?, 'received', ?, ?);",
        QString::fromLatin1(eventId), QString::fromLatin1(convo), QString::fromLatin1(type),
        QString::fromLatin1(sender), createdAt, QString::fromLatin1(payload), readAt);
}

} // namespace

TEST(AppDbReceiptQueries, ReceiptMovesEveryCopyOfAPayload)
{
    TestRuntime env;
    auto db = env.openStore();
    auto raw = env.rawStore();
    ChangeCounter changes(env);
    putEvent(*raw, "msg", "c1", "sent", 1, QStringLiteral("msg"), QStringLiteral("p"));
    putEvent(*raw, "copy", "c2", "sending", 1, QStringLiteral("msg"), QStringLiteral("p"));
    putEvent(*raw, "done", "c3", "read", 1, QStringLiteral("msg"), QStringLiteral("p"));
    runTask(db->receipts().updateLocalStateByPayloadEventId(QStringLiteral("delivered"), QStringLiteral("p")));
    EXPECT_EQ(eventState(*raw, "msg"), "delivered");
    EXPECT_EQ(eventState(*raw, "copy"), "delivered");
    EXPECT_EQ(eventState(*raw, "done"), "read");
    EXPECT_EQ(stateLog(*raw, "msg"), QStringList{"sent>delivered"});
    EXPECT_EQ(stateLog(*raw, "copy"), QStringList{"sending>delivered"});
    auto seen = changes.take();
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (QStringList{"c1", "c2"}));
    EXPECT_EQ(runTask(db->receipts().convoIdForPayloadEventId(QStringLiteral(" p "))).value_or(QString()).left(1), "c");
    EXPECT_FALSE(runTask(db->receipts().convoIdForPayloadEventId(QStringLiteral(" "))));
}

TEST(AppDbReceiptQueries, LostReceiptTargets)
{
    TestRuntime env;
    auto db = env.openStore();
    auto raw = env.rawStore();
    putIncoming(*raw, "a", "dm", "peer", "pa", 10, std::nullopt);
    putIncoming(*raw, "b", "dm", "peer", "pb", 20, 500);
    putIncoming(*raw, "own", "dm", "me", "po", 30, 600); // from this device
    putIncoming(*raw, "nopayload", "dm", "peer", "", 40, 700);
    putIncoming(*raw, "note", "dm", "peer", "pn", 50, 800, "note");
    putIncoming(*raw, "g", "group:r1", "peer", "pg", 60, 900);
    putIncoming(*raw, "g-own", "group:r1", "me-2", "pg2", 61, 950);
    putIncoming(*raw, "dv", "dev:x", "peer", "pd", 70, 1000);
    putIncoming(*raw, "rq", "req:y", "peer", "pr", 80, 1100);
    putIncoming(*raw, "dm2", "dm2", "peer", "p2", 90, 400);

    const auto targets
        = runTask(db->receipts().recentInboundReceiptTargets(QStringLiteral("dm"), QStringLiteral("me")));
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets[0].payloadEventId, QStringLiteral("pb"));
    EXPECT_EQ(targets[0].readAtMs, 500);
    EXPECT_FALSE(targets[1].readAtMs);
    EXPECT_EQ(runTask(db->receipts().latestInboundAtMs(QStringLiteral("dm"))), 50);
    EXPECT_EQ(runTask(db->receipts().latestInboundAtMs(QStringLiteral("none"))), 0);
    // Rooms, device-only and request conversations are never listed.
    EXPECT_EQ(
        runTask(db->receipts().convoIdsWithRecentInboundReads(100, QStringLiteral("me"))), (QStringList{"dm", "dm2"}));
    EXPECT_EQ(runTask(db->receipts().convoIdsWithRecentInboundReads(450, QStringLiteral("me"))), QStringList{"dm"});
    EXPECT_EQ(runTask(db->receipts().recentReadReceiptTargets(QStringLiteral("dm"), 0, QStringLiteral("me"))),
        QStringList{"pb"});

    auto rooms
        = runTask(db->receipts().roomReadReceiptReconcileTargets(QStringList{"me-2", ""}, 100, QStringLiteral(" me ")));
    ASSERT_EQ(rooms.size(), 1u);
    EXPECT_EQ(rooms[0].roomId, QStringLiteral("group:r1"));
    EXPECT_EQ(rooms[0].payloadEventId, QStringLiteral("pg"));
    EXPECT_EQ(rooms[0].senderDeviceId, QStringLiteral("peer"));
    // No own device ids at all: no exclusion.
    EXPECT_EQ(runTask(db->receipts().roomReadReceiptReconcileTargets({}, 100, QString())).size(), 2u);
}

TEST(AppDbReceiptQueries, ReactionsOfManyEventsInChunks)
{
    TestRuntime env;
    auto db = env.openStore();
    auto raw = env.rawStore();
    raw->execScript("BEGIN;");
    for (int i = 0; i < 1201; ++i) {
        raw->exec("INSERT INTO message_reactions(event_id, convo_id, profile_id, emoji, created_at_ms, updated_at_ms) "
                  "VALUES(?, 'c', 'p', 'x', 1, ?);",
            QStringLiteral("e%1").arg(i), i);
    }
    raw->execScript("COMMIT;");
    QStringList ids;
    for (int i = 0; i < 1201; ++i) {
        ids << QStringLiteral("e%1").arg(i);
    }
    ids << QStringLiteral("missing");
    const auto reactions = runTask(db->receipts().messageReactionsForEventIds(ids));
    ASSERT_EQ(reactions.size(), 1201u);
    EXPECT_EQ(reactions.front().eventId, QStringLiteral("e1200"));
    EXPECT_EQ(reactions.back().eventId, QStringLiteral("e0"));
    EXPECT_TRUE(runTask(db->receipts().messageReactionsForEventIds({})).empty());
}

// Receipts owed to a peer coalesce per (device, payload): the status only
// rises, a NACK needs allowNack and never replaces a delivery.
TEST(AppDbPendingReceipts, CoalescePerDeviceAndPayload)
{
    TestRuntime env;
    auto db = env.openStore();
    struct Step {
        const char* status;
        bool allowNack;
        int64_t created, updated;
        const char* want; // status,created,updated or "-" for no row
    };
    const Step steps[] = {
        {"nack_undecryptable", false, 50, 50, "-"},
        {"nack_undecryptable", true, 50, 50, "nack_undecryptable,50,50"},
        {"Delivered", false, 60, 60, "delivered,50,60"},
        {"nack_undecryptable", true, 70, 70, "delivered,50,70"},
        {"read", false, 40, 65, "read,40,70"},
        {"delivered", false, 90, 90, "read,40,90"},
        {"seen", false, 1, 100, "read,40,90"},
    };
    auto raw = env.rawStore();
    for (const auto& s : steps) {
        runTask(db->receipts().pendingReceiptUpsert(std::nullopt, s.created, QStringLiteral(" p "),
            QStringLiteral(" d "), std::nullopt, QString::fromLatin1(s.status), s.updated, s.allowNack));
        EXPECT_EQ(raw->queryText("SELECT status || ',' || created_at_ms || ',' || updated_at_ms FROM pending_receipts "
                                 "WHERE peer_device_id = 'd' AND payload_event_id = 'p';")
                      .value_or(QStringLiteral("-")),
            QString::fromLatin1(s.want))
            << s.status << " " << s.updated;
    }
    // Profile and conversation: new values when present, else the stored.
    runTask(db->receipts().pendingReceiptUpsert(QStringLiteral("c"), 1, QStringLiteral("p"), QStringLiteral("d"),
        QStringLiteral("prof"), QStringLiteral("read"), 1));
    runTask(db->receipts().pendingReceiptUpsert(
        QStringLiteral(" "), 1, QStringLiteral("p"), QStringLiteral("d"), std::nullopt, QStringLiteral("read"), 1));
    const auto list = runTask(db->receipts().pendingReceiptList(10));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].peerProfileId, QStringLiteral("prof"));
    EXPECT_EQ(list[0].convoId, QStringLiteral("c"));
    EXPECT_EQ(list[0].createdAtMs, 1);
    // Blank ids store nothing.
    runTask(db->receipts().pendingReceiptUpsert(
        std::nullopt, 1, QStringLiteral(" "), QStringLiteral("d"), std::nullopt, QStringLiteral("read"), 1));
    runTask(db->receipts().pendingReceiptUpsert(
        std::nullopt, 1, QStringLiteral("p2"), QString(), std::nullopt, QStringLiteral("read"), 1));
    EXPECT_EQ(count(env, "SELECT count(*) FROM pending_receipts"), 1);
}

// Sealed receipts move into one outbox row atomically: after a failure they
// are all still queued and no row exists; after success the row exists and
// exactly the carried receipts are gone.
TEST(AppDbPendingReceipts, QueueToOutboxIsAtomic)
{
    TestRuntime env;
    auto db = env.openStore();
    auto raw = env.rawStore();
    for (const char* p : {"p1", "p2", "p3"}) {
        runTask(db->receipts().pendingReceiptUpsert(QStringLiteral("c"), 1, QString::fromLatin1(p), QStringLiteral("d"),
            std::nullopt, QStringLiteral("read"), 1));
    }
    auto carried = runTask(db->receipts().pendingReceiptList(2));
    ASSERT_EQ(carried.size(), 2u);
    carried.push_back(carried[0]); // repeats are dropped
    carried.push_back(PendingReceipt{QString(), QStringLiteral("p3")}); // so are blank ids
    PendingReceiptOutboxRow row{
        QStringLiteral("sealed"), QStringLiteral("c"), 5, QStringLiteral("r-msg"), 6, QStringLiteral(" d "), 60};

    // The outbox write fails: nothing changes.
    raw->execScript("CREATE TRIGGER no_outbox BEFORE INSERT ON outbox BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    EXPECT_THROW(runTask(db->receipts().pendingReceiptQueueOutbox(row, carried)), std::exception);
    EXPECT_EQ(count(env, "SELECT count(*) FROM pending_receipts"), 3);
    EXPECT_EQ(count(env, "SELECT count(*) FROM outbox"), 0);
    raw->execScript("DROP TRIGGER no_outbox;");

    runTask(db->receipts().pendingReceiptQueueOutbox(row, carried));
    EXPECT_EQ(raw->queryText("SELECT payload_event_id FROM pending_receipts"), QStringLiteral("p3"));
    EXPECT_EQ(raw->queryText("SELECT to_device_id || ',' || state || ',' || attempt_count || ',' || transport_hint || "
                             "',' || retry_bucket || ',' || quote(event_id_ref) || ',' || convo_id FROM outbox"),
        QStringLiteral("d,pending,0,receipt,receipt,NULL,c"));
    // A blank recipient writes nothing; an empty batch writes the row only.
    runTask(db->receipts().pendingReceiptQueueOutbox(PendingReceiptOutboxRow{QStringLiteral("x"), std::nullopt, 1,
                                                         QStringLiteral("blank"), 1, QStringLiteral(" "), 1},
        {}));
    runTask(db->receipts().pendingReceiptQueueOutbox(PendingReceiptOutboxRow{QStringLiteral("x"), std::nullopt, 1,
                                                         QStringLiteral("empty"), 1, QStringLiteral("d"), 1},
        {}));
    EXPECT_EQ(raw->queryText("SELECT group_concat(msg_id) FROM (SELECT msg_id FROM outbox ORDER BY msg_id)"),
        QStringLiteral("empty,r-msg"));
    EXPECT_EQ(count(env, "SELECT count(*) FROM pending_receipts"), 1);
    EXPECT_EQ(runTask(db->receipts().pendingReceiptDeleteRecords({})), 0);
    EXPECT_EQ(runTask(db->receipts().pendingReceiptDeleteRecords(runTask(db->receipts().pendingReceiptList(5)))), 1);
}

// A receipt raised (delivered to read) or renewed (queued again) after the
// flush read it stays queued when the row carrying the older copy is
// written: the newer receipt is still owed.
TEST(AppDbPendingReceipts, AReceiptRaisedWhileItWasBeingSealedStaysQueued)
{
    TestRuntime env;
    auto db = env.openStore();
    for (const char* p : {"p1", "p2", "p3"}) {
        runTask(db->receipts().pendingReceiptUpsert(QStringLiteral("c"), 10, QString::fromLatin1(p),
            QStringLiteral("d"), std::nullopt, QStringLiteral("delivered"), 10));
    }
    const auto carried = runTask(db->receipts().pendingReceiptList(10));
    ASSERT_EQ(carried.size(), 3u);
    runTask(db->receipts().pendingReceiptUpsert(
        QStringLiteral("c"), 20, QStringLiteral("p1"), QStringLiteral("d"), std::nullopt, QStringLiteral("read"), 20));
    runTask(db->receipts().pendingReceiptUpsert(QStringLiteral("c"), 30, QStringLiteral("p2"), QStringLiteral("d"),
        std::nullopt, QStringLiteral("delivered"), 30));
    runTask(
        db->receipts().pendingReceiptQueueOutbox(PendingReceiptOutboxRow{QStringLiteral("sealed"), QStringLiteral("c"),
                                                     5, QStringLiteral("m"), 6, QStringLiteral("d"), 60},
            carried));
    auto raw = env.rawStore();
    EXPECT_EQ(raw->queryText("SELECT group_concat(payload_event_id || ':' || status, ',') FROM (SELECT * FROM "
                             "pending_receipts ORDER BY payload_event_id)"),
        QStringLiteral("p1:read,p2:delivered"));
    EXPECT_EQ(runTask(db->receipts().pendingReceiptDeleteRecords(carried)), 0);
}

// Many receipts in one write merge as one by one would: statuses only rise,
// blank ids and statuses the queue does not take are left out.
TEST(AppDbPendingReceipts, ABatchMergesLikeSingleWrites)
{
    TestRuntime env;
    auto db = env.openStore();
    runTask(db->receipts().pendingReceiptUpsert(QStringLiteral("c"), 5, QStringLiteral("p1"), QStringLiteral("d"),
        QStringLiteral("prof"), QStringLiteral("read"), 5));
    auto r = [](const char* payload, const char* device, const char* status, int64_t at) {
        return PendingReceipt{QString::fromLatin1(device), QString::fromLatin1(payload), std::nullopt,
            QStringLiteral("c"), QString::fromLatin1(status), at, at};
    };
    runTask(db->receipts().pendingReceiptUpsertBatch({r(" p1 ", "d", "delivered", 9), r("p2", " d ", "Read", 9),
        r("p3", "d", "nack_undecryptable", 9), r("p4", " ", "read", 9), r("p5", "d", "seen", 9)}));
    const auto list = runTask(db->receipts().pendingReceiptList(10));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].payloadEventId, QStringLiteral("p1"));
    EXPECT_EQ(list[0].status, QStringLiteral("read"));
    EXPECT_EQ(list[0].peerProfileId, QStringLiteral("prof"));
    EXPECT_EQ(list[0].createdAtMs, 5);
    EXPECT_EQ(list[0].updatedAtMs, 9);
    EXPECT_EQ(list[1].payloadEventId, QStringLiteral("p2"));
    EXPECT_EQ(list[1].status, QStringLiteral("read"));
}
