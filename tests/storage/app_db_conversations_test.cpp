#include "app_db_history_fixture.h"

using namespace quorvell;
using namespace quorvell::test;

TEST(AppDbConversations, EnsureKeepsAnExistingRowAndTouchOnlyRaises)
{
    TestRuntime env;
    auto db = env.openStore();
    auto& c = db->conversations();
    runTask(c.convoEnsure1to1("alice"));
    auto row = runTask(c.convoGet("alice"));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->text(u"kind"), "1to1");
    EXPECT_EQ(row->text(u"peer_profile_id"), "alice");
    EXPECT_EQ(row->integer(u"muted_until_ms", -9), 0);
    EXPECT_EQ(row->integer(u"last_event_at_ms"), env.nowMs());

    runTask(c.convoSetTitle("alice", QString("Al")));
    env.advanceMs(1000);
    runTask(c.convoEnsure1to1("alice"));
    EXPECT_EQ(runTask(c.convoGet("alice"))->text(u"title"), "Al");

    const int64_t before = env.nowMs();
    runTask(c.convoTouch("alice", before - 5000)); // older: activity time stays, updated_at_ms moves
    row = runTask(c.convoGet("alice"));
    EXPECT_EQ(row->integer(u"last_event_at_ms"), before - 1000);
    EXPECT_EQ(row->integer(u"updated_at_ms"), before);
    runTask(c.convoTouch("nobody", 1));
    EXPECT_FALSE(runTask(c.convoGet("nobody")));

    runTask(c.convoSetDisappearSeconds("alice", -5));
    EXPECT_TRUE(runTask(c.convoGet("alice"))->isNull(u"disappear_seconds"));
    runTask(c.convoSetDisappearSeconds("alice", 1));
    EXPECT_EQ(runTask(c.convoGet("alice"))->integer(u"disappear_seconds"), 1);
}

TEST(AppDbConversations, MergeMovesEventsAndDropsTheSourceInOneStep)
{
    TestRuntime env;
    auto db = env.openStore();
    auto& c = db->conversations();
    runTask(db->requests().convoEnsureRequest("bob"));
    addEvent(*db, eventRow("e1", "req:bob", 10));
    runTask(c.convoTouch("req:bob", env.nowMs() + 50'000));
    runTask(db->events().messageReactionUpsert("e1", "req:bob", "carol", "+", std::nullopt, std::nullopt));

    runTask(c.convoMerge("req:bob", "req:bob")); // same id: nothing
    runTask(c.convoMerge("ghost", "bob")); // no source row: nothing
    EXPECT_FALSE(runTask(c.convoGet("bob")));

    runTask(c.convoMerge("req:bob", "bob"));
    EXPECT_FALSE(runTask(c.convoGet("req:bob")));
    auto target = runTask(c.convoGet("bob"));
    ASSERT_TRUE(target);
    EXPECT_EQ(target->text(u"kind"), "1to1");
    EXPECT_EQ(target->integer(u"last_event_at_ms"), env.nowMs() + 50'000);
    EXPECT_EQ(count(env, "SELECT count(*) FROM events WHERE convo_id = 'bob'"), 1);
    // Reactions keep the conversation they were stored under.
    EXPECT_EQ(count(env, "SELECT count(*) FROM message_reactions WHERE convo_id = 'req:bob'"), 1);
}

TEST(AppDbConversations, ListOrdersUnarchivedPinnedNewestPinFirst)
{
    TestRuntime env;
    auto db = env.openStore();
    auto& c = db->conversations();
    for (const char* id : {"old", "new", "pin-early", "pin-late", "archived-pin"}) {
        runTask(c.convoEnsure1to1(id));
        env.advanceMs(10);
    }
    runTask(c.convoTouch("new", env.nowMs() + 100));
    runTask(c.convoSetPinned("pin-early", true));
    runTask(c.convoSetPinned("archived-pin", true));
    env.advanceMs(10);
    runTask(c.convoSetPinned("pin-late", true));
    runTask(c.convoSetArchived(true, "archived-pin"));
    EXPECT_EQ(column(runTask(c.convoList()), "convo_id"),
        QStringList({"pin-late", "pin-early", "new", "old", "archived-pin"}));
    EXPECT_EQ(runTask(c.convoList(2)).size(), 2u);
}

TEST(AppDbConversations, MuteStatesAndTheirExpiry)
{
    TestRuntime env;
    auto db = env.openStore();
    auto& c = db->conversations();
    const int64_t now = env.nowMs();
    struct Case {
        const char* id;
        bool mentionsOnly;
        int64_t until;
        int64_t wantMuted;
    };
    const Case cases[] = {{"forever", false, -1, 1}, {"minute", true, now + 60'000, 1}, {"zero", false, 0, 0},
        {"past", false, now - 1, 0}};
    for (const auto& k : cases) {
        runTask(c.convoEnsure1to1(k.id));
        runTask(c.convoSetMute(k.id, k.mentionsOnly, k.until));
        auto row = runTask(c.convoGet(k.id));
        EXPECT_EQ(row->integer(u"muted"), k.wantMuted) << k.id;
        EXPECT_EQ(row->integer(u"muted_until_ms"), k.until) << k.id;
    }
    EXPECT_TRUE(runTask(c.convoExpireMutes()).isEmpty());
    env.advanceMs(60'000); // exactly the end of the timed mute
    EXPECT_EQ(runTask(c.convoExpireMutes()), QStringList{"minute"});
    auto row = runTask(c.convoGet("minute"));
    EXPECT_EQ(row->integer(u"muted"), 0);
    EXPECT_EQ(row->integer(u"muted_mentions_only"), 0);
    EXPECT_EQ(runTask(c.convoGet("forever"))->integer(u"muted"), 1);
}

TEST(AppDbConversations, DeleteConversationDataRemovesEverythingAndLeavesATombstone)
{
    TestRuntime env;
    auto db = env.openStore();
    auto& c = db->conversations();
    runTask(c.convoEnsureGroup("group:r1", QString("Room")));
    addEvent(*db, eventRow("local:a", "group:r1", 1, "msg", "me", "pending"));
    addEvent(*db, eventRow("other", "x", 1));
    {
        auto raw = env.rawStore();
        addOutboxRow(*raw, "m1", "local:a", "group:r1");
        addOutboxRow(*raw, "m2", "other", "x");
        raw->execScript(
            "INSERT INTO group_members(group_id, member_profile_id, created_at_ms) VALUES('group:r1','p',1);"
            "INSERT INTO chat_folder_members(folder_id, convo_id) VALUES('f','group:r1');");
    }
    runTask(db->events().messageReactionUpsert("local:a", "group:r1", "p", "+", std::nullopt, std::nullopt));
    runTask(c.deleteConversationData("group:r1"));
    for (const char* q : {"SELECT count(*) FROM conversations", "SELECT count(*) FROM events WHERE convo_id='group:r1'",
             "SELECT count(*) FROM outbox WHERE msg_id='m1'", "SELECT count(*) FROM message_reactions",
             "SELECT count(*) FROM group_members", "SELECT count(*) FROM chat_folder_members"}) {
        EXPECT_EQ(count(env, q), 0) << q;
    }
    EXPECT_EQ(count(env, "SELECT count(*) FROM outbox WHERE msg_id='m2'"), 1);
    EXPECT_EQ(
        count(env, "SELECT deleted_at_ms FROM deletions WHERE kind='convo' AND target_id='group:r1'"), env.nowMs());
}

TEST(AppDbConversations, EmptyNamelessDirectChatsAndTheirRemoval)
{
    TestRuntime env;
    auto db = env.openStore();
    auto& c = db->conversations();
    for (const char* id : {"me", "empty", "named", "chatty", "sysonly", "req:x"}) {
        runTask(c.convoEnsure1to1(id));
    }
    runTask(db->contacts().contactUpsert(QString("Named"), "named", true));
    runTask(db->contacts().contactUpsert(QString("Custom"), "sysonly", true));
    addEvent(*db, eventRow("m", "chatty", 1));
    addEvent(*db, eventRow("s", "sysonly", 1, "sys"));
    env.advanceMs(10);
    EXPECT_EQ(runTask(c.emptyNamelessDirectChatIds(env.nowMs(), "me")), QStringList({"empty"}));

    EXPECT_FALSE(runTask(c.removeEmptyDirectChat("chatty")));
    EXPECT_FALSE(runTask(c.removeEmptyDirectChat("  ")));
    EXPECT_TRUE(runTask(c.removeEmptyDirectChat(" sysonly ")));
    EXPECT_EQ(count(env, "SELECT count(*) FROM events WHERE convo_id='sysonly'"), 0);
    EXPECT_EQ(count(env, "SELECT count(*) FROM contacts WHERE contact_profile_id='sysonly'"), 1); // user-set name kept
}

TEST(AppDbConversations, UnreadCountsExcludeOwnDevicesAndSystemEventsAcrossChunks)
{
    TestRuntime env;
    auto db = env.openStore();
    addEvent(*db, eventRow("a1", "a", 1));
    addEvent(*db, eventRow("a2", "a", 2, "att"));
    addEvent(*db, eventRow("a3", "a", 3, "sys"));
    addEvent(*db, eventRow("a4", "a", 4, "msg", "my-other"));
    addEvent(*db, eventRow("a5", "a", 5, "msg", "me"));
    auto read = eventRow("b1", "b", 1);
    read.readAtMs = 9;
    addEvent(*db, read);
    addEvent(*db, eventRow("z1", "z", 1));
    QStringList ids;
    for (int i = 0; i < 1200; ++i) {
        ids << QStringLiteral("filler-%1").arg(i);
    }
    ids.insert(0, "a");
    ids << "b"
        << "z"; // "z" lands in the third chunk
    const auto counts = runTask(db->conversations().countUnreadForConvos(ids, {" my-other ", ""}, "me"));
    EXPECT_EQ(counts.value("a"), 2);
    EXPECT_EQ(counts.value("z"), 1);
    EXPECT_FALSE(counts.contains("b"));
    EXPECT_EQ(runTask(db->conversations().countUnreadForConvo("a", {}, "")), 4); // no filter: every sender
    EXPECT_TRUE(runTask(db->conversations().countUnreadForConvos({}, {}, "me")).isEmpty());
}

TEST(AppDbConversations, FoldersKeepOneLinkPerConversation)
{
    TestRuntime env;
    auto db = env.openStore();
    auto& c = db->conversations();
    runTask(c.folderUpsert("f2", "Work", std::nullopt, 2));
    runTask(c.folderUpsert("f1", "Home", QString("H"), 1));
    EXPECT_EQ(column(runTask(c.folderListCustom()), "id"), QStringList({"f1", "f2"}));
    runTask(c.folderSetMembers("f1", {"a", "a", " ", "b"}));
    auto members = runTask(c.folderMemberConvoIds("f1"));
    members.sort();
    EXPECT_EQ(members, QStringList({"a", "b"}));
    runTask(c.folderRemoveConvoEverywhere("a"));
    EXPECT_EQ(runTask(c.folderMemberConvoIds("f1")), QStringList({"b"}));
    runTask(c.folderDelete("f1"));
    EXPECT_EQ(count(env, "SELECT count(*) FROM chat_folder_members"), 0);
    EXPECT_EQ(column(runTask(c.folderListCustom()), "id"), QStringList({"f2"}));
}
