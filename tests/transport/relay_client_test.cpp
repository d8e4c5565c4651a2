// The relay client's session (reconnects, clock, refusals, close codes) and
// its outbox.

#include "transport/relay_client_fixture.h"

using namespace quorvell;
using namespace quorvell::test;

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
