// The relay client's inbox: ordered, exactly-once hand-over of the relay's
// deliveries, gap pulls, quarantine, and the acknowledgements it owes.

#include "transport/relay_client_fixture.h"

using namespace quorvell;
using namespace quorvell::test;

TEST_F(RelayClientTest, DeliveriesArrivingOutOfOrderReachTheHandlerInOrderOnce)
{
    relay.setNextSeq(kDev, 5);
    storedSeq = 5;
    enqueue(5, 7);
    relay.setDeliveryPlan([](const std::vector<int64_t>& seqs, bool) {
        return seqs.size() == 3 ? std::vector<int64_t>{7, 5, 5, 6, 7} : seqs;
    });
    makeClient();
    connect();
    ASSERT_TRUE(settle([&] { return relay.held(kDev).empty(); }));
    EXPECT_EQ(handled, ids(5, 7));
    EXPECT_EQ(client->nextSeq(), 8);
    EXPECT_EQ(storedSeq, 8);
    EXPECT_EQ(client->reorderBufferSize(), 0u);
    EXPECT_TRUE(relay.refusals().empty());
    // The greeting carried the stored cursor.
    EXPECT_EQ(relay.framesOfType("fetch_pending").front()["from_seq"], 5);
}

TEST_F(RelayClientTest, AGapIsClosedByTheCatchUpPull)
{
    enqueue(1, 3);
    // The socket never carries 1; the HTTP pull does.
    relay.setDeliveryPlan([](const std::vector<int64_t>& seqs, bool overHttp) {
        std::vector<int64_t> out;
        for (int64_t s : seqs) {
            if (overHttp || s != 1) {
                out.push_back(s);
            }
        }
        return out;
    });
    makeClient();
    connect();
    ASSERT_TRUE(settle([&] { return relay.held(kDev).empty(); }, /*stepMs*/ 800));
    EXPECT_EQ(handled, ids(1, 3));
    EXPECT_EQ(storedSeq, 4);
    // A second drain that still met the gap at 1 went to the HTTP pull.
    bool pulled = false;
    for (const auto& r : relay.http().requests()) {
        pulled = pulled || r.target == "/v1/pending/dev-a?from_seq=1&limit=500";
    }
    EXPECT_TRUE(pulled);
}

// The pull reads its sequence numbers exactly: 2^53 + 1 has no double of its
// own, and read through one it came back as its neighbour below the cursor.
TEST_F(RelayClientTest, TheCatchUpPullReadsLargeSequenceNumbersExactly)
{
    constexpr int64_t kBig = (int64_t{1} << 53) + 1;
    relay.setNextSeq(kDev, kBig);
    storedSeq = kBig;
    enqueue(1, 2);
    relay.setDeliveryPlan([](const std::vector<int64_t>& seqs, bool overHttp) {
        std::vector<int64_t> out;
        for (int64_t s : seqs) {
            if (overHttp || s != kBig) {
                out.push_back(s);
            }
        }
        return out;
    });
    makeClient();
    connect();
    ASSERT_TRUE(settle([&] { return relay.held(kDev).empty(); }, /*stepMs*/ 800));
    EXPECT_EQ(handled, ids(1, 2));
    EXPECT_EQ(storedSeq, kBig + 2);
}

TEST_F(RelayClientTest, AKilledAndRestartedRelayLosesAndDuplicatesNothing)
{
    relay.setDeliveryPlan([](const std::vector<int64_t>& seqs, bool overHttp) {
        std::vector<int64_t> out;
        for (int64_t s : seqs) {
            out.push_back(s);
            if (!overHttp) {
                out.push_back(s); // every envelope twice
            }
        }
        return out;
    });
    makeClient();
    connect();
    enqueue(1, 20);
    ASSERT_TRUE(spinUntil([&] { return handled.size() >= 5; }));
    relay.kill();
    enqueue(21, 40);
    relay.restart();
    ASSERT_TRUE(settle([&] { return handled.size() == 40 && relay.held(kDev).empty(); }, /*stepMs*/ 700));
    EXPECT_EQ(handled, ids(1, 40));
    for (const auto& [id, n] : calls) {
        EXPECT_EQ(n, 1) << id.toStdString();
    }
    EXPECT_EQ(storedSeq, 41);
}

TEST_F(RelayClientTest, TheSixthFailureIsAcknowledgedOnlyOnceQuarantined)
{
    for (const bool quarantineFails : {true, false}) {
        SCOPED_TRACE(quarantineFails);
        auto raw = rt.rawStore();
        raw->execScript(quarantineFails ? "CREATE TRIGGER no_room BEFORE INSERT ON inbox_quarantine BEGIN SELECT "
                                          "RAISE(ABORT, 'disk full'); END;"
                                        : "DROP TRIGGER IF EXISTS no_room;");
        raw.reset();
        client.reset();
        handled.clear();
        calls.clear();
        const int64_t seq = relay.enqueue(kDev, quarantineFails ? "bad1" : "bad2", "Y3Q=");
        storedSeq = seq;
        failing = {QStringLiteral("bad1"), QStringLiteral("bad2")};
        makeClient();
        connect();
        const QString id = quarantineFails ? QStringLiteral("bad1") : QStringLiteral("bad2");
        ASSERT_TRUE(settle([&] { return calls[id] >= 6; }, /*stepMs*/ 1200));
        if (quarantineFails) {
            ASSERT_TRUE(spinUntil([&] { return rt.countLog(QStringLiteral("quarantine_failed_kept")) >= 1; }));
            EXPECT_EQ(relay.held(kDev).size(), 1u); // kept for the relay to deliver again
            EXPECT_EQ(client->nextSeq(), seq);
            EXPECT_FALSE(runTask(db->inbox().inboxQuarantineCiphertext(id)));
            runTask(client->close());
            // The relay still holds it; leave it acknowledged for the next round.
            relay.kill();
            relay.restart();
            relay.setNextSeq(kDev, seq + 1);
        } else {
            // The cursor moves after the quarantined envelope's seen mark is
            // written, which follows the acknowledgement on the wire.
            ASSERT_TRUE(settle([&] {
                return relay.acks().size() >= 1 && relay.acks().back().msgId == "bad2" && client->nextSeq() == seq + 1;
            }));
            EXPECT_EQ(runTask(db->inbox().inboxQuarantineCiphertext(id)), QStringLiteral("Y3Q="));
            EXPECT_EQ(client->nextSeq(), seq + 1);
            EXPECT_EQ(calls[id], 6);
        }
    }
}

// An envelope the receiver keeps on purpose (a command nothing can apply
// yet) is quarantined after its one offer and acknowledged, so the ordered
// inbox goes on at once instead of waiting out the retries of a failure.
TEST_F(RelayClientTest, AnEnvelopeKeptForLaterIsQuarantinedAtOnceAndTheInboxGoesOn)
{
    enqueue(1, 3);
    failing = {QStringLiteral("m2")};
    keptForLater = {QStringLiteral("m2")};
    makeClient();
    connect();
    ASSERT_TRUE(spinUntil([&] { return handled.size() == 2 && relay.held(kDev).empty(); }));
    EXPECT_EQ(handled, (QStringList{QStringLiteral("m1"), QStringLiteral("m3")}));
    EXPECT_EQ(calls[QStringLiteral("m2")], 1);
    EXPECT_EQ(runTask(db->inbox().inboxQuarantineCiphertext(QStringLiteral("m2"))), QStringLiteral("Y3Q="));
    EXPECT_EQ(rt.countLog(QStringLiteral("kept_quarantined")), 1);
}

TEST_F(RelayClientTest, ARedeliveryJoinsTheRunningDeliveryAndALateSuccessCounts)
{
    handlerDelayMs = 10'500; // outlives the 10 s limit by a little
    enqueue(1, 1);
    makeClient();
    connect();
    ASSERT_TRUE(spinUntil([&] { return calls[QStringLiteral("m1")] == 1; }));
    rt.advanceMs(10'000); // the first offer times out: failure 1, retry in 1.2 s
    relay.redeliver(kDev, 1);
    syncWithRelay();
    rt.advanceMs(500); // the handler finishes late, with success
    rt.advanceMs(1'200);
    ASSERT_TRUE(settle([&] { return relay.held(kDev).empty(); }, 1'200));
    EXPECT_EQ(calls[QStringLiteral("m1")], 1);
    EXPECT_EQ(handled, ids(1, 1));
    EXPECT_EQ(client->nextSeq(), 2);
    EXPECT_TRUE(runTask(db->inbox().inboxHasSeen(QStringLiteral("m1"))));
}

TEST_F(RelayClientTest, TheReorderBufferIsBoundedAndRedeliveryFillsIn)
{
    constexpr size_t kCap = 20;
    const int total = static_cast<int>(kCap) + 5;
    enqueue(1, total);
    bool first = true;
    relay.setDeliveryPlan([&first](const std::vector<int64_t>& seqs, bool) {
        std::vector<int64_t> out = seqs;
        if (first && !out.empty() && out.front() == 1) {
            first = false;
            out.erase(out.begin()); // 1 comes last
            out.push_back(1);
        }
        return out;
    });
    makeClient({}, kCap);
    connect();
    ASSERT_TRUE(settle([&] { return relay.held(kDev).empty(); }, /*stepMs*/ 800));
    EXPECT_EQ(handled, ids(1, total));
    EXPECT_GE(rt.countLog(QStringLiteral("reorder_buffer_full")), 1);
    EXPECT_EQ(client->reorderBufferSize(), 0u);
}

// The whole burst comes over the socket while the first delivery is still
// with its handler: the buffer takes the first 20, the rest are turned away
// and must be fetched again once the buffer has drained empty. The fetches
// are pulls of a page the buffer can hold; each drain that reaches the end
// of a page asks for the next while the previous flight of pulls is still
// running (in its last pass, with the controller's settings).
TEST_F(RelayClientTest, ABurstFarBeyondTheReorderBufferIsHandedOverInOrderOnce)
{
    constexpr size_t kCap = 20;
    constexpr int kTotal = 200;
    for (const bool catchUp : {true, false}) {
        SCOPED_TRACE(catchUp);
        client.reset();
        relay.kill();
        relay.restart();
        relay.setNextSeq(kDev, storedSeq);
        const int first = static_cast<int>(storedSeq);
        handled.clear();
        calls.clear();
        relay.pushOnEnqueue = false;
        for (int i = first; i < first + kTotal; ++i) {
            relay.enqueue(kDev, "m" + std::to_string(i), "Y3Q=");
        }
        delayFor = {{QStringLiteral("m%1").arg(first), 1'000}};
        const size_t pullsBefore = pullTargets().size();
        const size_t fetchesBefore = relay.framesOfType("fetch_pending").size();
        makeClient({}, kCap);
        if (catchUp) {
            catchUpAsTheController();
        }
        connect();
        // The burst, the answer to the greeting's fetch, has been taken in.
        ASSERT_TRUE(spinUntil([&] { return relay.framesOfType("fetch_pending").size() > fetchesBefore; }));
        syncWithRelay();
        EXPECT_EQ(client->reorderBufferSize(), kCap);
        rt.advanceMs(1'000);
        ASSERT_TRUE(settle([&] { return relay.held(kDev).empty() && client->nextSeq() == first + kTotal; },
            /*stepMs*/ 300, /*rounds*/ 120))
            << "cursor " << client->nextSeq();
        EXPECT_EQ(handled, ids(first, first + kTotal - 1));
        for (const auto& [id, n] : calls) {
            EXPECT_EQ(n, 1) << id.toStdString();
        }
        EXPECT_EQ(storedSeq, first + kTotal);
        const auto pulls = pullTargets();
        ASSERT_GT(pulls.size(), pullsBefore);
        for (size_t i = pullsBefore; i < pulls.size(); ++i) {
            EXPECT_NE(pulls[i].find("&limit=20"), std::string::npos) << pulls[i];
        }
        // Turned-away numbers are not asked for over the socket, which would
        // send the whole rest again.
        EXPECT_EQ(relay.framesOfType("fetch_pending").size() - fetchesBefore, 1u);
    }
}

// A gap whose forced pull failed, met again by a drain while the escalation
// guard holds: the drain comes back once the guard has passed and pulls.
TEST_F(RelayClientTest, AGapHeldBackByTheEscalationGuardIsPulledOnceItPasses)
{
    enqueue(1, 3);
    relay.setDeliveryPlan([](const std::vector<int64_t>& seqs, bool overHttp) {
        std::vector<int64_t> out;
        for (int64_t s : seqs) {
            if (overHttp || s != 1) {
                out.push_back(s);
            }
        }
        return out;
    });
    testsrv::Response unavailable;
    unavailable.status = 503;
    relay.failNext("GET", "/v1/pending/" + kDev, unavailable);
    makeClient();
    catchUpAsTheController();
    connect();
    // 2 escalates (the pull fails); 3 meets the same gap within the guard.
    ASSERT_TRUE(spinUntil([&] {
        return pullTargets().size() == 1 && client->reorderBufferSize() == 2
            && rt.countLog(QStringLiteral("pump_inbox_http_status")) == 1;
    }));
    EXPECT_TRUE(handled.isEmpty());
    ASSERT_TRUE(settle([&] { return relay.held(kDev).empty(); }, /*stepMs*/ 600));
    EXPECT_EQ(handled, ids(1, 3));
    EXPECT_EQ(pullTargets().size(), 2u);
    EXPECT_EQ(storedSeq, 4);
}

// The seen mark, the owed acknowledgement and the removal of the journal row
// commit together, before the acknowledgement leaves: when that write fails,
// nothing is acknowledged, the id is not marked seen and its journal row
// stays; the retry after the store recovers acknowledges it once.
TEST_F(RelayClientTest, NothingIsAcknowledgedBeforeItsRowsAreCommitted)
{
    auto raw = rt.rawStore();
    raw->execScript(
        "CREATE TRIGGER no_room BEFORE INSERT ON pending_acks BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
    // The receiver's journal row of the envelope, as a decryption leaves it.
    runTask(db->inbox().inboundJournalPut(rt.nowMs(), QStringLiteral("m1"), QStringLiteral("cHQ="), std::nullopt));
    enqueue(1, 1);
    makeClient();
    connect();
    // The delivery's end: nothing more happens until virtual time moves.
    ASSERT_TRUE(spinUntil([&] { return rt.countLog(QStringLiteral("drain_exit")) == 1; }));
    EXPECT_EQ(calls[QStringLiteral("m1")], 1);
    EXPECT_TRUE(relay.acks().empty());
    EXPECT_FALSE(runTask(db->inbox().inboxHasSeen(QStringLiteral("m1"))));
    EXPECT_TRUE(runTask(db->inbox().inboundJournalGet(QStringLiteral("m1"))).has_value());
    EXPECT_EQ(client->nextSeq(), 1);

    raw->execScript("DROP TRIGGER no_room;");
    raw.reset();
    ASSERT_TRUE(settle([&] { return relay.held(kDev).empty(); }, /*stepMs*/ 1'200));
    EXPECT_EQ(relay.acks().size(), 1u);
    EXPECT_TRUE(runTask(db->inbox().inboxHasSeen(QStringLiteral("m1"))));
    EXPECT_EQ(runTask(db->queues().pendingAckList()).size(), 1u); // kept until the relay's HTTP acknowledgement
    EXPECT_FALSE(runTask(db->inbox().inboundJournalGet(QStringLiteral("m1"))).has_value());
    EXPECT_EQ(client->nextSeq(), 2);
}

// The socket drops while a burst is being handled: the rest of the burst is
// acknowledged while the socket is down (parked) and the cursor moves past
// it. When the socket comes back at once, and a pull from the cursor follows
// (as the controller's catch-up does), the parked acknowledgements must
// still reach the relay: a pull from a number says nothing about the
// envelopes below it. Before, the welcome's drain let them wait as if sent
// over the socket and the pull deleted them, and the relay kept them.
TEST_F(RelayClientTest, AcknowledgementsParkedWhileTheSocketWasDownReachTheRelay)
{
    enqueue(1, 5);
    delayFor = {{QStringLiteral("m3"), 300}};
    makeClient();
    catchUpAsTheController();
    connect();
    ASSERT_TRUE(spinUntil([&] { return calls[QStringLiteral("m3")] == 1 && relay.held(kDev).size() == 3; }));
    relay.dropSession(kDev);
    ASSERT_TRUE(spinUntil([&] { return !client->wsReady(); }));
    rt.advanceMs(300); // m3 finishes with the socket down; m4 and m5 follow
    ASSERT_TRUE(spinUntil([&] { return handled.size() == 5 && storedSeq == 6; }));
    // m1 and m2 were acknowledged over the socket and keep their rows too.
    EXPECT_EQ(runTask(db->queues().pendingAckList()).size(), 5u);
    EXPECT_EQ(relay.held(kDev).size(), 3u);

    rt.advanceMs(100); // the reconnect, before the parked flush
    ASSERT_TRUE(spinUntil([&] { return client->wsReady(); }));
    runTask(client->pumpInbox(true));
    ASSERT_TRUE(settle(
        [&] { return relay.held(kDev).empty() && runTask(db->queues().pendingAckList()).empty(); }, /*stepMs*/ 5'000));
    EXPECT_EQ(handled, ids(1, 5));
    EXPECT_EQ(client->ackFailureCount, 0);
}

// The relay answers a conflict when the number of an owed acknowledgement
// holds another message (its numbering started over): that envelope is gone
// and no retry can acknowledge it, so the row goes without counting as a
// failure, and the relay's own envelope stays.
TEST_F(RelayClientTest, AnAcknowledgementTheRelayAnswersWithAConflictIsSettled)
{
    const int64_t seq = relay.enqueue(kDev, "fresh", "Y3Q=");
    // The relay's envelope is not this test's concern: the pull finds nothing.
    relay.setDeliveryPlan([](const std::vector<int64_t>&, bool) { return std::vector<int64_t>{}; });
    runTask(db->queues().pendingAckUpsert(QStringLiteral("old"), rt.nowMs(), seq));
    makeClient();
    runTask(client->pumpInbox(true)); // starts the drain of owed acknowledgements
    ASSERT_TRUE(spinUntil([&] { return runTask(db->queues().pendingAckList()).empty(); }));
    EXPECT_EQ(client->ackFailureCount, 0);
    EXPECT_EQ(rt.countLog(QStringLiteral("ack_conflict")), 1);
    ASSERT_EQ(relay.held(kDev).size(), 1u);
    EXPECT_EQ(relay.held(kDev).front().msgId, "fresh");
}

// What a pull does prune: an owed row whose number lies within the page's
// span and is missing from it (the relay no longer holds it) goes without a
// request; one above the page, where it says nothing, is acknowledged.
TEST_F(RelayClientTest, APullPrunesOnlyTheOwedRowsItShowsGone)
{
    enqueue(1, 4);
    relay.setDeliveryPlan([](const std::vector<int64_t>& seqs, bool) {
        std::vector<int64_t> out;
        std::copy_if(seqs.begin(), seqs.end(), std::back_inserter(out), [](int64_t s) { return s != 2; });
        return out;
    });
    runTask(db->queues().pendingAckUpsert(QStringLiteral("x2"), rt.nowMs() - 1'000, 2));
    runTask(db->queues().pendingAckUpsert(QStringLiteral("x9"), rt.nowMs() - 1'000, 9));
    makeClient();
    catchUpAsTheController();
    runTask(client->pumpInbox(true)); // no socket: the page 1, 3, 4
    ASSERT_TRUE(settle([&] { return runTask(db->queues().pendingAckList()).empty(); }, /*stepMs*/ 400));
    EXPECT_EQ(rt.countLog(QStringLiteral("parked_acks_pruned count=1 floor=1")), 1);
    std::set<std::string> acked;
    for (const auto& a : relay.acks()) {
        acked.insert(a.msgId);
    }
    EXPECT_EQ(acked, (std::set<std::string>{"m1", "m3", "m4", "x9"}));
}
