// The foreground service over a fake of the account: the flush on a return
// to the foreground gives each step its own time-out, so one that hangs
// (a stalled outbox pump, a watermark flush waiting on its seal) never holds
// back the steps after it, and a flush that is still running is not started
// twice.

#include "connectivity/foreground_service.h"

#include "connectivity/foreground_host.h"
#include "core/scheduler.h"
#include "support/coro_test.h"
#include "support/test_runtime.h"

#include <QHash>

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

// The account as the foreground service sees it. Each flush step is logged
// when it starts and when it ends; a step given a duration takes that long
// in virtual time.
class FakeForegroundHost final : public ForegroundHost {
public:
    explicit FakeForegroundHost(Scheduler& scheduler)
        : _scheduler(scheduler)
    {
    }

    bool appInForeground() const override { return foreground; }
    void storeAppInForeground(bool visible) override { foreground = visible; }
    bool preferencesOpen() const override { return true; }
    bool transportBlocked() const override { return blocked; }
    bool watchdogBusy() const override { return false; }
    bool keysOnline() const override { return true; }
    void storeKeysOnline(bool) override { }
    std::optional<QString> startupWarning() const override { return std::nullopt; }
    void serviceChanged() override { }
    void lifecycleChanged(bool) override { }
    void startForegroundLocalRefreshes() override { }
    void startPushWakeSync() override { }
    void noteResumed(int64_t) override { }
    void startPresenceHeartbeat() override { }
    bool backgroundConnectionEnabled() override { return true; }
    bool relayBound() const override { return true; }
    bool relayOnline() const override { return true; }
    void requestRelayReconnect() override { }
    void scheduleRelayReconnectKick() override { }
    QCoro::Task<void> disconnectRelayForBackground() override { co_return; }
    QCoro::Task<void> pumpRelayOutbox() override { return step(QStringLiteral("pump")); }
    QCoro::Task<void> flushPendingReceipts() override { return step(QStringLiteral("receipts")); }
    bool hasParkedSends() const override { return parkedSends; }
    QCoro::Task<void> retryParkedSends() override { return step(QStringLiteral("parked")); }
    QCoro::Task<void> flushParkedReadWatermarks() override { return step(QStringLiteral("watermarks")); }
    QCoro::Task<void> flushQueuedNacks() override { return step(QStringLiteral("nacks")); }
    KeysClient* keysClient() override { return nullptr; }
    QCoro::Task<bool> ensureKeysSetup() override { co_return true; }
    void maybeClearStartupWarning() override { }
    void releaseDeferredAutoDownloads() override { }

    bool foreground = true;
    bool blocked = false;
    bool parkedSends = true;
    QHash<QString, int64_t> stepMs;
    QStringList started;
    QStringList finished;

private:
    QCoro::Task<void> step(QString name)
    {
        started << name;
        if (const int64_t ms = stepMs.value(name); ms > 0) {
            co_await _scheduler.sleep(ms);
        }
        finished << name;
    }

    Scheduler& _scheduler;
};

class ForegroundServiceTest : public RuntimeTest {
protected:
    FakeForegroundHost host{ctx.scheduler()};
    ForegroundService service{ctx, host};
};

TEST_F(ForegroundServiceTest, EachResumeStepHasItsOwnTimeOutAndARunningFlushIsNotStartedTwice)
{
    // The pump and the watermark flush hang well past their 10 s time-outs.
    host.stepMs = {{QStringLiteral("pump"), 60'000}, {QStringLiteral("watermarks"), 60'000}};
    auto first = startTask(service._flushOutboundOnResume());
    drainEvents();
    drive(service._flushOutboundOnResume()); // joins nothing, starts nothing
    EXPECT_EQ(host.started, QStringList{QStringLiteral("pump")});

    advanceMs(10'000);
    drainEvents();
    EXPECT_EQ(
        host.started, (QStringList{QStringLiteral("pump"), QStringLiteral("parked"), QStringLiteral("watermarks")}));
    EXPECT_FALSE(first.done());

    advanceMs(10'000);
    drainEvents();
    ASSERT_TRUE(first.done());
    first.take();
    EXPECT_EQ(host.started.last(), QStringLiteral("nacks"));
    EXPECT_EQ(host.finished, (QStringList{QStringLiteral("parked"), QStringLiteral("nacks")}));

    // The hung steps end on their own; the next resume runs again, without
    // the parked-send step when nothing is parked.
    advanceMs(60'000);
    drainEvents();
    host.stepMs.clear();
    host.parkedSends = false;
    host.started.clear();
    drive(service._flushOutboundOnResume());
    EXPECT_EQ(
        host.started, (QStringList{QStringLiteral("pump"), QStringLiteral("watermarks"), QStringLiteral("nacks")}));

    // A blocked transport flushes nothing.
    host.blocked = true;
    host.started.clear();
    drive(service._flushOutboundOnResume());
    EXPECT_TRUE(host.started.isEmpty());
}

} // namespace
} // namespace quorvell::test
