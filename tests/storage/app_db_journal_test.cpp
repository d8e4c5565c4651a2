#include "app_db_history_fixture.h"

#include "core/json.h"
#include "storage/app_db_journal.h"

#include <nlohmann/json.hpp>

using namespace quorvell;
using namespace quorvell::test;

namespace {

CallJournalRecord missed(const char* attempt, const char* convo)
{
    CallJournalRecord r;
    r.callId = "call";
    r.callAttemptId = attempt;
    r.convoId = convo;
    r.peerProfileId = convo;
    r.direction = "incoming";
    r.scope = "one_to_one";
    r.mediaType = "audio";
    r.result = "missed";
    r.startedAtMs = 1;
    r.endedAtMs = 2;
    return r;
}

} // namespace

TEST(AppDbJournal, CallRecordsKeepFirstCreationAndAcknowledgement)
{
    TestRuntime env;
    auto db = env.openStore();
    auto& j = db->journal();
    const int64_t first = env.nowMs();
    runTask(j.callJournalUpsert(missed("a1", "bob")));
    runTask(j.callJournalUpsert(missed("a2", "carol")));
    auto zeroAck = missed("a3", "dan");
    zeroAck.acknowledgedAtMs = 0;
    runTask(j.callJournalUpsert(zeroAck));
    env.advanceMs(100);
    EXPECT_EQ(runTask(j.callJournalMarkMissedAcknowledged(QString(" bob "))), 1);
    EXPECT_EQ(runTask(j.callJournalMarkMissedAcknowledged(QString(" "))), 2); // the rest, 0 counting as none
    env.advanceMs(100);
    runTask(j.callJournalUpsert(missed("a1", "bob")));
    const auto r = runTask(j.callJournalGetByAttemptId("a1"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->createdAtMs, first);
    EXPECT_EQ(r->updatedAtMs, first + 200);
    EXPECT_EQ(r->acknowledgedAtMs, first + 100);
    EXPECT_EQ(runTask(j.callJournalList(QString("bob"), 10)).size(), 1u);
    EXPECT_EQ(runTask(j.callJournalList(std::nullopt, 2)).size(), 2u);
}

TEST(AppDbJournal, FeedNoticesNotesAndAttachmentSignature)
{
    TestRuntime env;
    auto db = env.openStore();
    auto& j = db->journal();
    runTask(j.officialFeedInsert({Json{{"seq", 2}, {"post_id", "p2"}, {"raw", "r"}, {"sig", "s"}, {"read_at_ms", 7}},
        Json{{"seq", 1}, {"post_id", "p1"}, {"raw", "r"}, {"sig", "s"}}}));
    runTask(j.officialFeedInsert({Json{{"seq", 2}, {"post_id", "changed"}, {"raw", "r"}, {"sig", "s"}}}));
    EXPECT_EQ(column(runTask(j.officialFeedAll()), "post_id"), QStringList({"p1", "p2"}));
    EXPECT_EQ(runTask(j.officialFeedMaxSeq()), 2);
    EXPECT_EQ(runTask(j.officialFeedMarkAllRead(9)), 1);
    runTask(j.officialNoticesUpsert({Json{{"id", "n"}, {"kind", "k"}, {"created_at_ms", 1}}}));
    EXPECT_EQ(runTask(j.officialNoticesMarkAllRead(3)), 1);
    EXPECT_EQ(runTask(j.officialNoticesAll()).at(0).integer(u"read_at_ms"), 3);

    EXPECT_EQ(runTask(j.desktopRoomNote("c")), "");
    runTask(j.setDesktopRoomNote(" hello ", " c ", 5));
    EXPECT_EQ(runTask(j.desktopRoomNote("c")), " hello ");
    runTask(j.setDesktopRoomNote("   ", "c", 6));
    EXPECT_EQ(runTask(j.desktopRoomNote("c")), "");

    EXPECT_EQ(runTask(j.attachmentSignature("c")), "0|0|0");
    addEvent(*db, eventRow("a", "c", 10, "att"));
    addEvent(*db, eventRow("b", "c", 20, "att"));
    const QString two = runTask(j.attachmentSignature("c"));
    EXPECT_TRUE(two.startsWith("2|20|")) << two.toStdString();
    runTask(db->events().deleteEventsByIds({"b"}));
    EXPECT_NE(runTask(j.attachmentSignature("c")), two);
}
