#include "app_db_history_fixture.h"

using namespace quorvell;
using namespace quorvell::test;

TEST(AppDbReadMarks, OwnDevicesAreNeverUnreadIncoming)
{
    TestRuntime env;
    auto db = env.openStore();
    auto& ev = db->events();
    addEvent(*db, eventRow("peer", "c", 1));
    addEvent(*db, eventRow("mine", "c", 2, "msg", "other-own"));
    addEvent(*db, eventRow("notice", "c", 3, "sys"));
    const QStringList own = {" other-own ", "other-own", ""};
    EXPECT_EQ(column(runTask(ev.listUnreadIncomingForConvo("c", own, 10, "me")), "event_id"), QStringList({"peer"}));
    EXPECT_EQ(runTask(ev.latestUnreadIncomingForConvo("c", own, "me")), (UnreadIncoming{"p-peer", "peer-dev"}));
    EXPECT_EQ(runTask(ev.markIncomingReadThrough("c", own, 50, "me", 0)), 0);
    EXPECT_EQ(runTask(ev.markIncomingReadThrough("c", own, 50, "me", 1)), 1); // inclusive
    EXPECT_EQ(runTask(ev.latestUnreadIncomingForConvo("c", own, "me")), std::nullopt);
    EXPECT_EQ(count(env, "SELECT count(*) FROM events WHERE read_at_ms IS NULL"), 2); // own and "sys" untouched
}

TEST(AppDbReadMarks, AnchorTakesTheNewerOfOwnAndReadMessages)
{
    TestRuntime env;
    auto db = env.openStore();
    addEvent(*db, eventRow("own", "c", 1000, "msg", "me"));
    auto sched = eventRow("later", "c", 5000, "msg", "me");
    sched.scheduledAtMs = 5000;
    addEvent(*db, sched);
    auto read = eventRow("in", "c", 800);
    read.readAtMs = 900;
    addEvent(*db, read);
    addEvent(*db, eventRow("call", "c", 3000, "call", "me"));
    EXPECT_EQ(runTask(db->events().readThroughAnchorMs("c", {}, "me")), 1000);
    EXPECT_EQ(runTask(db->events().readThroughAnchorMs("c", {}, "")), 800); // no own devices: read part only
    EXPECT_EQ(runTask(db->events().readThroughAnchorMs(" ", {}, "me")), 0);
}

TEST(AppDbReadMarks, ExpiryRunsFromTheStoredReadTime)
{
    TestRuntime env;
    auto db = env.openStore();
    auto& ev = db->events();
    auto e = eventRow("d1", "c", 1);
    e.disappearSeconds = 30;
    addEvent(*db, e);
    auto already = eventRow("d2", "c", 2);
    already.disappearSeconds = 10;
    already.readAtMs = 700;
    addEvent(*db, already);
    EXPECT_EQ(runTask(ev.nextDisappearingExpiryMs()), std::nullopt);

    runTask(ev.markEventsReadByIds({"d1", "d2"}, 1000));
    EXPECT_EQ(runTask(ev.eventGet("d1"))->integer(u"expires_at_ms"), 31'000);
    EXPECT_EQ(runTask(ev.eventGet("d2"))->integer(u"expires_at_ms"), 10'700); // from its first read
    runTask(ev.markEventsReadByIds({"d1"}, 5000));
    EXPECT_EQ(runTask(ev.eventGet("d1"))->integer(u"expires_at_ms"), 31'000);

    EXPECT_EQ(runTask(ev.nextDisappearingExpiryMs()), 10'700);
    EXPECT_EQ(column(runTask(ev.listExpiredEvents(10, 40'000)), "event_id"), QStringList({"d2", "d1"}));
    EXPECT_EQ(column(runTask(ev.listExpiredEvents(10, 20'000)), "event_id"), QStringList({"d2"}));
}

TEST(AppDbReadMarks, DisappearedPayloadRecords)
{
    TestRuntime env;
    auto db = env.openStore();
    auto& ev = db->events();
    runTask(ev.recordDisappearedPayloads({{"c", " "}, {"c", ""}}, 5));
    EXPECT_EQ(count(env, "SELECT count(*) FROM disappeared_events"), 0);
    runTask(ev.recordDisappearedPayloads({{"c", " p1 "}, {"c", "p2"}}, 100));
    runTask(ev.recordDisappearedPayloads({{"c", "p1"}}, 200));
    EXPECT_EQ(count(env, "SELECT disappeared_at_ms FROM disappeared_events WHERE payload_event_id='p1'"), 100);
    EXPECT_EQ(runTask(ev.listDisappearedPayloadIds("c")), QSet<QString>({"p1", "p2"}));
    runTask(ev.pruneDisappearedPayloads(100)); // a record made exactly then stays
    EXPECT_EQ(count(env, "SELECT count(*) FROM disappeared_events"), 2);
    runTask(ev.pruneDisappearedPayloads(101));
    EXPECT_EQ(count(env, "SELECT count(*) FROM disappeared_events"), 0);
    env.rawStore()->execScript("DROP TABLE disappeared_events;");
    runTask(ev.recordDisappearedPayloads({{"c", "p3"}}, 1)); // never fails
    EXPECT_TRUE(runTask(ev.listDisappearedPayloadIds("c")).isEmpty());
}
