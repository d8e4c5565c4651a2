// The conversation list, history paging and read marking of the controller
// over a real SQLCipher store: rows are written through the store's own
// operations and read back the way the interface reads them.

#include "app/app_controller.h"
#include "app_controller_peer.h"

#include "core/change_hub.h"
#include "storage/app_db_contacts.h"
#include "storage/app_db_conversations.h"
#include "storage/app_db_events.h"
#include "storage/app_db_receipts.h"
#include "support/list_fields.h"

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

using Peer = AppControllerTestPeer;

const QString kMe = QStringLiteral("prof-me-000000001");
const QString kThisDevice = QStringLiteral("dev-me-1");

class ConversationsTest : public RuntimeTest {
protected:
    void SetUp() override
    {
        PreferencesStore& p = installPrefs();
        p.setString(QStringLiteral("device_id"), kThisDevice);
        p.setString(QStringLiteral("profile_id"), kMe);
        c = std::make_unique<AppController>(ctx);
        Peer::setUnreachableServers(*c);
        drive(c->init());
    }
    void TearDown() override
    {
        drive(c->dispose());
        c.reset();
    }

    AppDb& db() { return *c->db(); }
    void event(const QString& convo, const QString& id, int64_t at, const QString& sender,
        const QString& state = QStringLiteral("received"))
    {
        drive(db().conversations().convoEnsure1to1(convo));
        EventInsert e;
        e.eventId = id;
        e.convoId = convo;
        e.type = QStringLiteral("msg");
        e.senderDeviceId = sender;
        e.ciphertextB64 = QStringLiteral("AA==");
        e.createdAtMs = at;
        e.localState = state;
        e.payloadEventId = QStringLiteral("p-") + id;
        drive(db().events().insertEvent(e));
        drive(db().conversations().convoTouch(convo, at));
    }
    QStringList ids(const QList<ChatEvent>& events) { return fieldsOf(events, &ChatEvent::eventId); }
    QStringList convoIds(const QList<Conversation>& list) { return fieldsOf(list, &Conversation::convoId); }
    // A list load after the first one's maintenance has run.
    QList<Conversation> settledList()
    {
        drive(c->listConversations());
        drainEvents();
        return drive(c->listConversations());
    }

    std::unique_ptr<AppController> c;
};

TEST_F(ConversationsTest, TheListOrdersNamesAndCountsFromTheStore)
{
    const int64_t t = nowMs();
    // Activity times after the rows' creation (a touch never lowers them).
    event(QStringLiteral("prof-old-000000001"), QStringLiteral("e1"), t + 3000, QStringLiteral("dev-old"));
    event(QStringLiteral("prof-new-000000001"), QStringLiteral("e2"), t + 5000, QStringLiteral("dev-new"));
    event(QStringLiteral("prof-new-000000001"), QStringLiteral("e3"), t + 5100, kThisDevice, QStringLiteral("sent"));
    event(QStringLiteral("prof-pin-000000001"), QStringLiteral("e4"), t + 1000, QStringLiteral("dev-pin"));
    event(QStringLiteral("prof-arc-000000001"), QStringLiteral("e5"), t + 9000, QStringLiteral("dev-arc"));
    drive(db().conversations().convoSetPinned(QStringLiteral("prof-pin-000000001"), true));
    drive(db().conversations().convoSetArchived(true, QStringLiteral("prof-arc-000000001")));
    drive(db().contacts().contactUpsert(QStringLiteral("Olga"), QStringLiteral("prof-old-000000001"), true));
    ProfileMetaRecord meta;
    meta.profileId = QStringLiteral("prof-new-000000001");
    meta.nickname = QStringLiteral("Nina");
    meta.privacyAudienceJson = QStringLiteral(R"({"last_seen":"contacts"})");
    meta.updatedAtMs = t;
    drive(db().contacts().profileMetaUpsert(meta));
    drive(db().contacts().profileMetaUpdateLastSeen(QStringLiteral("prof-new-000000001"), t - 100));

    const auto list = settledList();
    EXPECT_EQ(convoIds(list),
        QStringList({QStringLiteral("prof-pin-000000001"), QStringLiteral("prof-new-000000001"),
            QStringLiteral("prof-old-000000001"), QStringLiteral("prof-arc-000000001")}));
    EXPECT_EQ(list.at(1).title, QStringLiteral("Nina"));
    EXPECT_EQ(list.at(1).unreadCount, 1); // this device's own row does not count
    EXPECT_FALSE(list.at(1).lastSeenAtMs.has_value()); // "contacts" and no contact row
    EXPECT_EQ(list.at(2).title, QStringLiteral("Olga"));
    EXPECT_EQ(list.at(0).title, QStringLiteral("prof-pin-000000001"));
    EXPECT_TRUE(list.at(3).archivedAtMs.has_value());

    drive(db().contacts().contactUpsert(std::nullopt, QStringLiteral("prof-new-000000001")));
    advanceMs(700);
    EXPECT_EQ(drive(c->listConversations()).at(1).lastSeenAtMs, t - 100);
}

TEST_F(ConversationsTest, TheListIsReusedFor600MsAndDroppedByAChange)
{
    event(QStringLiteral("prof-a-0000000001"), QStringLiteral("e1"), nowMs(), QStringLiteral("dev-a"));
    ASSERT_EQ(settledList().size(), 1);
    event(QStringLiteral("prof-b-0000000001"), QStringLiteral("e2"), nowMs(), QStringLiteral("dev-b"));
    advanceMs(500);
    EXPECT_EQ(drive(c->listConversations()).size(), 1);
    advanceMs(200);
    EXPECT_EQ(drive(c->listConversations()).size(), 2);

    event(QStringLiteral("prof-c-0000000001"), QStringLiteral("e3"), nowMs(), QStringLiteral("dev-c"));
    advanceMs(200);
    c->changes().add(QStringLiteral("conversations"));
    drainEvents();
    EXPECT_EQ(drive(c->listConversations()).size(), 3);
}

// Without a store the list loads at once, before its shared load is handed
// back: the caller does not read the load from the slot its end just cleared
// (the sanitizer build reports that read), and a later call loads again.
TEST(ConversationsWithoutAStore, TheListIsEmptyEachTime)
{
    TestRuntime rt;
    rt.installPrefs();
    AppController c(rt.ctx);
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(rt.drive(c.listConversations()).isEmpty());
        rt.advanceMs(700);
    }
    rt.drive(c.dispose());
}

TEST(ConversationTopicFold, ARoomIsListedOnceWithItsTopicsCounts)
{
    auto conv = [](const char* id, int64_t unread, int64_t at) {
        Conversation c;
        c.convoId = QString::fromLatin1(id);
        c.unreadCount = unread;
        c.lastEventAtMs = at;
        return c;
    };
    const QList<Conversation> list = {conv("group:t1", 2, 50), conv("direct", 0, 40), conv("group:room", 1, 10),
        conv("group:t2", 3, 70), conv("group:orphan", 4, 5)};
    const QHash<QString, QString> parents = {{QStringLiteral("group:t1"), QStringLiteral("group:room")},
        {QStringLiteral("group:t2"), QStringLiteral("group:room")},
        {QStringLiteral("group:orphan"), QStringLiteral("group:gone")}};
    const QList<Conversation> folded = foldPrivateTopicConversations(list, parents);
    ASSERT_EQ(folded.size(), 3);
    EXPECT_EQ(folded.at(0).convoId, QStringLiteral("group:room"));
    EXPECT_EQ(folded.at(0).unreadCount, 6);
    EXPECT_EQ(folded.at(0).lastEventAtMs, 70);
    EXPECT_EQ(folded.at(1).convoId, QStringLiteral("direct"));
    EXPECT_EQ(folded.at(2).convoId, QStringLiteral("group:orphan"));
    EXPECT_EQ(foldPrivateTopicConversations(list, {}).size(), list.size());
}

TEST_F(ConversationsTest, PagesContinueExactlyAfterTheirCursorAcrossEqualTimes)
{
    const QString peer = QStringLiteral("prof-p-0000000001");
    for (int i = 0; i < 5; ++i) {
        event(peer, QStringLiteral("s%1").arg(i), 1000, QStringLiteral("dev-p"));
    }
    event(peer, QStringLiteral("later"), 2000, QStringLiteral("dev-p"));
    event(peer, QStringLiteral("earlier"), 500, QStringLiteral("dev-p"));

    EXPECT_EQ(ids(drive(c->loadEvents(peer, true, std::nullopt, 3))),
        QStringList({QStringLiteral("later"), QStringLiteral("s4"), QStringLiteral("s3")}));
    EXPECT_EQ(ids(drive(c->loadEvents(peer, true, int64_t{1000}, 2))),
        QStringList({QStringLiteral("s4"), QStringLiteral("s3")}));
    EXPECT_EQ(ids(drive(c->loadOlderEvents(peer, 1000, QStringLiteral("s2")))),
        QStringList({QStringLiteral("s1"), QStringLiteral("s0"), QStringLiteral("earlier")}));
    // A cursor row that is gone: strictly older times only.
    EXPECT_EQ(
        ids(drive(c->loadOlderEvents(peer, 1000, QStringLiteral("gone")))), QStringList({QStringLiteral("earlier")}));
    EXPECT_TRUE(drive(c->loadOlderEvents(peer, 0, QStringLiteral("s2"))).isEmpty());
    EXPECT_EQ(drive(c->chatEventsNewerCount(1000, peer)), 1);
    EXPECT_EQ(drive(c->chatNewerBoundMs(500, peer, 1)), 1000);
    EXPECT_EQ(drive(c->chatNewerBoundMs(500, peer, 7)), std::nullopt);
    EXPECT_EQ(drive(c->chatEventWindowNeeded(peer, QStringLiteral("p-earlier"))), 7);
    EXPECT_TRUE(drive(c->chatEventExists(peer, QStringLiteral("p-s1"))));
    EXPECT_FALSE(drive(c->chatEventExists(peer, QStringLiteral("p-nope"))));
    // An accepted request's id reads the direct chat's events.
    EXPECT_EQ(drive(c->loadEvents(QStringLiteral("req:") + peer)).size(), 7);
}

TEST_F(ConversationsTest, MarkingReadStampsWithinTheBoundAndQueuesReadReceipts)
{
    const QString peer = QStringLiteral("prof-r-0000000001");
    event(peer, QStringLiteral("m1"), 1000, QStringLiteral("dev-r"));
    event(peer, QStringLiteral("m2"), 2000, QStringLiteral("dev-r"));
    event(peer, QStringLiteral("m3"), 3000, QStringLiteral("dev-r"));

    drive(c->markChatRead(peer, int64_t{2000}));
    EXPECT_EQ(drive(c->unreadCountForConvo(peer)), 1);
    EXPECT_EQ(countLog(QStringLiteral("partial=true")), 1);
    drainEvents();
    // No other device of this profile: no watermark goes out.
    EXPECT_EQ(countLog(QStringLiteral("read_mirror_sent")), 0);

    // Three calls while a pass runs: one extra pass, without a bound.
    event(peer, QStringLiteral("m4"), 4000, QStringLiteral("dev-r"));
    auto first = c->markChatRead(peer, int64_t{3000});
    auto second = c->markChatRead(peer, int64_t{3500});
    auto third = c->markChatRead(peer);
    drive(std::move(first));
    drive(std::move(second));
    drive(std::move(third));
    EXPECT_EQ(drive(c->unreadCountForConvo(peer)), 0);
    const auto receipts = drive(db().receipts().pendingReceiptList(10));
    EXPECT_EQ(receipts.size(), 4u);
    for (const auto& r : receipts) {
        EXPECT_EQ(r.status, QStringLiteral("read"));
        EXPECT_EQ(r.peerProfileId, peer);
    }
}

TEST_F(ConversationsTest, TheChatWithOneselfAndUnresolvedDevicesAreMarkedWithoutReceipts)
{
    event(kMe, QStringLiteral("own1"), 1000, QStringLiteral("dev-me-2"));
    event(QStringLiteral("dev:dev-x"), QStringLiteral("x1"), 1000, QStringLiteral("dev-x"));
    drive(c->markChatRead(kMe));
    drive(c->markChatRead(QStringLiteral("dev:dev-x")));
    EXPECT_EQ(drive(c->unreadCountForConvo(kMe)), 0);
    EXPECT_EQ(drive(c->unreadCountForConvo(QStringLiteral("dev:dev-x"))), 0);
    EXPECT_TRUE(drive(db().receipts().pendingReceiptList(10)).empty());
    // A request that was never accepted is not marked.
    event(QStringLiteral("req:prof-q-0000000001"), QStringLiteral("q1"), 1000, QStringLiteral("dev-q"));
    drive(c->markChatRead(QStringLiteral("req:prof-q-0000000001")));
    EXPECT_EQ(drive(c->unreadCountForConvo(QStringLiteral("req:prof-q-0000000001"))), 1);
}

} // namespace
} // namespace quorvell::test
