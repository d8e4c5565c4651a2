#include "channels/channel_bus.h"
#include "channels/host_channels.h"
#include "core/scheduler.h"
#include "power_state_bridge.h"
#include "support/coro_test.h"
#include "support/fake_power_services.h"
#include "support/private_dbus.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

using namespace quorvell;
using quorvell::test::FakePowerServices;
using quorvell::test::PrivateDBus;
using quorvell::test::spinUntil;

namespace {

class PowerStateBridgeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!dbus.ok()) {
            GTEST_SKIP() << dbus.why().toStdString();
        }
        bridgeConn = std::make_unique<QDBusConnection>(dbus.connect(QStringLiteral("bridge")));
        fake = std::make_unique<FakePowerServices>(dbus);
        bridge = std::make_unique<PowerStateBridge>(scheduler, *bridgeConn, *bridgeConn);
        bus.setStreamHandler(host_channels::kPowerState, bridge.get());
    }
    void TearDown() override { bus.setStreamHandler(host_channels::kPowerState, nullptr); }

    EventSubscription listen(std::vector<QString>* events)
    {
        auto sub = bus.listen(host_channels::kPowerState, [this, events](const ChannelEvent& e) {
            ASSERT_EQ(e.kind, ChannelEvent::Kind::value);
            const auto& map = *e.value.map();
            EXPECT_EQ(map.keys(), (std::vector<QString>{"event", "ts_ms"}));
            EXPECT_EQ(map.integer("ts_ms"), scheduler.nowMs());
            events->push_back(*map.text("event"));
        });
        EXPECT_TRUE(spinUntil([&] { return bridge->isObserving(); }));
        PrivateDBus::flush(*bridgeConn); // match rules are in place
        return sub;
    }

    PrivateDBus dbus;
    ManualScheduler scheduler;
    ChannelBus bus;
    std::unique_ptr<QDBusConnection> bridgeConn;
    std::unique_ptr<FakePowerServices> fake;
    std::unique_ptr<PowerStateBridge> bridge;
};

} // namespace

TEST_F(PowerStateBridgeTest, EachNotificationGivesOneEventWhileListening)
{
    fake->prepareForSleep(true); // nobody listens yet: not watched at all
    fake->flush();
    std::vector<QString> events;
    auto sub = listen(&events);
    fake->prepareForSleep(true);
    scheduler.advanceMs(5000);
    fake->prepareForSleep(false);
    fake->screenSaverActive(true); // the screen saver starting is no event
    fake->screenSaverActive(false);
    ASSERT_TRUE(spinUntil([&] { return events.size() >= 3; }));
    EXPECT_EQ(events, (std::vector<QString>{"sleep", "wake", "screen_wake"}));
}

TEST_F(PowerStateBridgeTest, ListeningTwiceGivesOneEventPerNotificationAndCancelStopsWatching)
{
    std::vector<QString> first;
    std::vector<QString> second;
    auto a = listen(&first);
    auto b = listen(&second);
    fake->prepareForSleep(true);
    ASSERT_TRUE(spinUntil([&] { return first.size() == 1 && second.size() == 1; }));

    a.cancel();
    b.cancel();
    ASSERT_TRUE(spinUntil([&] { return !bridge->isObserving(); }));
    PrivateDBus::flush(*bridgeConn);
    fake->prepareForSleep(false); // while nobody listens
    fake->flush();

    // After listening again, a re-listen's watch is single: one event each,
    // and the notification sent while idle never arrives.
    std::vector<QString> third;
    auto c = listen(&third);
    fake->screenSaverActive(false);
    ASSERT_TRUE(spinUntil([&] { return !third.empty(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(third, std::vector<QString>{"screen_wake"});
    EXPECT_EQ(first, std::vector<QString>{"sleep"});
}

// The host hands the buses over as sources: none is asked for before the
// logic listens, each once however often it listens again.
TEST_F(PowerStateBridgeTest, BusesAreAskedForOnFirstListen)
{
    int systemAsked = 0;
    int sessionAsked = 0;
    bus.setStreamHandler(host_channels::kPowerState, nullptr);
    bridge = std::make_unique<PowerStateBridge>(scheduler,
        PowerStateBridge::BusSource([&] { return ++systemAsked, *bridgeConn; }),
        PowerStateBridge::BusSource([&] { return ++sessionAsked, *bridgeConn; }));
    bus.setStreamHandler(host_channels::kPowerState, bridge.get());
    EXPECT_EQ(systemAsked + sessionAsked, 0);

    std::vector<QString> events;
    auto sub = listen(&events);
    fake->prepareForSleep(true);
    fake->screenSaverActive(false);
    ASSERT_TRUE(spinUntil([&] { return events.size() >= 2; }));
    EXPECT_EQ(events, (std::vector<QString>{"sleep", "screen_wake"}));
    sub.cancel();
    ASSERT_TRUE(spinUntil([&] { return !bridge->isObserving(); }));
    auto again = listen(&events);
    EXPECT_EQ(systemAsked, 1);
    EXPECT_EQ(sessionAsked, 1);
}
