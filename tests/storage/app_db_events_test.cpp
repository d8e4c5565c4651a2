#include "app_db_history_fixture.h"

#include <set>

using namespace quorvell;
using namespace quorvell::test;

TEST(AppDbEvents, InsertIgnoresDuplicatesAndCountsOwnInserts)
{
    TestRuntime env;
    auto db = env.openStore();
    auto own = eventRow("local:1", "c", 5, "msg", "me", "sent");
    own.disappearSeconds = 0;
    own.expiresAtMs = 0;
    addEvent(*db, own);
    own.ciphertextB64 = "b3RoZXI=";
    addEvent(*db, own);
    addEvent(*db, eventRow("in", "c", 6));
    EXPECT_EQ(db->outgoingInsertSeq(), 2);
    EXPECT_EQ(db->lastOutgoingInsertEventId(), "local:1");
    EXPECT_EQ(db->outgoingInsertCountFor("c"), 2);
    auto row = runTask(db->events().eventGet("local:1"));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->text(u"ciphertext_b64"), "Y2lwaGVy");
    EXPECT_TRUE(row->isNull(u"disappear_seconds"));
    EXPECT_TRUE(row->isNull(u"expires_at_ms"));
    EXPECT_EQ(count(env, "SELECT count(*) FROM events"), 2);
}

TEST(AppDbEvents, DeleteByIdsRunsChunksInOneTransactionWithOutboxAndReactions)
{
    TestRuntime env;
    auto db = env.openStore();
    QStringList ids;
    {
        auto raw = env.rawStore();
        raw->execScript("BEGIN;");
        for (int i = 0; i < 1200; ++i) {
            const QString id = QStringLiteral("e%1").arg(i);
            raw->exec("INSERT INTO events(event_id, convo_id, type, sender_device_id, ciphertext_b64, created_at_ms) "
                      "VALUES(?, 'c', 'msg', 'd', 'x', ?);",
                id, i);
            ids << id;
        }
        addOutboxRow(*raw, "m-first", "e0", "c");
        addOutboxRow(*raw, "m-last", "e1199", "c");
        raw->execScript("INSERT INTO message_reactions VALUES('e1100','c','p',NULL,NULL,'+',1,1);"
                        "INSERT INTO events(event_id, convo_id, type, sender_device_id, ciphertext_b64, created_at_ms) "
                        "VALUES('keep','c','msg','d','x',1);"
                        "COMMIT;");
    }
    runTask(db->events().deleteEventsByIds(ids));
    EXPECT_EQ(count(env, "SELECT count(*) FROM events"), 1);
    EXPECT_EQ(count(env, "SELECT count(*) FROM outbox"), 0);
    EXPECT_EQ(count(env, "SELECT count(*) FROM message_reactions"), 0);

    // A failure in the last chunk rolls the earlier chunks back.
    {
        auto raw = env.rawStore();
        raw->execScript("INSERT INTO events(event_id, convo_id, type, sender_device_id, ciphertext_b64, created_at_ms) "
                        "VALUES('a','c','msg','d','x',1),('z','c','msg','d','x',1);"
                        "CREATE TRIGGER no_z BEFORE DELETE ON events WHEN old.event_id = 'z' "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    }
    QStringList two;
    for (int i = 0; i < 600; ++i) {
        two << QStringLiteral("pad%1").arg(i);
    }
    two.prepend("a");
    two << "z";
    EXPECT_THROW(runTask(db->events().deleteEventsByIds(two)), SqlError);
    EXPECT_EQ(count(env, "SELECT count(*) FROM events WHERE event_id IN ('a','z')"), 2);
}

TEST(AppDbEvents, ClearIsInclusiveAndPruneExclusive)
{
    TestRuntime env;
    auto db = env.openStore();
    for (const auto& [op, wantLeft, wantLast] :
        {std::tuple{"clear", 0, int64_t{0}}, std::tuple{"prune", 1, int64_t{200}}}) {
        const QString convo = QString::fromUtf8(op);
        runTask(db->conversations().convoEnsure1to1(convo));
        addEvent(*db, eventRow(convo + "-old", convo, 100));
        addEvent(*db, eventRow(convo + "-new", convo, 200));
        runTask(db->conversations().convoTouch(convo, 200));
        if (convo == "clear") {
            runTask(db->events().clearConversationHistoryUpTo(convo, 200));
        } else {
            runTask(db->events().pruneConversationEventsOlderThan(convo, 200));
        }
        EXPECT_EQ(runTask(db->events().countEventsAtOrAfter(convo, 0)), wantLeft) << op;
        EXPECT_EQ(runTask(db->conversations().convoGet(convo))->integer(u"last_event_at_ms"), wantLast) << op;
    }
}

TEST(AppDbEvents, HistoryCursorVisitsEveryRowOnceWhenTimesCollide)
{
    TestRuntime env;
    auto db = env.openStore();
    // Many rows share each creation time; ids are inserted in an order
    // unrelated to their names.
    std::set<QString> all;
    for (int i = 0; i < 97; ++i) {
        const QString id = QStringLiteral("ev-%1").arg((i * 37) % 97);
        addEvent(*db, eventRow(id, "c", 1000 + (i % 4)));
        all.insert(id);
    }
    addEvent(*db, eventRow("elsewhere", "d", 1001));
    for (int pageSize : {1, 7, 50}) {
        std::vector<QString> seen;
        std::optional<int64_t> beforeMs;
        std::optional<QString> beforeId;
        int64_t lastTime = INT64_MAX;
        for (int guard = 0; guard < 200; ++guard) {
            const auto page = runTask(db->events().listEvents("c", pageSize, beforeMs, beforeId));
            if (page.empty()) {
                break;
            }
            for (const auto& row : page) {
                EXPECT_LE(row.integer(u"created_at_ms"), lastTime);
                lastTime = row.integer(u"created_at_ms");
                seen.push_back(row.text(u"event_id"));
            }
            beforeMs = page.back().integer(u"created_at_ms");
            beforeId = page.back().text(u"event_id");
        }
        EXPECT_EQ(seen.size(), all.size()) << pageSize;
        EXPECT_EQ(std::set<QString>(seen.begin(), seen.end()), all) << pageSize;
    }
    // The peer-sync history follows the same cursor rule.
    std::vector<QString> synced;
    std::optional<int64_t> t;
    std::optional<QString> e;
    for (int guard = 0; guard < 50; ++guard) {
        const auto page = runTask(db->events().listRecentEventsForPeerSync(t, e, QString("c"), 10));
        if (page.empty()) {
            break;
        }
        for (const auto& row : page) {
            synced.push_back(row.text(u"event_id"));
        }
        t = page.back().integer(u"created_at_ms");
        e = page.back().text(u"event_id");
    }
    EXPECT_EQ(std::set<QString>(synced.begin(), synced.end()), all);
    EXPECT_EQ(synced.size(), all.size());
}

TEST(AppDbEvents, CursorTiesAndUnknownCursorRows)
{
    TestRuntime env;
    auto db = env.openStore();
    for (const char* id : {"A", "B", "C"}) {
        addEvent(*db, eventRow(id, "c", 500));
    }
    addEvent(*db, eventRow("dev-ev", "dev:x", 400));
    EXPECT_EQ(column(runTask(db->events().listEvents("c", 10)), "event_id"), QStringList({"C", "B", "A"}));
    EXPECT_EQ(column(runTask(db->events().listEvents("c", 10, 0)), "event_id"), QStringList({"C", "B", "A"}));
    EXPECT_EQ(column(runTask(db->events().listEvents("c", 10, 500, QString("B"))), "event_id"), QStringList({"A"}));
    EXPECT_TRUE(runTask(db->events().listEvents("c", 10, 500, QString("nope"))).empty());
    EXPECT_EQ(column(runTask(db->events().listEvents("c", 10, 500, QString(" "))), "event_id"), QStringList());
    EXPECT_EQ(column(runTask(db->events().listRecentEventsForPeerSync(std::nullopt, std::nullopt, std::nullopt, 10)),
                  "event_id"),
        QStringList({"C", "B", "A"})); // never a "dev:" conversation
    const EventPage window = runTask(db->events().listNewestEventsChronological("c"));
    QStringList windowIds;
    for (qsizetype i = 0; i < window.size(); ++i) {
        windowIds << window.at(i).eventId();
    }
    EXPECT_EQ(windowIds, QStringList({"A", "B", "C"}));
    EXPECT_EQ(runTask(db->events().createdAtOfNthNewer(499, "c", 3)), 500);
    EXPECT_EQ(runTask(db->events().createdAtOfNthNewer(499, "c", 4)), std::nullopt);
    EXPECT_EQ(runTask(db->events().createdAtOfNthNewer(499, "c", 0)), std::nullopt);
}

TEST(AppDbEvents, HotQueriesUseIndexes)
{
    TestRuntime env;
    runTask(env.openStore()->close());
    auto raw = env.rawStore();
    const QString page = queryPlan(*raw,
        "SELECT * FROM events WHERE convo_id = ?1 AND (created_at_ms < ?2 OR (created_at_ms = ?2 AND rowid < "
        "COALESCE((SELECT rowid FROM events WHERE event_id = ?3), -1))) ORDER BY created_at_ms DESC, rowid DESC "
        "LIMIT 50",
        "c", 1, "e");
    EXPECT_TRUE(page.contains("USING INDEX events_convo_created")) << page.toStdString();
    EXPECT_FALSE(page.contains("TEMP B-TREE")) << page.toStdString();
    const QString unread = queryPlan(*raw,
        "SELECT convo_id, count(*) FROM events WHERE convo_id IN (?,?,?) AND read_at_ms IS NULL AND type IN ('msg', "
        "'att', 'sticker', 'call') AND sender_device_id NOT IN (?) GROUP BY convo_id",
        "a", "b", "c", "me");
    EXPECT_TRUE(unread.contains("USING INDEX events_convo_read_idx")) << unread.toStdString();
    const QString list = queryPlan(*raw,
        "SELECT * FROM events WHERE expires_at_ms IS NOT NULL AND expires_at_ms <= ? "
        "ORDER BY expires_at_ms ASC LIMIT 10",
        1);
    EXPECT_TRUE(list.contains("events_expires_idx")) << list.toStdString();
}

TEST(AppDbEvents, ScheduledDueListsAndHandOver)
{
    TestRuntime env;
    auto db = env.openStore();
    for (const char* convo : {"bob", "group:r", "req:x"}) {
        auto e = eventRow(QString("local:") + convo, convo, 1, "msg", "me", "scheduled");
        e.scheduledAtMs = 50;
        addEvent(*db, e);
    }
    EXPECT_EQ(column(runTask(db->events().listDueScheduledDirectEvents(50)), "convo_id"), QStringList({"bob"}));
    EXPECT_EQ(column(runTask(db->events().listDueScheduledGroupEvents(50)), "convo_id"), QStringList({"group:r"}));
    EXPECT_TRUE(runTask(db->events().listDueScheduledDirectEvents(49)).empty());
    runTask(db->events().markScheduledDirectUploaded("local:bob"));
    TestRuntime::drainEvents();
    EXPECT_EQ(runTask(db->events().eventGet("local:bob"))->text(u"local_state"), "sent");
    runTask(db->events().markScheduledDirectUploaded("local:bob")); // already sent: nothing
    EXPECT_EQ(runTask(db->events().eventGet("local:bob"))->text(u"local_state"), "sent");
}

TEST(AppDbEvents, ReactionsKeepOnePerProfileAndTheirFirstTime)
{
    TestRuntime env;
    auto db = env.openStore();
    auto& ev = db->events();
    const int64_t t0 = env.nowMs();
    EXPECT_TRUE(runTask(ev.messageReactionUpsert("e", "c", "p", "+", QString("P"), std::nullopt)));
    env.advanceMs(10);
    EXPECT_FALSE(runTask(ev.messageReactionUpsert("e", "c", "p", "+", QString("P"), std::nullopt)));
    EXPECT_EQ(runTask(ev.messageReactionGetForProfile("e", "p"))->integer(u"updated_at_ms"), t0);
    EXPECT_TRUE(runTask(ev.messageReactionUpsert("e", "c", "p", "+", QString("P"), QString("/a.png"))));
    auto row = runTask(ev.messageReactionGetForProfile("e", "p"));
    EXPECT_EQ(row->integer(u"created_at_ms"), t0);
    EXPECT_EQ(row->integer(u"updated_at_ms"), t0 + 10);
    runTask(ev.messageReactionDelete("e", "p"));
    EXPECT_FALSE(runTask(ev.messageReactionGetForProfile("e", "p")));
}

TEST(AppDbEvents, PayloadLookupsAndSmallQueries)
{
    TestRuntime env;
    auto db = env.openStore();
    auto& ev = db->events();
    addEvent(*db, eventRow("x1", "c", 10, "msg", "me"));
    addEvent(*db, eventRow("x2", "c", 20, "att", "me"));
    addEvent(*db, eventRow("s", "c", 30, "sys"));
    EXPECT_EQ(runTask(ev.payloadEventCreatedAtMs("c", " p-x1 ")), 10);
    EXPECT_EQ(runTask(ev.payloadEventCreatedAtMs("c", " ")), std::nullopt);
    EXPECT_TRUE(runTask(ev.eventExistsForPayload("c", "p-x2")));
    EXPECT_FALSE(runTask(ev.eventExistsForPayload("other", "p-x2")));
    EXPECT_EQ(column(runTask(ev.eventsByPayloadEventId(" c ", "p-x1")), "event_id"), QStringList({"x1"}));
    EXPECT_TRUE(runTask(ev.eventsByPayloadEventId("c", " ")).empty());
    EXPECT_EQ(column(runTask(ev.listRoomSystemEvents("c")), "event_id"), QStringList({"s"}));
    auto inConvo = runTask(ev.eventIdsInConvo("c", {"x1", "nope", "s"}));
    inConvo.sort();
    EXPECT_EQ(inConvo, QStringList({"s", "x1"}));
    EXPECT_EQ(runTask(ev.earliestOwnEventAtMsForConvoAfter(10, "c", " me ")), 20);
    EXPECT_EQ(runTask(ev.latestOwnEventAtMsForConvo("c", "me")), 20);
    EXPECT_EQ(runTask(ev.latestOwnEventAtMsForConvo("c", " ")), std::nullopt);
    EXPECT_EQ(runTask(ev.countEvents()), 3);
    EXPECT_EQ(runTask(db->conversations().convoIdsForMessageKey(" p-x1 ")), QSet<QString>({"c"}));
    EXPECT_TRUE(runTask(db->conversations().convoIdsForMessageKey("  ")).isEmpty());

    runTask(ev.updateEventEnvelope({"x1", "bmV3", std::nullopt, 11, "sent", QString("p-new")}));
    auto row = runTask(ev.eventGet("x1"));
    EXPECT_EQ(row->text(u"payload_event_id"), "p-new");
    EXPECT_EQ(row->integer(u"created_at_ms"), 11);

    env.rawStore()->execScript("DROP TABLE events;");
    EXPECT_EQ(runTask(ev.countEventsOrNull()), std::nullopt);
    EXPECT_EQ(runTask(ev.countEvents()), 0);
}
