// Foreground, power and connectivity: the window switch, wake events from
// the host's power channel (paced in virtual time, and end to end from a
// fake logind and screen saver on a private D-Bus bus through the host's
// bridge) and reachability changes.

#include "app/app_controller.h"
#include "app_controller_peer.h"
#include "connectivity/network_reachability.h"

#include "channels/channel_bus.h"
#include "channels/host_channels.h"
#include "power_state_bridge.h"
#include "support/coro_test.h"
#include "support/fake_power_services.h"
#include "support/private_dbus.h"
#include "window_visibility_bridge.h"

#include <QSignalSpy>
#include <QWidget>

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

using Peer = AppControllerTestPeer;

const QString kPowerChannel = QString::fromLatin1(host_channels::kPowerState);

// The host's side of the power channel, sending what the test says.
class ScriptedPowerChannel final : public StreamHandler {
public:
    std::optional<ChannelError> onListen(const ChannelValue&, EventSink sink) override
    {
        _sink = sink;
        return std::nullopt;
    }
    std::optional<ChannelError> onCancel(const ChannelValue&) override
    {
        _sink.reset();
        return std::nullopt;
    }
    void send(ChannelValue event)
    {
        if (_sink) {
            _sink->success(std::move(event));
        }
    }
    bool listening() const { return _sink.has_value(); }

private:
    std::optional<EventSink> _sink;
};

// A started controller with a recording relay, a scripted power channel and
// a reachability service the test drives.
class ForegroundTest : public RuntimeTest {
protected:
    void SetUp() override
    {
        installPrefs();
        ctx.slot<ChannelBus>().setStreamHandler(kPowerChannel, &power);
        controller = std::make_unique<AppController>(ctx);
        auto source = std::make_unique<ManualNetworkReachability>();
        reachability = source.get();
        controller->setNetworkReachability(std::move(source));
        drive(controller->init());
        relay = std::make_shared<RecordingRelay::Counters>();
        Peer::installRelay(*controller, std::make_unique<RecordingRelay>(relay));
        Peer::startRunningSystem(*controller);
        drainEvents();
    }
    void TearDown() override
    {
        drive(controller->dispose());
        ctx.slot<ChannelBus>().setStreamHandler(kPowerChannel, nullptr);
    }
    void run(int64_t ms)
    {
        const int64_t end = nowMs() + ms;
        while (nowMs() < end) {
            advanceMs(std::min<int64_t>(100, end - nowMs()));
            drainEvents();
        }
    }
    void powerEvent(const char* kind)
    {
        power.send(ChannelMap{{QStringLiteral("event"), kind}});
        drainEvents();
    }

    ScriptedPowerChannel power;
    ManualNetworkReachability* reachability = nullptr;
    std::unique_ptr<AppController> controller;
    std::shared_ptr<RecordingRelay::Counters> relay;
};

TEST_F(ForegroundTest, WakeEventsWithinOneAndAHalfSecondsGiveOneReconnectKick)
{
    ASSERT_TRUE(power.listening());
    powerEvent("sleep");
    run(1'000);
    EXPECT_EQ(relay->staleMarks, 0);
    EXPECT_EQ(countLog(QStringLiteral("event=relay.desktop_power_sleep")), 1);

    powerEvent("wake");
    run(1'000);
    powerEvent("screen_wake"); // 1 s after the wake: paced out
    run(1'000);
    EXPECT_EQ(relay->staleMarks, 1);
    EXPECT_EQ(countLog(QStringLiteral("event=relay.desktop_power_wake_kick")), 1);

    // Not a map, no event, an unknown event: ignored.
    power.send(QStringLiteral("wake"));
    power.send(ChannelMap{{QStringLiteral("event"), QStringLiteral("  ")}});
    power.send(ChannelMap{{QStringLiteral("event"), QStringLiteral("lid_open")}});
    drainEvents();
    run(1'000);
    EXPECT_EQ(relay->staleMarks, 1);

    powerEvent("screen_wake"); // 2 s after the first: a kick of its own
    run(500);
    EXPECT_EQ(relay->staleMarks, 2);

    // Disposed: the subscription is gone.
    drive(controller->dispose());
    EXPECT_FALSE(power.listening());
}

TEST_F(ForegroundTest, ReachabilityChangesKickTheRelayOnlyWhenANetworkIsThere)
{
    QSignalSpy changes(&controller->changes(), &ChangeHub::changed);
    reachability->set({QStringLiteral("wifi")});
    run(500);
    EXPECT_EQ(relay->staleMarks, 1);

    reachability->set({QStringLiteral("wifi")}); // the same list again: dropped
    run(500);
    EXPECT_EQ(relay->staleMarks, 1);

    reachability->set({QStringLiteral("wifi"), QStringLiteral("vpn")});
    run(500);
    EXPECT_EQ(relay->staleMarks, 2);
    EXPECT_TRUE(controller->networkAvailable());

    const int64_t before = controller->changedCount();
    reachability->set({QStringLiteral("none")});
    run(500);
    EXPECT_FALSE(controller->networkAvailable());
    EXPECT_GT(controller->changedCount(), before);
    EXPECT_EQ(relay->staleMarks, 2); // no network, no kick

    reachability->set({QStringLiteral("ethernet")});
    run(500);
    EXPECT_TRUE(controller->networkAvailable());
    EXPECT_EQ(relay->staleMarks, 3);
}

TEST_F(ForegroundTest, HidingWithoutTheBackgroundConnectionDisconnectsAndShowingReconnects)
{
    prefs->setBool(QString::fromLatin1(AppController::kBackgroundConnectionKey), false);
    Peer::service(*controller).relayOnline = true;
    const int connects = relay->connects;

    controller->setAppInForeground(true); // already shown: nothing
    drainEvents();
    EXPECT_EQ(relay->connects, connects);
    EXPECT_EQ(countLog(QStringLiteral("event=lifecycle.foreground")), 0);

    controller->setAppInForeground(false);
    run(100);
    EXPECT_EQ(relay->disconnects, 1);
    EXPECT_FALSE(controller->relayOnline());
    EXPECT_EQ(countLog(QStringLiteral("event=lifecycle.flush_done")), 1);

    controller->setAppInForeground(true);
    run(100);
    // The reconnect goes through the session's back-off.
    EXPECT_EQ(relay->connects, connects);
    EXPECT_EQ(relay->reconnectRequests, 1);
    EXPECT_EQ(countLog(QStringLiteral("event=lifecycle.foreground")), 1);
}

TEST_F(ForegroundTest, WithTheBackgroundConnectionKeptHidingLeavesTheRelayConnected)
{
    Peer::service(*controller).relayOnline = true;
    controller->setAppInForeground(false);
    run(100);
    EXPECT_EQ(relay->disconnects, 0);
    EXPECT_TRUE(controller->relayOnline());
}

// The host window's visibility reaches the controller through the host's
// bridge: a window that is hidden or minimised puts it in the background,
// showing it again brings it back (here with the relay dropped while hidden).
TEST_F(ForegroundTest, TheHostWindowsVisibilitySwitchesTheForeground)
{
    prefs->setBool(QString::fromLatin1(AppController::kBackgroundConnectionKey), false);
    Peer::service(*controller).relayOnline = true;
    QWidget window;
    WindowVisibilityBridge bridge(window);
    window.show();
    drainEvents();
    bridge.setHandler([this](bool visible) { controller->setAppInForeground(visible); });
    run(100);
    EXPECT_EQ(countLog(QStringLiteral("event=lifecycle.background")), 0) << "shown, as the controller assumes";

    window.showMinimized();
    run(100);
    EXPECT_EQ(countLog(QStringLiteral("event=lifecycle.background")), 1);
    EXPECT_EQ(relay->disconnects, 1);
    EXPECT_FALSE(controller->relayOnline());

    const int reconnects = relay->reconnectRequests;
    window.showNormal();
    run(100);
    EXPECT_EQ(countLog(QStringLiteral("event=lifecycle.foreground")), 1);
    EXPECT_EQ(relay->reconnectRequests, reconnects + 1);

    window.hide();
    run(100);
    EXPECT_EQ(countLog(QStringLiteral("event=lifecycle.background")), 2);
    bridge.setHandler(nullptr);
}

TEST(ControllerPowerOverDBus, LogindAndTheScreenSaverReachTheControllerThroughTheHostBridge)
{
    PrivateDBus dbus;
    if (!dbus.ok()) {
        GTEST_SKIP() << dbus.why().toStdString();
    }
    TestRuntime rt;
    rt.installPrefs();
    QDBusConnection bridgeConn = dbus.connect(QStringLiteral("bridge"));
    FakePowerServices services(dbus);
    PowerStateBridge bridge(rt.ctx.scheduler(), bridgeConn, bridgeConn);
    rt.ctx.slot<ChannelBus>().setStreamHandler(kPowerChannel, &bridge);

    auto controller = std::make_unique<AppController>(rt.ctx);
    controller->setNetworkReachability(std::make_unique<ManualNetworkReachability>());
    rt.drive(controller->init());
    auto relay = std::make_shared<RecordingRelay::Counters>();
    Peer::installRelay(*controller, std::make_unique<RecordingRelay>(relay));
    ASSERT_TRUE(spinUntil([&] { return bridge.isObserving(); }));
    PrivateDBus::flush(bridgeConn);

    const auto waitFor = [&](int marks) {
        return spinUntil([&] {
            rt.advanceMs(50);
            TestRuntime::drainEvents();
            return relay->staleMarks >= marks;
        });
    };
    services.prepareForSleep(true); // going to sleep: no kick
    services.flush();
    services.prepareForSleep(false); // woken
    services.flush();
    ASSERT_TRUE(waitFor(1));
    EXPECT_EQ(rt.countLog(QStringLiteral("event=relay.desktop_power_sleep")), 1);

    rt.advanceMs(2'000);
    services.screenSaverActive(true);
    services.flush();
    services.screenSaverActive(false); // the screens woke
    services.flush();
    ASSERT_TRUE(waitFor(2));
    EXPECT_EQ(rt.countLog(QStringLiteral("event=relay.desktop_power_wake_kick")), 2);

    rt.drive(controller->dispose());
    EXPECT_FALSE(bridge.isObserving());
    rt.ctx.slot<ChannelBus>().setStreamHandler(kPowerChannel, nullptr);
}

} // namespace
} // namespace quorvell::test
