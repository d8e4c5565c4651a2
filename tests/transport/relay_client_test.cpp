// The relay client against the fake relay on the loopback kit, with the real
// store and device keys. Virtual time stands still unless a test moves it:
// network answers come in real time, timers fire only when advanced.

#include "crypto/primitives.h"
#include "delivery/relay_outbox_store.h"
#include "inbound/relay_inbox_store.h"
#include "security/device_keys.h"
#include "storage/app_db.h"
#include "storage/app_db_inbox.h"
#include "storage/app_db_outbox.h"
#include "storage/app_db_queues.h"
#include "storage/sql_database.h"
#include "transport/relay_client.h"
#include "transport/server_clock.h"

#include "support/fakes/fake_relay.h"
#include "support/test_runtime.h"

#include <QDateTime>

#include <set>

#include <gtest/gtest.h>

using namespace quorvell;
using namespace quorvell::test;

namespace {

const std::string kDev = "dev-a";

class RelayClientTest : public ::testing::Test {
protected:
    RelayClientTest()
        : rt(QDateTime::currentMSecsSinceEpoch())
    {
        rt.installPrefs();
        db = rt.openStore();
        keys.emplace(DeviceKeys::create(rt.ctx));
        const auto pair = runTask(keys->loadIdentityKeyPair(QString::fromStdString(kDev), QStringLiteral("prof")));
        relay.addDevice(kDev, pair.publicKey);
    }

    ~RelayClientTest() override
    {
        if (client) {
            runTask(client->close());
            client.reset();
        }
        // Socket work still unwinding (an aborted open) finishes while the
        // runtime's scheduler is there.
        spinUntil([] { return false; }, 50);
    }

    void makeClient(std::function<int64_t(int64_t)> random = {}, size_t maxReorderBuffer = 2'000)
    {
        RelayClientConfig c;
        c.outbox = std::make_shared<RelayOutboxStore>(*db);
        c.inbox = std::make_shared<RelayInboxStore>(*db);
        c.deviceId = QString::fromStdString(kDev);
        c.deviceKeys = *keys;
        c.httpBaseUrl = QUrl(QString::fromStdString(relay.baseUrl()));
        c.wsUrl = QUrl(QString::fromStdString(relay.wsUrl()));
        c.profileId = QStringLiteral("prof");
        c.loadNextSeq = [this]() -> QCoro::Task<int64_t> { co_return storedSeq; };
        c.persistNextSeq = [this](int64_t seq) -> QCoro::Task<void> {
            storedSeq = seq;
            co_return;
        };
        c.onDeliver = [this](QString msgId, QString ct) { return deliver(std::move(msgId), std::move(ct)); };
        c.takeKeptForLater = [this](const QString& msgId) { return keptForLater.contains(msgId); };
        c.responseKeys = [this] { return relay.responseKeys(); };
        c.random = random ? random : [](int64_t) { return int64_t{0}; };
        c.maxReorderBuffer = maxReorderBuffer;
        c.onServerError = [this](QString code, QString message) { serverErrors.append(code + u'|' + message); };
        client = std::make_unique<RelayClient>(rt.ctx, std::move(c));
    }

    QCoro::Task<bool> deliver(QString msgId, QString ct)
    {
        Q_UNUSED(ct);
        ++calls[msgId];
        if (handlerDelayMs > 0) {
            co_await rt.scheduler->sleep(handlerDelayMs);
        }
        if (const auto it = delayFor.find(msgId); it != delayFor.end()) {
            co_await rt.scheduler->sleep(it->second);
        }
        if (failing.contains(msgId)) {
            co_return false;
        }
        handled.append(msgId);
        co_return true;
    }

    // As the controller sets them.
    void catchUpAsTheController()
    {
        client->inboxCatchUpMode = true;
        client->inboxCatchUpAllowed = [] { return true; };
        client->forceInboxSingleFlight = true;
    }

    std::vector<std::string> pullTargets()
    {
        std::vector<std::string> out;
        for (const auto& r : relay.http().requests()) {
            if (r.target.rfind("/v1/pending/", 0) == 0) {
                out.push_back(r.target);
            }
        }
        return out;
    }

    // Frames the relay sent before this one have been taken in by the
    // client once it has seen this one: an error frame nobody acts on.
    void syncWithRelay()
    {
        const QString probe = QStringLiteral("probe|%1").arg(++probes);
        relay.pushFrame(kDev, {{"type", "error"}, {"code", "probe"}, {"message", std::to_string(probes)}});
        ASSERT_TRUE(spinUntil([&] { return serverErrors.contains(probe); }));
    }

    // The outbox row's attempts and its state.
    std::pair<int64_t, QString> outboxAttempts(const QString& msgId)
    {
        auto raw = rt.rawStore();
        return {raw->queryInt("SELECT attempt_count FROM outbox WHERE msg_id = ?;", msgId).value_or(-1),
            raw->queryText("SELECT state FROM outbox WHERE msg_id = ?;", msgId).value_or(QString())};
    }

    int64_t attemptsLogged(const QString& msgId, const char* result)
    {
        return rt.rawStore()
            ->queryInt("SELECT COUNT(*) FROM message_attempt_log WHERE msg_id = ? AND result = ?;", msgId,
                QString::fromLatin1(result))
            .value_or(-1);
    }

    void connect()
    {
        runTask(client->connect());
        ASSERT_TRUE(spinUntil([&] { return client->wsReady(); }));
    }

    // Spins the real loop until pred holds, moving virtual time by stepMs
    // whenever nothing happened for a while.
    template <class Pred> bool settle(Pred pred, int64_t stepMs = 0, int rounds = 40)
    {
        for (int i = 0; i < rounds; ++i) {
            if (spinUntil(pred, 250)) {
                return true;
            }
            if (stepMs > 0) {
                rt.advanceMs(stepMs);
            }
        }
        return pred();
    }

    QStringList ids(int from, int to) const
    {
        QStringList out;
        for (int i = from; i <= to; ++i) {
            out.append(QStringLiteral("m%1").arg(i));
        }
        return out;
    }

    void enqueue(int from, int to)
    {
        for (int i = from; i <= to; ++i) {
            relay.enqueue(kDev, "m" + std::to_string(i), "Y3Q=");
        }
    }

    OutboxUpsert row(const QString& msgId) const
    {
        OutboxUpsert r;
        r.msgId = msgId;
        r.toDeviceId = QStringLiteral("dev-b");
        r.ciphertextB64 = QStringLiteral("c2VhbGVk");
        r.ttlSeconds = 3600;
        r.createdAtMs = rt.nowMs();
        r.transportMetaJson = QStringLiteral("  ");
        return r;
    }

    TestRuntime rt;
    FakeRelay relay;
    std::unique_ptr<AppDb> db;
    std::optional<DeviceKeys> keys;
    std::unique_ptr<RelayClient> client;
    int64_t storedSeq = 1;
    QStringList handled;
    std::map<QString, int> calls;
    QSet<QString> failing;
    QSet<QString> keptForLater; // answered false on purpose
    int64_t handlerDelayMs = 0;
    std::map<QString, int64_t> delayFor; // per message id, in virtual time
    QStringList serverErrors; // "code|message"
    int probes = 0;
};

} // namespace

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

TEST_F(RelayClientTest, ReconnectDelaysStayInTheirWindows)
{
    for (const int64_t jitter : {int64_t{0}, int64_t{249}}) {
        SCOPED_TRACE(jitter);
        client.reset();
        relay.restart();
        makeClient([jitter](int64_t bound) { return std::min(jitter, bound - 1); });
        connect();
        relay.kill();
        std::vector<int64_t> delays;
        for (int i = 0; i < 7; ++i) {
            // Wait for the failed connect (or the drop) to schedule the next attempt.
            ASSERT_TRUE(spinUntil([&] {
                return rt.scheduler->pendingCount() == 1 && !client->wsReady()
                    && *rt.scheduler->nextDueMs() - rt.nowMs() != RelayClient::kConnectTimeoutMs;
            }));
            const int64_t delay = *rt.scheduler->nextDueMs() - rt.nowMs();
            delays.push_back(delay);
            rt.advanceMs(delay);
        }
        // The attempt started last fails before the client goes.
        ASSERT_TRUE(spinUntil([&] {
            return rt.scheduler->pendingCount() == 1
                && *rt.scheduler->nextDueMs() - rt.nowMs() != RelayClient::kConnectTimeoutMs;
        }));
        const std::vector<int64_t> bases{400, 800, 1600, 3200, 6400, 8000, 8000};
        for (size_t i = 0; i < bases.size(); ++i) {
            EXPECT_EQ(delays[i], bases[i] + jitter) << i;
        }
        EXPECT_FALSE(client->isConnected());
    }
}

// Reconnects asked for from outside ride on the back-off: none while an
// attempt is due, and one after the back-off's delay (not at once) when the
// client sits disconnected.
TEST_F(RelayClientTest, ReconnectRequestsFromOutsideGoThroughTheBackOff)
{
    makeClient();
    connect();
    const size_t timersConnected = rt.scheduler->pendingCount();
    client->reconnectWithBackoff(); // connected: nothing to do
    EXPECT_EQ(rt.scheduler->pendingCount(), timersConnected);

    relay.kill();
    ASSERT_TRUE(spinUntil([&] {
        return rt.scheduler->pendingCount() == 1 && !client->wsReady()
            && *rt.scheduler->nextDueMs() - rt.nowMs() != RelayClient::kConnectTimeoutMs;
    }));
    const int64_t due = *rt.scheduler->nextDueMs();
    for (int i = 0; i < 20; ++i) {
        client->reconnectWithBackoff();
    }
    EXPECT_EQ(rt.scheduler->pendingCount(), 1u);
    EXPECT_EQ(*rt.scheduler->nextDueMs(), due);

    runTask(client->disconnect());
    EXPECT_EQ(rt.scheduler->pendingCount(), 0u);
    client->reconnectWithBackoff();
    client->reconnectWithBackoff();
    ASSERT_EQ(rt.scheduler->pendingCount(), 1u);
    EXPECT_EQ(*rt.scheduler->nextDueMs() - rt.nowMs(), 800) << "the second step of the ladder";
}

TEST_F(RelayClientTest, OutboxRowsGoOverTheSocketAndOverHttpWhenItIsDown)
{
    makeClient();
    connect();
    runTask(db->outbox().outboxUpsert(row(QStringLiteral("o1"))));
    runTask(client->pumpOutbox());
    ASSERT_TRUE(settle([&] { return runTask(db->outbox().outboxUnsentMsgIds()).isEmpty(); }));
    ASSERT_EQ(relay.sent().size(), 1u);
    EXPECT_EQ(relay.sent()[0].via, "ws");
    EXPECT_FALSE(relay.sent()[0].transportMetaJson); // blank metadata is left out
    const auto frame = relay.framesOfType("send").front();
    EXPECT_EQ(frame.size(), 5u);

    runTask(client->disconnect());
    auto r2 = row(QStringLiteral("o2"));
    r2.transportMetaJson = QStringLiteral(" {\"k\":1} ");
    runTask(db->outbox().outboxUpsert(r2));
    runTask(client->pumpOutbox());
    ASSERT_TRUE(settle([&] { return runTask(db->outbox().outboxUnsentMsgIds()).isEmpty(); }));
    ASSERT_EQ(relay.sent().size(), 2u);
    EXPECT_EQ(relay.sent()[1].via, "http");
    EXPECT_EQ(relay.sent()[1].transportMetaJson, "{\"k\":1}");
    EXPECT_TRUE(runTask(db->outbox().outboxUnsentMsgIds()).isEmpty());
    EXPECT_TRUE(relay.refusals().empty());
}

TEST_F(RelayClientTest, ASkewedClockIsCorrectedOnceOnTheRelayRoutes)
{
    relay.clockOffsetMs = 3'600'000;
    makeClient();
    // Send: refused for the clock, signed again with the relay's time, accepted.
    runTask(db->outbox().outboxUpsert(row(QStringLiteral("o1"))));
    runTask(client->pumpOutbox());
    EXPECT_TRUE(runTask(db->outbox().outboxUnsentMsgIds()).isEmpty());
    EXPECT_EQ(relay.refusals(), (std::vector<std::string>{"clock_skew"}));
    // The relay's clock is the real one an hour ahead, the runtime's stood
    // still since the fixture began (the setup's real time, long under the
    // sanitizers, counts in the offset); the relay's date has whole seconds.
    const int64_t expectedOffset = QDateTime::currentMSecsSinceEpoch() + 3'600'000 - rt.nowMs();
    EXPECT_NEAR(ServerClock::instance(rt.ctx).offsetMs(), expectedOffset, scaledWaitMs(2'000));
    size_t sends = 0;
    for (const auto& r : relay.http().requests()) {
        sends += r.target == "/v1/send" ? 1 : 0;
    }
    EXPECT_EQ(sends, 2u);

    // Pull and acknowledgement with the corrected clock go through at once;
    // the pending check likewise.
    enqueue(1, 1);
    runTask(client->pumpInbox(true));
    EXPECT_EQ(handled, ids(1, 1));
    EXPECT_TRUE(relay.held(kDev).empty());
    EXPECT_EQ(relay.acks().back().via, "http");
    EXPECT_EQ(runTask(client->pendingCheck({QStringLiteral("o1"), QStringLiteral("x")}, QStringLiteral("dev-b"))), 0);
    EXPECT_EQ(relay.refusals().size(), 1u);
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
            ASSERT_TRUE(settle([&] { return relay.acks().size() >= 1 && relay.acks().back().msgId == "bad2"; }));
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

// A socket lost in the middle of an outbox batch: the row being sent counts
// one attempt, the rows after it none (they never reached a socket), so
// three lost sockets leave every message retrying and then sent. Before, a
// failed send was charged twice and so was every later row of the batch,
// and three drops made all of them "retry_exhausted".
TEST_F(RelayClientTest, ASocketLostDuringAnOutboxBatchChargesOneAttemptPerTry)
{
    const QStringList rows{QStringLiteral("o1"), QStringLiteral("o2"), QStringLiteral("o3")};
    for (const QString& id : rows) {
        runTask(db->outbox().outboxUpsert(row(id)));
    }
    makeClient();
    int drops = 0;
    // Asked for each row just before its send: the first row of the first
    // three batches loses the socket there.
    client->deviceCheckDigestForRow = [this, &drops](OutboxRow) -> QCoro::Task<std::optional<QString>> {
        if (drops < 3 && client->wsReady()) {
            ++drops;
            relay.dropSession(kDev);
            spinUntil([&] { return !client->wsReady(); });
        }
        co_return std::nullopt;
    };
    // The first batch can drop the socket before a wait for the greeting
    // would see it up, so only the settled end is waited for.
    runTask(client->connect());
    ASSERT_TRUE(settle([&] { return drops == 3 && runTask(db->outbox().outboxUnsentMsgIds()).isEmpty(); },
        /*stepMs*/ 900, /*rounds*/ 80));
    for (const QString& id : rows) {
        SCOPED_TRACE(id.toStdString());
        const auto [attempts, state] = outboxAttempts(id);
        EXPECT_EQ(state, u"sent");
        EXPECT_EQ(attempts, attemptsLogged(id, "queued_for_ack") + attemptsLogged(id, "exception_retry"));
        EXPECT_EQ(attemptsLogged(id, "exhausted"), 0);
        EXPECT_LE(attempts, 4);
    }
    int64_t failedTries = 0;
    for (const QString& id : rows) {
        failedTries += attemptsLogged(id, "exception_retry");
    }
    EXPECT_EQ(failedTries, 3);
    std::set<std::string> sentIds;
    for (const auto& r : relay.sent()) {
        sentIds.insert(r.msgId);
    }
    EXPECT_EQ(sentIds, (std::set<std::string>{"o1", "o2", "o3"}));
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

// The relay refuses the greeting in its own words; the client hands them to
// the server-error observer, which starts the relay-authentication repair on
// "auth_failed" naming an unknown device or a bad signature, and keeps
// reconnecting. A pull refused the same way calls the matching hook.
TEST_F(RelayClientTest, RefusalsInTheRelaysWordsReachTheirHandlers)
{
    enum class Key { none, forged, real };
    struct Case {
        const char* what;
        Key key; // the identity key the relay holds for the device
        int64_t clockOffsetMs;
        const char* message;
        int unknownDevice;
        int badSignature;
    };
    const Case cases[] = {
        {"unknown device", Key::none, 0, "unknown device", 1, 0},
        {"bad signature", Key::forged, 0, "bad signature", 0, 1},
        {"timestamp", Key::real, 3'600'000, "timestamp out of window", 0, 0},
    };
    const QByteArray realKey
        = runTask(keys->loadIdentityKeyPair(QString::fromStdString(kDev), QStringLiteral("prof"))).publicKey;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        client.reset();
        serverErrors.clear();
        relay.addDevice(kDev,
            c.key == Key::real         ? realKey
                : c.key == Key::forged ? crypto::ed25519Generate().publicKey
                                       : QByteArray());
        relay.clockOffsetMs = c.clockOffsetMs;
        makeClient();
        int unknownDevice = 0;
        int badSignature = 0;
        client->onUnknownDevice = [&] { ++unknownDevice; };
        client->onBadSignature = [&] { ++badSignature; };

        runTask(client->connect());
        ASSERT_TRUE(spinUntil([&] { return !serverErrors.isEmpty() && rt.scheduler->pendingCount() >= 1; }));
        EXPECT_EQ(serverErrors, QStringList{QStringLiteral("auth_failed|") + QString::fromLatin1(c.message)});
        EXPECT_FALSE(client->wsReady());
        EXPECT_FALSE(client->isConnected());

        // The pull corrects a wrong clock and goes through; the others are refused.
        runTask(client->pumpInbox(true));
        EXPECT_EQ(unknownDevice, c.unknownDevice);
        EXPECT_EQ(badSignature, c.badSignature);
    }
    relay.clockOffsetMs = 0;
}

// The recorded close code is the one the relay sent, 1006 for a socket lost
// without a close frame, and none (never Qt's own 1002) for a code Qt 6.4
// does not accept, such as the relay's 1012 "service restart".
TEST_F(RelayClientTest, TheDropRecordsTheRelaysCloseCode)
{
    makeClient();
    struct Case {
        std::function<void()> end;
        QString code;
    };
    const Case cases[] = {
        {[&] { relay.closeSession(kDev, 4002, "replaced"); }, QStringLiteral("code=4002")},
        {[&] { relay.dropSession(kDev); }, QStringLiteral("code=1006")},
        {[&] { relay.closeSession(kDev, 1012, "service restart"); }, QStringLiteral("code=-1")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code.toStdString());
        connect();
        c.end();
        ASSERT_TRUE(spinUntil([&] { return !client->wsReady(); }));
        const QString summary = client->wsLifecycleSummary();
        EXPECT_TRUE(summary.contains(c.code) || (c.code == u"code=-1" && summary.contains(u"code=1012")))
            << summary.toStdString();
        runTask(client->disconnect());
    }
    EXPECT_FALSE(client->wsLifecycleSummary().contains(QStringLiteral("1002")));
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
