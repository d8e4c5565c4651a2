#include "app/app_controller.h"
#include "app_controller_peer.h"

#include "core/async.h"
#include "storage/app_db.h"
#include "storage/app_db_kv.h"
#include "support/coro_test.h"

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

using Peer = AppControllerTestPeer;

// A started controller with a recording relay and its timers running.
class ControllerTimersTest : public RuntimeTest {
protected:
    void SetUp() override
    {
        installPrefs();
        controller = std::make_unique<AppController>(ctx);
        drive(controller->init());
        relay = std::make_shared<RecordingRelay::Counters>();
        Peer::installRelay(*controller, std::make_unique<RecordingRelay>(relay));
        Peer::startRunningSystem(*controller);
        drainEvents();
    }
    void TearDown() override { drive(controller->dispose()); }
    // Moves time in steps so that the coroutines of each tick finish.
    void run(int64_t ms)
    {
        const int64_t end = nowMs() + ms;
        while (nowMs() < end) {
            advanceMs(std::min<int64_t>(500, end - nowMs()));
            drainEvents();
        }
    }
    int64_t aliveStamp() { return prefs->getInt(QString::fromLatin1(AppController::kMainAliveKey)).value_or(0); }

    std::unique_ptr<AppController> controller;
    std::shared_ptr<RecordingRelay::Counters> relay;
};

TEST_F(ControllerTimersTest, PumpFollowsActivityOneFiveFifteenSeconds)
{
    EXPECT_EQ(Peer::connectivity(*controller).pumpTimer().periodMs(), 1000); // no activity yet
    EXPECT_EQ(relay->connects, 1); // the initial connect

    controller->noteInteractiveActivity();
    run(59'000);
    EXPECT_EQ(Peer::connectivity(*controller).pumpTimer().periodMs(), 1000);
    run(2'000);
    EXPECT_EQ(Peer::connectivity(*controller).pumpTimer().periodMs(), 5000);

    // Five 5 s ticks in the next 25 s.
    const int before = relay->inboxPumps;
    run(25'000);
    EXPECT_EQ(relay->inboxPumps - before, 5);

    // After 5 minutes: 5 s while the window shows, 15 s when hidden.
    run(300'000 - 86'000);
    EXPECT_EQ(Peer::connectivity(*controller).pumpTimer().periodMs(), 5000);
    Peer::service(*controller).appInForeground = false;
    run(5'000);
    EXPECT_EQ(Peer::connectivity(*controller).pumpTimer().periodMs(), 15'000);

    // The next send brings it back at once.
    controller->noteInteractiveActivity();
    EXPECT_EQ(Peer::connectivity(*controller).pumpTimer().periodMs(), 1000);
}

TEST_F(ControllerTimersTest, HeartbeatSurvivesPumpRestarts)
{
    run(10'000);
    EXPECT_EQ(aliveStamp(), nowMs());

    // The pump changes its period twice (1 s -> 5 s -> 1 s)...
    controller->noteInteractiveActivity();
    run(61'000);
    ASSERT_EQ(Peer::connectivity(*controller).pumpTimer().periodMs(), 5000);
    controller->noteInteractiveActivity();
    ASSERT_EQ(Peer::connectivity(*controller).pumpTimer().periodMs(), 1000);

    // ...and the heartbeat still stamps and holds the lease every 10 s.
    const int64_t stampBefore = aliveStamp();
    run(10'000);
    EXPECT_TRUE(Peer::connectivity(*controller).heartbeatTimer().isActive());
    EXPECT_GE(aliveStamp(), stampBefore + 10'000);
    const auto lease = drive(controller->db()->kv().localKvGet(QStringLiteral("decrypt_lease_v1")));
    ASSERT_TRUE(lease.has_value());
    EXPECT_TRUE(lease->startsWith(QStringLiteral("main"))) << lease->toStdString();
}

TEST_F(ControllerTimersTest, HiddenWithoutBackgroundConnectionPumpsNothingAndHandsTheLeaseOverOnce)
{
    prefs->setBool(QString::fromLatin1(AppController::kBackgroundConnectionKey), false);
    run(10'000);
    Peer::service(*controller).appInForeground = false;
    const int pumps = relay->inboxPumps;
    const int64_t stamp = aliveStamp();
    run(40'000);
    EXPECT_EQ(relay->inboxPumps, pumps);
    EXPECT_EQ(aliveStamp(), stamp);
    EXPECT_TRUE(spinUntil([&] {
        drainEvents();
        return countLog(QStringLiteral("event=db.fg_lease_handed_over")) >= 1;
    }));
    run(20'000);
    EXPECT_EQ(countLog(QStringLiteral("event=db.fg_lease_handed_over")), 1);
}

TEST_F(ControllerTimersTest, InboxPullsAreForcedEveryTwentySecondsBeforeAnyResume)
{
    run(1'000); // the first tick forces
    const int forced = relay->forcedInboxPumps;
    run(40'000);
    EXPECT_EQ(relay->forcedInboxPumps - forced, 2);
}

TEST_F(ControllerTimersTest, ReconnectKicksWithinTheWindowCollapseIntoOne)
{
    Peer::connectivity(*controller)._scheduleRelayReconnectKick();
    run(200);
    Peer::connectivity(*controller)._scheduleRelayReconnectKick();
    run(200);
    Peer::connectivity(*controller)._scheduleRelayReconnectKick();
    run(1'000);
    EXPECT_EQ(relay->staleMarks, 1);
    EXPECT_EQ(countLog(QStringLiteral("event=relay.net_change_reconnect_kick")), 1);
}

// The watchdog and the pump ask for reconnects; every one goes through the
// session's back-off, none connects directly (under a lasting refusal that
// greeted the relay every 3 s, often twice at once).
TEST_F(ControllerTimersTest, WatchdogAndPumpReconnectOnlyThroughTheBackOff)
{
    // The initial connect succeeded; now the relay is down and refuses.
    relay->failConnect = true;
    Peer::service(*controller).relayOnline = false;
    const int connects = relay->connects;
    run(3'000);
    EXPECT_GT(relay->reconnectRequests, 0);
    run(30'000);
    EXPECT_EQ(relay->connects, connects);
}

TEST_F(ControllerTimersTest, ALeaseHeldForGoodByTheBackgroundPassIsTakenOverAfterThirtyRefusals)
{
    // The background pass holds the lease far beyond the interface's waits.
    ASSERT_TRUE(drive(controller->db()->kv().acquireDecryptLease(QStringLiteral("bg-inbox"), nowMs(), 3'600'000)));
    Peer::service(*controller).foregroundLeaseUntilMs = 0;
    const int64_t started = nowMs();
    bool done = false;
    auto task = [](AppController& c, bool& flag) -> QCoro::Task<void> {
        co_await Peer::connectivity(c)._ensureForegroundRatchetLease();
        flag = true;
    };
    detach(task(*controller, done), nullptr, "lease_test");
    ASSERT_TRUE(spinUntil([&] {
        advanceMs(10);
        drainEvents();
        return done;
    }));
    // 30 refused requests 100 ms apart, then the take-over.
    EXPECT_GE(nowMs() - started, 2'900);
    EXPECT_EQ(countLog(QStringLiteral("event=db.fg_lease_contended")), 1);
    EXPECT_GT(Peer::service(*controller).foregroundLeaseUntilMs, nowMs());
    // "main" holds it now: the background pass is refused.
    EXPECT_FALSE(drive(controller->db()->kv().acquireDecryptLease(QStringLiteral("bg-inbox"), nowMs(), 20'000)));
}

} // namespace
} // namespace quorvell::test
