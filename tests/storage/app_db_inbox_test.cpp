#include "delivery_test_support.h"

#include "storage/app_db_contacts.h"
#include "storage/app_db_inbox.h"
#include "storage/app_db_keys.h"
#include "storage/app_db_requests.h"

using namespace quorvell;
using namespace quorvell::test;

namespace {

QStringList msgIds(const std::vector<InboxQuarantineRow>& rows)
{
    QStringList out;
    for (const auto& r : rows) {
        out << r.msgId;
    }
    return out;
}

} // namespace

TEST(AppDbInbox, SeenSetAndQuarantineKeepTheFirstWrite)
{
    TestRuntime env;
    auto db = env.openStore();
    auto raw = env.rawStore();
    const int64_t first = env.nowMs();
    runTask(db->inbox().inboxMarkSeen(QStringLiteral("m")));
    env.advanceMs(5'000);
    runTask(db->inbox().inboxMarkSeen(QStringLiteral("m")));
    EXPECT_EQ(raw->queryInt("SELECT seen_at_ms FROM inbox_seen"), first);
    EXPECT_TRUE(runTask(db->inbox().inboxHasSeen(QStringLiteral("m"))));
    EXPECT_FALSE(runTask(db->inbox().inboxHasSeen(QStringLiteral("n"))));

    runTask(db->inbox().inboxQuarantineUpsert(
        QStringLiteral("q"), QStringLiteral("c1"), 100, QStringLiteral(" s "), QStringLiteral(" ")));
    runTask(db->inbox().inboxQuarantineMarkAttempt(QStringLiteral("q"), 150));
    runTask(db->inbox().inboxQuarantineUpsert(
        QStringLiteral("q"), QStringLiteral("c2"), 200, QStringLiteral("t"), QStringLiteral("att")));
    EXPECT_EQ(raw->queryText("SELECT ciphertext_b64 || ',' || created_at_ms || ',' || attempts || ',' || "
                             "sender_device_id || ',' || quote(attested_from_device_id) FROM inbox_quarantine"),
        QStringLiteral("c1,100,1,s,NULL"));
    EXPECT_EQ(runTask(db->inbox().inboxQuarantineCiphertext(QStringLiteral(" q "))), QStringLiteral("c1"));
    EXPECT_EQ(runTask(db->inbox().inboxQuarantineCountForSender(QStringLiteral(" s"))), 1);
    EXPECT_EQ(runTask(db->inbox().inboxQuarantineCountForSender(QStringLiteral(" "))), 0);
    EXPECT_TRUE(runTask(db->inbox().inboxQuarantineListForSender(QString())).empty());
    EXPECT_TRUE(runTask(db->inbox().inboxQuarantineDelete(QStringLiteral("q"))));
    EXPECT_FALSE(runTask(db->inbox().inboxQuarantineDelete(QStringLiteral("q"))));
}

// Which rows are replayed and which cool down: the two listings split the
// quarantine between them, and paging visits every replayable row once.
TEST(AppDbInbox, ReplayAndCoolingListsSplitTheQuarantine)
{
    TestRuntime env;
    auto db = env.openStore();
    auto raw = env.rawStore();
    const int64_t now = 10'000'000;
    struct Row {
        const char* id;
        int64_t created, attempts, lastAttempt, nacked;
        bool replayable;
    };
    const Row rows[] = {
        {"fresh", 1, 0, 0, 0, true},
        {"two", 2, 2, now - 60'000, 0, true},
        {"cool10m", 3, 3, now - 600'000, 500, false},
        {"cool59m", 3, 7, now - 3'540'000, 0, false},
        {"hour", 4, 3, now - 3'600'000, 0, true},
        {"future", 5, 9, now + 300'000, 0, true},
    };
    for (const auto& r : rows) {
        raw->exec("INSERT INTO inbox_quarantine(msg_id, ciphertext_b64, created_at_ms, attempts, last_attempt_at_ms, "
                  "nacked_at_ms) VALUES(?, 'x', ?, ?, ?, ?);",
            QString::fromLatin1(r.id), r.created, r.attempts, r.lastAttempt, r.nacked);
    }
    QStringList replayable;
    QStringList cooling;
    for (const auto& r : rows) {
        (r.replayable ? replayable : cooling) << QString::fromLatin1(r.id);
    }
    EXPECT_EQ(msgIds(runTask(db->inbox().inboxQuarantineListReplayable(std::nullopt, now))), replayable);
    // Never NACKed first.
    EXPECT_EQ(msgIds(runTask(db->inbox().inboxQuarantineListCooling(now))), (QStringList{"cool59m", "cool10m"}));
    // Paging from a cursor continues after it, also within equal times.
    EXPECT_EQ(msgIds(runTask(db->inbox().inboxQuarantineListReplayable(InboxQuarantineCursor{2, "two"}, now))),
        (QStringList{"hour", "future"}));
    // 61 minutes after its last attempt a cooling row is replayable again.
    EXPECT_TRUE(msgIds(runTask(db->inbox().inboxQuarantineListReplayable(std::nullopt, now + 3'060'000)))
                    .contains(QStringLiteral("cool10m")));
    EXPECT_EQ(msgIds(runTask(db->inbox().inboxQuarantineListAll())).size(), 6);
}

TEST(AppDbInbox, NackClaimsOncePerInterval)
{
    TestRuntime env;
    auto db = env.openStore();
    runTask(db->inbox().inboxQuarantineUpsert(QStringLiteral("q"), QStringLiteral("c"), 1, std::nullopt, std::nullopt));
    struct Claim {
        int64_t at, interval;
        bool ok;
    };
    for (const Claim& c : {Claim{1'000'000, 600'000, true}, Claim{1'300'000, 600'000, false},
             Claim{1'600'000, 600'000, true}, Claim{1'600'000, 0, true}, Claim{1'600'001, 0, true}}) {
        EXPECT_EQ(runTask(db->inbox().inboxQuarantineClaimNack(QStringLiteral("q"), c.at, c.interval)), c.ok) << c.at;
    }
    EXPECT_FALSE(runTask(db->inbox().inboxQuarantineClaimNack(QStringLiteral("other"), 1, 0)));
}

TEST(AppDbInbox, PruneDropsTriedOldAndExcessRows)
{
    TestRuntime env;
    auto db = env.openStore();
    auto raw = env.rawStore();
    const int64_t now = 5'000'000'000;
    raw->execScript("BEGIN;");
    for (int i = 0; i < 2'003; ++i) {
        raw->exec("INSERT INTO inbox_quarantine(msg_id, sender_device_id, ciphertext_b64, created_at_ms, attempts) "
                  "VALUES(?, ?, 'x', ?, 1);",
            QStringLiteral("y%1").arg(i, 4, 10, QLatin1Char('0')), QStringLiteral("s%1").arg(i % 2), now - 1'000 + i);
    }
    raw->exec(
        "INSERT INTO inbox_quarantine(msg_id, ciphertext_b64, created_at_ms, attempts) VALUES('tried', 'x', ?, 50);",
        now);
    raw->exec("INSERT INTO inbox_quarantine(msg_id, ciphertext_b64, created_at_ms) VALUES('old', 'x', ?);",
        now - AppDbInbox::kMaxAgeMs - 1);
    raw->execScript("COMMIT;");
    EXPECT_EQ(runTask(db->inbox().inboxQuarantinePrune(now)), 5);
    EXPECT_EQ(runTask(db->inbox().inboxQuarantineCountAll()), 2'000);
    EXPECT_EQ(raw->queryText("SELECT min(msg_id) FROM inbox_quarantine"), QStringLiteral("y0003"));
    const auto senders = runTask(db->inbox().inboxQuarantineSendersWithOldest());
    ASSERT_EQ(senders.size(), 2u);
    EXPECT_EQ(senders[0].senderDeviceId, QStringLiteral("s1")); // y0003 is odd
    EXPECT_EQ(senders[0].cnt, 1'000);
    EXPECT_EQ(runTask(db->inbox().inboxQuarantineDeleteBySender(QStringLiteral("s1"))), 1'000);
    EXPECT_EQ(runTask(db->inbox().inboxQuarantineDeleteBySender(QStringLiteral(" "))), 0);
}

TEST(AppDbInbox, DecryptFailureCountersAndJournal)
{
    TestRuntime env;
    auto db = env.openStore();
    auto first = runTask(db->inbox().inboundDecryptFailureBump(QStringLiteral("m"), 5'000));
    EXPECT_EQ(first.attempts, 1);
    EXPECT_EQ(first.firstFailedAtMs, 5'000);
    auto second = runTask(db->inbox().inboundDecryptFailureBump(QStringLiteral("m"), 9'000));
    EXPECT_EQ(second.attempts, 2);
    EXPECT_EQ(second.firstFailedAtMs, 5'000);
    runTask(db->inbox().inboundDecryptFailureBump(QStringLiteral("young"), 20'000));
    runTask(db->inbox().inboundDecryptFailurePrune(10'000));
    EXPECT_EQ(runTask(db->inbox().inboundDecryptFailureBump(QStringLiteral("m"), 30'000)).attempts, 1);
    EXPECT_EQ(runTask(db->inbox().inboundDecryptFailureBump(QStringLiteral("young"), 30'000)).attempts, 2);
    runTask(db->inbox().inboundDecryptFailureClear(QStringLiteral("young")));
    EXPECT_EQ(runTask(db->inbox().inboundDecryptFailureBump(QStringLiteral("young"), 40'000)).firstFailedAtMs, 40'000);

    // A journal row written in a transaction that rolls back is gone with it.
    EXPECT_THROW(runTask(db->runInTransaction([](AppDb::Txn& txn) {
        AppDbInbox::inboundJournalPut(1, QStringLiteral("lost"), QStringLiteral("p"), std::nullopt, txn);
        throw std::runtime_error("ratchet write failed");
    })),
        std::runtime_error);
    EXPECT_FALSE(runTask(db->inbox().inboundJournalGet(QStringLiteral("lost"))));
    runTask(db->runInTransaction([](AppDb::Txn& txn) {
        AppDbInbox::inboundJournalPut(100, QStringLiteral("kept"), QStringLiteral("p"), QStringLiteral(" "), txn);
    }));
    runTask(db->inbox().inboundJournalPut(101, QStringLiteral("later"), QStringLiteral("q"), QStringLiteral(" s ")));
    const auto kept = runTask(db->inbox().inboundJournalGet(QStringLiteral("kept")));
    ASSERT_TRUE(kept);
    EXPECT_FALSE(kept->senderDeviceId);
    EXPECT_EQ(runTask(db->inbox().inboundJournalGet(QStringLiteral("later")))->senderDeviceId, QStringLiteral("s"));
    // The bound itself is included.
    EXPECT_EQ(runTask(db->inbox().inboundJournalPrune(100)), 1);
    runTask(db->inbox().inboundJournalDelete(QStringLiteral("later")));
    EXPECT_EQ(count(env, "SELECT count(*) FROM inbound_journal"), 0);
}

// The inbound path's reads on the caller's thread answer what the store's
// own lookups answer, for every standing a sender can have, and see writes
// that finished just before them.
TEST(AppDbInbox, InboundReadsAgreeWithTheStoreLookups)
{
    TestRuntime env;
    auto db = env.openStore();
    // No counter was ever written: the counters' table does not exist yet.
    const InboundLeftovers none = runTask(db->inbox().inboundLeftovers(QStringLiteral("m")));
    EXPECT_FALSE(none.quarantined);
    EXPECT_FALSE(none.failureCounted);

    runTask(db->contacts().contactUpsert(QString("Carol"), "carol"));
    runTask(db->requests().requestUpsert("rita"));
    runTask(db->requests().requestUpsert("rex"));
    runTask(db->requests().blockedProfileSet(true, "bert"));
    runTask(db->contacts().contactUpsert(QString("Bert"), "bert"));
    runTask(db->contacts().deviceProfileUpsert("dev-carol", "carol"));
    {
        auto raw = env.rawStore();
        raw->exec("UPDATE requests SET status = 'blocked' WHERE contact_profile_id = 'rex';");
        raw->exec("INSERT INTO events(event_id, convo_id, type, sender_device_id, ciphertext_b64, created_at_ms, "
                  "payload_event_id) VALUES('e1', 'carol', 'msg', 'dev-carol', 'AA==', 1, 'p-1');");
    }
    for (const char* who : {"carol", "rita", "rex", "bert", "stranger", ""}) {
        SCOPED_TRACE(who);
        const QString profile = QString::fromLatin1(who);
        const InboundSenderStanding s = runTask(db->inbox().inboundSenderStanding(profile, QStringLiteral("p-1")));
        const bool blocked = !profile.isEmpty() && runTask(db->requests().blockedProfileIsBlocked(profile));
        EXPECT_EQ(s.blocked, blocked);
        if (blocked || profile.isEmpty()) {
            EXPECT_FALSE(s.contact);
            EXPECT_FALSE(s.requestStatus);
        } else {
            const bool contact = runTask(db->contacts().contactGet(profile)).has_value();
            EXPECT_EQ(s.contact, contact);
            EXPECT_EQ(s.requestStatus, contact ? std::nullopt : runTask(db->requests().requestStatus(profile)));
        }
        EXPECT_EQ(s.convoOfPayload, QStringLiteral("carol"));
    }
    EXPECT_EQ(runTask(db->inbox().inboundSenderStanding(QStringLiteral("rex"), QString())).requestStatus,
        QStringLiteral("blocked"));
    EXPECT_FALSE(runTask(db->inbox().inboundSenderStanding(QString(), QStringLiteral("p-2"))).convoOfPayload);
    EXPECT_EQ(runTask(db->inbox().inboundDeviceProfile(QStringLiteral("dev-carol"))), QStringLiteral("carol"));
    EXPECT_FALSE(runTask(db->inbox().inboundDeviceProfile(QStringLiteral("dev-other"))));
    // Stored capabilities read back in the form a payload's list is
    // compared in, so an unchanged list is not written again.
    EXPECT_FALSE(runTask(db->inbox().inboundDeviceCaps(QStringLiteral("dev-carol"))));
    const QStringList caps{QStringLiteral("v3"), QStringLiteral("Room"), QStringLiteral("v3"), QStringLiteral("ack")};
    runTask(db->keys().deviceCapsPut(caps, QStringLiteral("dev-carol"), 7));
    EXPECT_EQ(runTask(db->inbox().inboundDeviceCaps(QStringLiteral(" dev-carol "))), QStringLiteral("Room,ack,v3"));

    // Leftovers appear with their writes and go with their clears.
    runTask(db->inbox().inboundDecryptFailureBump(QStringLiteral("m"), 5'000));
    runTask(db->inbox().inboxQuarantineUpsert(
        QStringLiteral("m"), QStringLiteral("c"), 100, QStringLiteral("s"), std::nullopt));
    InboundLeftovers left = runTask(db->inbox().inboundLeftovers(QStringLiteral("m")));
    EXPECT_TRUE(left.quarantined);
    EXPECT_TRUE(left.failureCounted);
    EXPECT_FALSE(runTask(db->inbox().inboundLeftovers(QStringLiteral("n"))).failureCounted);
    runTask(db->inbox().inboundDecryptFailureClear(QStringLiteral("m")));
    runTask(db->inbox().inboxQuarantineDelete(QStringLiteral("m")));
    left = runTask(db->inbox().inboundLeftovers(QStringLiteral("m")));
    EXPECT_FALSE(left.quarantined);
    EXPECT_FALSE(left.failureCounted);
}
