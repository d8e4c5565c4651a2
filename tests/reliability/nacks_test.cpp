#include "reliability_fixture.h"

#include "storage/app_db_inbox.h"
#include "storage/app_db_sessions.h"

namespace quorvell::test {
namespace {

const QString kPeerDev = QStringLiteral("dev-zed-1");
const QString kPeer = QStringLiteral("prof-zed-000001");

class NackTest : public ReliabilityTest {
protected:
    NackTest() { host.owners.insert(kPeerDev, kPeer); }
    std::vector<PendingReceipt> nacks()
    {
        std::vector<PendingReceipt> out;
        for (const PendingReceipt& r : drive(store->receipts().pendingReceiptList(100))) {
            if (r.status == u"nack_undecryptable") {
                out.push_back(r);
            }
        }
        return out;
    }
    void park(const QString& msgId, int64_t at)
    {
        drive(store->inbox().inboxQuarantineUpsert(msgId, QStringLiteral("AAAA"), at, kPeerDev, kPeerDev));
    }
    // An outbox row this device sent to `to` carrying `eventRef`.
    void sent(const QString& msgId, const QString& to, const QString& eventRef, const QString& convo)
    {
        OutboxUpsert row;
        row.msgId = msgId;
        row.toDeviceId = to;
        row.ciphertextB64 = QStringLiteral("AAAA");
        row.ttlSeconds = 3'600;
        row.createdAtMs = nowMs();
        row.eventIdRef = eventRef;
        row.convoId = convo;
        drive(store->outbox().outboxUpsert(row));
    }
    int resetPings()
    {
        return drive(store->runInTransaction([](AppDb::Txn& txn) {
            auto st = txn.db().prepare("SELECT COUNT(*) FROM outbox WHERE correlation_id LIKE 'session-reset:%';");
            st.step();
            return static_cast<int>(st.int64(0));
        }));
    }
    void settle()
    {
        spinUntil([] { return false; }, 50);
    }
};

TEST(NackBurstGateTest, SixteenPerDeviceInTenMinutes)
{
    NackBurstGate gate;
    const QString d = QStringLiteral("d");
    for (int i = 0; i < 16; ++i) {
        ASSERT_TRUE(gate.hasRoom(d, 1'000 + i));
        gate.consume(d, 1'000 + i);
    }
    EXPECT_FALSE(gate.hasRoom(d, 600'999));
    EXPECT_TRUE(gate.hasRoom(QStringLiteral("other"), 600'999));
    EXPECT_TRUE(gate.hasRoom(d, 601'000));
    gate.consume(d, 601'000);
    EXPECT_TRUE(gate.hasRoom(d, 601'001)); // a new window
}

TEST(NackRulesTest, TheResendDecisionAndTheAnsweredMark)
{
    const QString dev = QStringLiteral("d1");
    const QString peer = QStringLiteral("p1");
    struct Case {
        std::optional<NackTarget> target;
        NackResendDecision decision;
    };
    const std::vector<Case> cases = {
        {std::nullopt, NackResendDecision::unknownWire},
        {NackTarget{QStringLiteral("d2"), peer, QStringLiteral("e"), QString()}, NackResendDecision::notAddressee},
        {NackTarget{QString(), peer, QStringLiteral("e"), QString()}, NackResendDecision::notAddressee},
        {NackTarget{dev, peer, QStringLiteral(" "), QString()}, NackResendDecision::noEvent},
        {NackTarget{dev, QStringLiteral("p2"), QStringLiteral("e"), QString()}, NackResendDecision::foreignConvo},
        {NackTarget{dev, QString(), QStringLiteral("e"), QString()}, NackResendDecision::resend},
        {NackTarget{dev, peer, QStringLiteral("e"), QString()}, NackResendDecision::resend},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(nackResendDecision(dev, peer, cases[i].target), cases[i].decision);
    }
    const int64_t now = 100'000'000;
    EXPECT_TRUE(nackV2AnsweredRecently(QString::number(now - 21'599'999), now));
    EXPECT_FALSE(nackV2AnsweredRecently(QString::number(now - 21'600'000), now));
    EXPECT_TRUE(nackV2AnsweredRecently(QString::number(now + 5), now)); // a mark in the future
    EXPECT_FALSE(nackV2AnsweredRecently(QStringLiteral("x"), now));
    EXPECT_FALSE(nackV2AnsweredRecently(std::nullopt, now));
}

// A parked envelope is NACKed to its sender device alone, once per message
// in 10 minutes; never to an own device, never from the background.
TEST_F(NackTest, AnEmittedNackIsQueuedOnceAndSentToTheSenderDeviceOnly)
{
    knowDevice(kPeer, kPeerDev);
    knowDevice(kPeer, QStringLiteral("dev-zed-2"));
    drive(reliability._emitNackUndecryptable(QStringLiteral("m-1"), kPeerDev, QStringLiteral("AAAA")));
    // One reading: the flush it started may empty the queue between two.
    const auto queued = nacks();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].peerProfileId, std::optional<QString>(kPeer));
    ASSERT_TRUE(spinUntil([&] { return nacks().empty(); })); // the flush it started
    EXPECT_EQ(sealedFor(kPeerDev), QList<QStringList>({{QStringLiteral("nack_undecryptable:m-1")}}));
    EXPECT_TRUE(sealedFor(QStringLiteral("dev-zed-2")).isEmpty());

    advanceMs(599'999);
    drive(reliability._emitNackUndecryptable(QStringLiteral("m-1"), kPeerDev, QStringLiteral("AAAA")));
    EXPECT_TRUE(nacks().empty());

    host.ownDevices << QStringLiteral("dev-bob-2");
    host.background = true;
    drive(reliability._emitNackUndecryptable(QStringLiteral("m-2"), kPeerDev, QStringLiteral("AAAA")));
    host.background = false;
    drive(
        reliability._emitNackUndecryptable(QStringLiteral("m-3"), QStringLiteral("dev-bob-2"), QStringLiteral("AAAA")));
    EXPECT_TRUE(nacks().empty());
    EXPECT_EQ(countLog(QStringLiteral("nack_enqueued")), 1);
}

// A quarantined envelope is NACKed again only once its claim has aged, and
// the burst gate caps one sender's NACKs.
TEST_F(NackTest, QuarantineNacksNeedAnAgedClaimAndRoomInTheGate)
{
    park(QStringLiteral("q-1"), nowMs());
    drive(reliability._nackQuarantinedWireOnce(QStringLiteral("q-1"), kPeerDev));
    EXPECT_EQ(countLog(QStringLiteral("nack_quarantined")), 1);
    advanceMs(599'999);
    drive(reliability._nackQuarantinedWireOnce(QStringLiteral("q-1"), kPeerDev));
    EXPECT_EQ(countLog(QStringLiteral("already_claimed")), 1);
    advanceMs(1);
    drive(reliability._nackQuarantinedWireOnce(QStringLiteral("q-1"), kPeerDev, 3'600'000));
    EXPECT_EQ(countLog(QStringLiteral("already_claimed")), 2);

    for (int i = 0; i < 17; ++i) {
        park(QStringLiteral("burst-%1").arg(i), nowMs());
        drive(reliability._nackQuarantinedWireOnce(QStringLiteral("burst-%1").arg(i), kPeerDev));
    }
    EXPECT_EQ(countLog(QStringLiteral("device_gate")), 1); // the 17th in the window
}

// A peer's NACK of an envelope it was not sent is ignored; the addressee's
// forces one reset ping.
TEST_F(NackTest, APeersNackResetsTheSessionOnlyFromTheAddressee)
{
    sent(QStringLiteral("out-1"), kPeerDev, QStringLiteral("ev-1"), kPeer);
    drive(reliability._handleNackUndecryptableReceipt(
        QStringLiteral("dev-other"), kPeer, std::nullopt, QStringLiteral("out-1")));
    EXPECT_EQ(countLog(QStringLiteral("reason=not_addressee")), 1);
    settle();
    EXPECT_EQ(resetPings(), 0);

    advanceMs(600'000); // a message is handled once in 10 minutes, whoever sent the NACK
    drive(reliability._handleNackUndecryptableReceipt(kPeerDev, kPeer, std::nullopt, QStringLiteral("out-1")));
    ASSERT_TRUE(spinUntil([&] { return resetPings() == 1; }));
    EXPECT_EQ(reliability.sessionResetCauseCounts().value(QStringLiteral("peer_nack")), 1);
    drive(reliability._handleNackUndecryptableReceipt(kPeerDev, kPeer, std::nullopt, QStringLiteral("out-1")));
    settle();
    EXPECT_EQ(resetPings(), 1); // the same message within 10 minutes
}

// Second version: a NACK that arrives in the background waits in the store
// and is answered on the return to the foreground, once in 6 hours.
TEST_F(NackTest, SecondVersionNacksQueuedInTheBackgroundAreAnsweredOnReturn)
{
    flags.multidevice.nackV2Percent = 100;
    sent(QStringLiteral("out-2"), kPeerDev, QStringLiteral("ev-2"), kPeer);
    host.background = true;
    drive(reliability._handleNackUndecryptableReceipt(kPeerDev, kPeer, 5, QStringLiteral("out-2")));
    EXPECT_EQ(countLog(QStringLiteral("nack_queued_background")), 1);
    EXPECT_EQ(resetPings(), 0);

    host.background = false;
    drive(reliability._flushQueuedNacksV2());
    EXPECT_EQ(resetPings(), 1);
    EXPECT_TRUE(drive(store->kv().localKvKeysWithPrefix(QStringLiteral("rtq:"))).isEmpty());
    EXPECT_EQ(
        drive(store->kv().localKvKeysWithPrefix(QStringLiteral("rtr:"))), QStringList({QStringLiteral("rtr:out-2")}));

    advanceMs(60'000);
    drive(reliability._handleNackUndecryptableReceipt(kPeerDev, kPeer, 5, QStringLiteral("out-2")));
    EXPECT_EQ(countLog(QStringLiteral("reason=answered")), 1);
    EXPECT_EQ(resetPings(), 1);
}

} // namespace
} // namespace quorvell::test
