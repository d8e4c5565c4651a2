#include "app_db_history_fixture.h"

#include "storage/app_db_contacts.h"
#include "storage/app_db_requests.h"

using namespace quorvell;
using namespace quorvell::test;

namespace {

void addPendingReceipt(SqlDatabase& raw, const QString& payload, const QString& convo)
{
    raw.exec("INSERT INTO pending_receipts(peer_device_id, payload_event_id, peer_profile_id, convo_id, status, "
             "created_at_ms, updated_at_ms) VALUES('dev', ?, 'bob', ?, 'read', 1, 1);",
        payload, convo);
}

} // namespace

TEST(AppDbRequests, AcceptMovesEventsOutboxAndReceiptsTogether)
{
    TestRuntime env;
    auto db = env.openStore();
    runTask(db->requests().convoEnsureRequest("bob"));
    runTask(db->requests().requestUpsert("bob"));
    const int64_t future = env.nowMs() + 60'000;
    addEvent(*db, eventRow("e1", "req:bob", 10));
    addEvent(*db, eventRow("local:e2", "req:bob", future, "msg", "me", "pending"));
    {
        auto raw = env.rawStore();
        addOutboxRow(*raw, "m1", "local:e2", "req:bob");
        addPendingReceipt(*raw, "p-e1", "req:bob");
        // A failure at the last step must undo every earlier one.
        raw->execScript("CREATE TRIGGER refuse BEFORE DELETE ON requests "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    }
    EXPECT_THROW(runTask(db->requests().requestAccept("bob")), SqlError);
    EXPECT_EQ(count(env, "SELECT count(*) FROM events WHERE convo_id = 'req:bob'"), 2);
    EXPECT_EQ(count(env, "SELECT count(*) FROM outbox WHERE convo_id = 'req:bob'"), 1);
    EXPECT_EQ(count(env, "SELECT count(*) FROM conversations WHERE convo_id = 'bob'"), 0);
    EXPECT_EQ(count(env, "SELECT count(*) FROM contacts"), 0);

    env.rawStore()->execScript("DROP TRIGGER refuse;");
    runTask(db->requests().requestAccept("bob"));
    EXPECT_EQ(count(env, "SELECT count(*) FROM events WHERE convo_id = 'bob'"), 2);
    EXPECT_EQ(count(env, "SELECT count(*) FROM outbox WHERE convo_id = 'bob'"), 1);
    EXPECT_EQ(count(env, "SELECT count(*) FROM pending_receipts WHERE convo_id = 'bob'"), 1);
    EXPECT_EQ(count(env, "SELECT count(*) FROM conversations WHERE convo_id = 'req:bob'"), 0);
    EXPECT_EQ(runTask(db->requests().requestStatus("bob")), std::nullopt);
    auto convo = runTask(db->conversations().convoGet("bob"));
    ASSERT_TRUE(convo);
    EXPECT_EQ(convo->text(u"kind"), "1to1");
    EXPECT_EQ(convo->integer(u"last_event_at_ms"), future);
    auto contact = runTask(db->contacts().contactGet("bob"));
    ASSERT_TRUE(contact);
    EXPECT_TRUE(contact->isNull(u"display_name"));
}

TEST(AppDbRequests, AcceptKeepsAnExistingContactAndEnsureKeepsFirstTimes)
{
    TestRuntime env;
    auto db = env.openStore();
    runTask(db->contacts().contactUpsert(QString("Bobby"), "bob"));
    runTask(db->contacts().contactSetEmoji(QString(" * "), "bob"));
    runTask(db->requests().convoEnsureRequest("bob"));
    const int64_t first = env.nowMs();
    env.advanceMs(100);
    runTask(db->requests().convoEnsureRequest("bob"));
    EXPECT_EQ(runTask(db->conversations().convoGet("req:bob"))->integer(u"created_at_ms"), first);
    runTask(db->requests().requestAccept("bob"));
    auto contact = runTask(db->contacts().contactGet("bob"));
    EXPECT_EQ(contact->text(u"display_name"), "Bobby");
    EXPECT_EQ(contact->text(u"contact_emoji"), "*");
    // No events: the direct conversation's activity time is the accept time.
    EXPECT_EQ(runTask(db->conversations().convoGet("bob"))->integer(u"last_event_at_ms"), env.nowMs());
}

TEST(AppDbRequests, RebindMovesEveryRecordOrNothing)
{
    TestRuntime env;
    auto db = env.openStore();
    EXPECT_TRUE(runTask(db->requests().rebindProfileId("same", "same")));
    runTask(db->contacts().contactUpsert(QString("Old"), "old"));
    runTask(db->contacts().contactDeviceUpsert({"old", "d1", "ik", "spk", "sig"}));
    runTask(db->requests().requestUpsert("old"));
    runTask(db->conversations().convoEnsure1to1("old"));
    runTask(db->requests().convoEnsureRequest("old"));
    addEvent(*db, eventRow("e1", "old", 1));
    addEvent(*db, eventRow("e2", "req:old", 2));
    runTask(db->contacts().profileMetaUpsert({"old", QString("nick")}));
    env.rawStore()->execScript("INSERT INTO pending_no_device_send(local_event_id, profile_id, payload_b64, "
                               "created_at_ms) VALUES('l1', 'old', 'x', 1);");

    runTask(db->contacts().profileMetaUpsert({"taken"}));
    EXPECT_FALSE(runTask(db->requests().rebindProfileId("taken", "old")));
    EXPECT_EQ(count(env, "SELECT count(*) FROM contacts WHERE contact_profile_id = 'old'"), 1);

    EXPECT_TRUE(runTask(db->requests().rebindProfileId("new", "old")));
    for (const char* q : {"SELECT count(*) FROM contacts WHERE contact_profile_id = 'new'",
             "SELECT count(*) FROM contact_devices WHERE contact_profile_id = 'new'",
             "SELECT count(*) FROM requests WHERE contact_profile_id = 'new'",
             "SELECT count(*) FROM conversations WHERE convo_id = 'new' AND peer_profile_id = 'new'",
             "SELECT count(*) FROM conversations WHERE convo_id = 'req:new' AND peer_profile_id = 'new'",
             "SELECT count(*) FROM events WHERE convo_id = 'new'",
             "SELECT count(*) FROM events WHERE convo_id = 'req:new'",
             "SELECT count(*) FROM pending_no_device_send WHERE profile_id = 'new'",
             "SELECT count(*) FROM profile_meta WHERE profile_id = 'new'"}) {
        EXPECT_EQ(count(env, q), 1) << q;
    }
    EXPECT_EQ(count(env, "SELECT count(*) FROM conversations WHERE convo_id LIKE '%old'"), 0);
}

TEST(AppDbRequests, BlockingAndRequestRows)
{
    TestRuntime env;
    auto db = env.openStore();
    auto& r = db->requests();
    EXPECT_FALSE(runTask(r.blockedProfileIsBlocked("p")));
    const int64_t first = env.nowMs();
    runTask(r.blockedProfileSet(true, "p"));
    env.advanceMs(5);
    runTask(r.blockedProfileSet(true, "p"));
    EXPECT_TRUE(runTask(r.blockedProfileIsBlocked("p")));
    EXPECT_EQ(runTask(r.blockedProfilesList()).at(0).integer(u"created_at_ms"), first);
    runTask(r.blockedProfileSet(false, "p"));
    EXPECT_FALSE(runTask(r.blockedProfileIsBlocked("p")));

    runTask(r.requestUpsert("q"));
    env.advanceMs(5);
    runTask(r.requestUpsert("q"));
    EXPECT_EQ(runTask(r.requestStatus("q")), "blocked");
    EXPECT_EQ(count(env, "SELECT created_at_ms FROM requests WHERE contact_profile_id = 'q'"), first + 5);
    env.rawStore()->execScript("INSERT INTO requests VALUES('z', 'pending', 1, 1);");
    EXPECT_EQ(column(runTask(r.requestsListPending()), "contact_profile_id"), QStringList({"z"}));
    runTask(r.requestDelete("q"));
    EXPECT_EQ(runTask(r.requestStatus("q")), std::nullopt);
}
