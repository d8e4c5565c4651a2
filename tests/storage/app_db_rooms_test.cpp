#include "app_db_history_fixture.h"

#include "storage/app_db_rooms.h"

using namespace quorvell;
using namespace quorvell::test;

namespace {

QStringList members(AppDb& db, const QString& group)
{
    return column(runTask(db.rooms().groupMembersList(group)), "member_profile_id");
}

GroupMembershipState membership(const char* profile, const char* status, int64_t created, const char* role = "member",
    std::optional<QString> tag = std::nullopt)
{
    GroupMembershipState s;
    s.profileId = profile;
    s.status = status;
    s.createdAtMs = created;
    s.updatedAtMs = created;
    s.role = role;
    s.tag = tag;
    return s;
}

} // namespace

TEST(AppDbRooms, MembershipReplaceRebuildsMembers)
{
    TestRuntime env;
    auto db = env.openStore();
    auto& r = db->rooms();
    runTask(r.groupMemberEnsure("group:a", "stray")); // no membership: the next rebuild drops it
    runTask(r.groupMembershipStatesReplace("group:a",
        {membership("p1", "active", 30), membership(" p2 ", "active", 10, " ", QString(" ")),
            membership("p3", "pending", 20), membership("p4", " ", 5), membership("p1", "left", 40)}));
    EXPECT_EQ(members(*db, "group:a"), QStringList({"p2"}));
    EXPECT_EQ(count(env, "SELECT created_at_ms FROM group_members WHERE member_profile_id = 'p2'"), 10);
    const auto all = runTask(r.groupMembershipStatesList("group:a"));
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], membership("p2", "active", 10)); // blank role -> member, blank tag -> none
    EXPECT_EQ(all[2].status, "left"); // the later state of p1 replaced the first
    EXPECT_EQ(runTask(r.groupMembershipStatesList("group:a", QStringList{"pending", " pending ", ""})).size(), 1u);

    // A failing rebuild leaves memberships and members as they were.
    env.rawStore()->execScript("CREATE TRIGGER refuse BEFORE INSERT ON group_members "
                               "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    EXPECT_THROW(runTask(r.groupMembershipStatesReplace("group:a", {membership("p9", "active", 1)})), SqlError);
    EXPECT_EQ(members(*db, "group:a"), QStringList({"p2"}));
    EXPECT_EQ(runTask(r.groupMembershipStatesList("group:a")).size(), 3u);
    env.rawStore()->execScript("DROP TRIGGER refuse;");

    runTask(r.groupMembershipStatesReplace("group:a", {}));
    EXPECT_TRUE(members(*db, "group:a").isEmpty());
    EXPECT_TRUE(runTask(r.groupMembershipStatesList("group:a")).empty());
}

TEST(AppDbRooms, MembershipUpsertKeepsCreationTimeAndRebuildsMembers)
{
    TestRuntime env;
    auto db = env.openStore();
    auto& r = db->rooms();
    runTask(r.groupMembershipStateUpsert({"group:a", "p", " ", "active", QString("vip"), 1000}));
    EXPECT_EQ(members(*db, "group:a"), QStringList({"p"}));
    auto s = runTask(r.groupMembershipStateGet(" group:a ", " p "));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->role, "member");
    EXPECT_EQ(s->tag, "vip");
    EXPECT_EQ(s->createdAtMs, 1000);

    runTask(r.groupMembershipStateUpsert({"group:a", "p", "admin", "active", std::nullopt, 5000}));
    s = runTask(r.groupMembershipStateGet("group:a", "p"));
    EXPECT_EQ(s->createdAtMs, 1000); // kept by default
    EXPECT_EQ(s->tag, std::nullopt); // a tag not given again is cleared
    runTask(r.groupMembershipStateUpsert({"group:a", "p", "admin", "active", std::nullopt, 5000, false}));
    EXPECT_EQ(runTask(r.groupMembershipStateGet("group:a", "p"))->createdAtMs, 5000);

    runTask(r.groupMembershipStateUpsert({"group:a", "p", "", "left", std::nullopt}));
    EXPECT_TRUE(members(*db, "group:a").isEmpty());
    runTask(r.groupMembershipStateUpsert({"group:a", "p", "", " ", std::nullopt})); // blank status: nothing
    EXPECT_EQ(runTask(r.groupMembershipStateGet("group:a", "p"))->status, "left");

    runTask(r.groupAdminsReplace("group:a", {"x", " x ", "", "y"}));
    EXPECT_EQ(column(runTask(r.groupAdminsList("group:a")), "profile_id"), QStringList({"x", "y"}));
}

TEST(AppDbRooms, SettingsKeepKindParentAndCreation)
{
    TestRuntime env;
    auto db = env.openStore();
    auto& r = db->rooms();
    GroupSettingsRecord s;
    s.groupId = "group:t";
    s.ownerProfileId = "owner";
    s.reactionsMode = "all";
    s.membershipVersion = -3;
    s.avatarPath = QString("/a.png");
    s.roomKind = QString("topic");
    s.parentRoomId = QString("group:p");
    runTask(r.groupSettingsUpsert(s));
    const int64_t created = env.nowMs();
    env.advanceMs(10);
    s.avatarPath.reset();
    s.roomKind.reset();
    s.parentRoomId.reset();
    runTask(r.groupSettingsUpsert(s));
    auto row = runTask(r.groupSettingsGet("group:t"));
    EXPECT_EQ(row->text(u"room_kind"), "topic");
    EXPECT_EQ(row->text(u"parent_room_id"), "group:p");
    EXPECT_TRUE(row->isNull(u"avatar_path"));
    EXPECT_EQ(row->integer(u"membership_version"), 0);
    EXPECT_EQ(row->integer(u"created_at_ms"), created);
    EXPECT_EQ(runTask(r.groupSettingsTopicParents()).value("group:t"), "group:p");
    EXPECT_EQ(runTask(r.groupSettingsChildRoomIds(" group:p ")), QStringList({"group:t"}));
    EXPECT_EQ(runTask(r.groupSettingsGetForGroups({"group:t", "nope"})).size(), 1);
}

TEST(AppDbRooms, InviteLinksBySlugAndRevocation)
{
    TestRuntime env;
    auto db = env.openStore();
    auto& r = db->rooms();
    runTask(r.groupInviteLinkUpsert({"l1", "group:a", "join", "alice", 0, 0, -1, false, false, " ", 100, 100}));
    auto l1 = runTask(r.groupInviteLinkGet("l1"));
    EXPECT_TRUE(l1->isNull(u"expires_at_ms"));
    EXPECT_TRUE(l1->isNull(u"max_uses"));
    EXPECT_EQ(l1->integer(u"use_count"), 0);
    EXPECT_EQ(l1->text(u"allowed_role"), "member");
    runTask(r.groupInviteLinkUpsert({"l1", "group:a", "join", "alice", 0, 0, 0, false, false, "", 0, 200}));
    EXPECT_EQ(runTask(r.groupInviteLinkGet("l1"))->integer(u"created_at_ms"), 100);
    runTask(r.groupInviteLinkUpsert({"l2", "group:b", "join", "bob", 0, 0, 0, false, false, "", 0, 300}));
    EXPECT_EQ(runTask(r.groupInviteLinkGetBySlug(" ", " join "))->text(u"link_id"), "l2");
    EXPECT_EQ(runTask(r.groupInviteLinkGetBySlug("alice", "join"))->text(u"link_id"), "l1");
    EXPECT_FALSE(runTask(r.groupInviteLinkGetBySlug("carol", "join")));
    runTask(r.groupInviteLinkSetRevoked("l1"));
    EXPECT_EQ(runTask(r.groupInviteLinkGet("l1"))->integer(u"is_revoked"), 1);
    runTask(r.groupInviteLinksDeleteForGroup("group:a"));
    EXPECT_TRUE(runTask(r.groupInviteLinksList("group:a")).empty());
}

TEST(AppDbRooms, CallSnapshotIsReplacedWhole)
{
    TestRuntime env;
    auto db = env.openStore();
    auto& r = db->rooms();
    RoomCallSnapshot s;
    s.groupId = " group:a ";
    s.callId = "c1";
    s.createdByProfileId = "p";
    s.createdByDeviceId = "d";
    s.startedAtMs = -5;
    RoomCallParticipant one;
    one.profileId = "p";
    one.deviceId = "d";
    one.joinState = " ";
    one.muted = true;
    RoomCallParticipant again = one;
    again.muted = false;
    again.speaking = true;
    RoomCallParticipant noDevice = one;
    noDevice.deviceId = " ";
    s.participants = {one, noDevice, again};
    runTask(r.roomCallSnapshotReplace(s));
    auto got = runTask(r.roomCallSnapshotGet("group:a"));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->state, "active");
    EXPECT_EQ(got->mediaType, "audio");
    EXPECT_EQ(got->startedAtMs, 0);
    ASSERT_EQ(got->participants.size(), 1u);
    EXPECT_EQ(got->participants[0].joinState, "joined");
    EXPECT_TRUE(got->participants[0].speaking);
    EXPECT_FALSE(got->participants[0].muted);
    EXPECT_EQ(runTask(r.roomCallActiveGroupIdsList()), QStringList({"group:a"}));
    s.endedAtMs = 9;
    runTask(r.roomCallSnapshotReplace(s));
    EXPECT_TRUE(runTask(r.roomCallActiveGroupIdsList()).isEmpty());
    s.callId = " ";
    runTask(r.roomCallSnapshotReplace(s));
    EXPECT_FALSE(runTask(r.roomCallSnapshotGet("group:a")));
    EXPECT_EQ(count(env, "SELECT count(*) FROM room_call_participants"), 0);
}

TEST(AppDbRooms, PostingTopicsAndDeferredItems)
{
    TestRuntime env;
    auto db = env.openStore();
    auto& r = db->rooms();
    runTask(r.groupPostingStateUpsert("group:a", " ", 1, 2, 3));
    EXPECT_EQ(count(env, "SELECT count(*) FROM group_posting_state"), 0);
    runTask(r.groupPostingStateUpsert("group:a", "me", 1, 2, 3));
    EXPECT_EQ(runTask(r.groupPostingStateNextAllowedAtMs(" group:a ", "me")), 2);
    addEvent(*db, eventRow("local:m", "group:a", 50, "msg", "dev"));
    addEvent(*db, eventRow("local:s", "group:a", 60, "sticker", "dev"));
    addEvent(*db, eventRow("in", "group:a", 70, "msg", "dev"));
    EXPECT_EQ(runTask(r.groupLatestOwnPostAtMs("group:a", "dev")), 50);

    runTask(r.roomTopicsSet("group:a", 200, "[2]"));
    runTask(r.roomTopicsSet("group:a", 100, "[1]"));
    EXPECT_EQ(runTask(r.roomTopicsGet("group:a")), (RoomTopics{200, "[2]"}));
    runTask(r.roomTopicsSet("group:a", 200, "[3]"));
    EXPECT_EQ(runTask(r.roomTopicsGet("group:a"))->topicsJson, "[3]");

    runTask(r.deferredRoomInboundUpsert({"s1", "group:a", "p", QString(" "), std::nullopt, " m1 ", QString("c"), 10}));
    runTask(r.deferredRoomInboundUpsert({"s1", "group:a", "p", std::nullopt, QString("cmd"), "", std::nullopt, 99}));
    runTask(r.deferredRoomInboundUpsert({"s2", "group:b", "p", QString("d"), QString("cmd"), "", std::nullopt, 20}));
    const auto held = runTask(r.deferredRoomInboundListForGroup("group:a"));
    ASSERT_EQ(held.size(), 1u);
    EXPECT_TRUE(held[0].isNull(u"sender_device_id"));
    EXPECT_EQ(held[0].text(u"msg_id"), "m1");
    EXPECT_EQ(held[0].text(u"ciphertext_b64"), "c");
    auto groups = runTask(r.deferredRoomInboundGroupIds());
    groups.sort();
    EXPECT_EQ(groups, QStringList({"group:a", "group:b"}));
    EXPECT_EQ(runTask(r.deferredRoomInboundPrune(10)), 1);
}

TEST(AppDbRooms, DeleteRoomLocalDataKeepsKeysAndTopics)
{
    TestRuntime env;
    auto db = env.openStore();
    auto& r = db->rooms();
    runTask(db->conversations().convoEnsureGroup("group:a", QString("A")));
    addEvent(*db, eventRow("local:m", "group:a", 1, "msg", "me", "sent"));
    runTask(db->events().messageReactionUpsert("local:m", "group:a", "p", "+", std::nullopt, std::nullopt));
    runTask(r.groupMembershipStatesReplace("group:a", {membership("p", "active", 1)}));
    runTask(r.groupAdminsReplace("group:a", {"p"}));
    runTask(r.roomTopicsSet("group:a", 1, "[]"));
    {
        auto raw = env.rawStore();
        addOutboxRow(*raw, "o", "local:m", "group:a");
        raw->execScript("INSERT INTO room_send_keys(room_id, epoch, chain_key, counter, created_at_ms) "
                        "VALUES('group:a', 1, x'00', 0, 1);");
    }
    runTask(r.deleteRoomLocalData(" group:a "));
    for (const char* t : {"conversations", "events", "outbox", "message_reactions", "group_members", "group_admins",
             "group_memberships"}) {
        EXPECT_EQ(count(env, (QString("SELECT count(*) FROM ") + t).toUtf8().constData()), 0) << t;
    }
    EXPECT_EQ(count(env, "SELECT count(*) FROM room_send_keys"), 1);
    EXPECT_EQ(count(env, "SELECT count(*) FROM room_topics"), 1);
}

TEST(AppDbRooms, ConvergenceQueriesAndWirePruning)
{
    TestRuntime env;
    auto db = env.openStore();
    auto& r = db->rooms();
    auto sent = [&](const char* id, const char* convo, int64_t at, const char* type = "msg") {
        auto e = eventRow(id, convo, at, type, "me", "sent");
        e.payloadEventId = QString("p-") + id;
        addEvent(*db, e);
    };
    sent("a", "group:r", 100);
    sent("sys", "group:s", 100, "sys");
    sent("d", "bob", 100);
    sent("q", "req:x", 100);
    sent("dv", "dev:y", 100);
    auto later = eventRow("sched", "carol", 10, "msg", "me", "sent");
    later.scheduledAtMs = 10'000;
    addEvent(*db, later);
    auto rooms = runTask(r.roomIdsWithUndeliveredSends(1000));
    rooms.sort();
    EXPECT_EQ(rooms, QStringList({"group:r", "group:s"}));
    auto convos = runTask(r.convoIdsWithUndeliveredSends(1000));
    convos.sort();
    EXPECT_EQ(convos, QStringList({"bob", "dev:y"}));
    EXPECT_EQ(runTask(r.roomIdsWithRecentSends(50, "me", 1000)), QStringList({"group:r"}));

    EXPECT_EQ(runTask(r.roomSendsMissingReceiptFrom("m", "group:r", "me", 1000))->text(u"event_id"), "a");
    {
        auto raw = env.rawStore();
        raw->execScript("INSERT INTO room_outbound_wires VALUES('p-a', 'group:r', 3, 'd2lyZQ==', 100);"
                        "INSERT INTO room_outbound_wires VALUES('p-gone', 'group:r', 3, 'x', 5000);");
    }
    EXPECT_EQ(
        column(runTask(r.roomSendsOwedTo(0, "m", "group:r", "me", 1000)), "payload_event_id"), QStringList({"p-a"}));
    EXPECT_EQ(runTask(r.roomOutboundWireGet("p-a")), (RoomOutboundWire{3, "group:r", "d2lyZQ=="}));
    runTask(r.roomOutboundMarkResent(500, "m", "p-a"));
    EXPECT_TRUE(runTask(r.roomSendsOwedTo(0, "m", "group:r", "me", 1000)).empty());
    runTask(r.roomOutboundEnvelopesClear());
    EXPECT_EQ(runTask(r.roomSendsOwedTo(0, "m", "group:r", "me", 1000)).size(), 1u);
    runTask(r.roomOutboundPrune(50)); // "p-gone" has no event: removed whatever its age
    EXPECT_EQ(count(env, "SELECT count(*) FROM room_outbound_wires"), 1);
    runTask(r.roomOutboundPrune(101));
    EXPECT_TRUE(runTask(r.roomSendsOwedTo(0, "m", "group:r", "me", 1000)).empty());
}
