// Incoming-message notifications end to end: Alice writes to Bob over the
// fake relay and Bob's desktop-hosted controller hands one ChatNotifEvent to
// the desktop notification service, with the text as its body.

#include "messaging_test_support.h"

#include "notifications/notifications_service.h"

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

const QString kNotifBob = QStringLiteral("prof-bob");

class NotificationsEndToEndTest : public ::testing::Test {
protected:
    ~NotificationsEndToEndTest() override
    {
        for (auto* d : {&a1, &b1}) {
            d->stopController();
        }
    }
    void SetUp() override
    {
        keys.onDeviceRegistered = [this](const std::string& deviceId, const QByteArray& identityPub) {
            relay.addDevice(deviceId, identityPub);
        };
    }

    FakeKeyServer keys;
    FakeRelay relay;
    TestDevice a1{QString(), QString()};
    TestDevice b1{QStringLiteral("dev-b1"), kNotifBob};
};

TEST_F(NotificationsEndToEndTest, AMessageGivesOneBannerAndItsRedeliveryNone)
{
    a1.createAccountAndStart(keys, relay, QStringLiteral("Alice"));
    const QString alice = a1.profile;
    b1.startLinked(keys, relay);
    runTask(b1.controller->refreshContactDevices(alice));
    b1.controller->setDesktopHostedNotifications();
    QList<ChatNotifEvent> banners;
    QObject::connect(b1.controller->inAppNotifications(), &NotificationsService::inAppNotification,
        [&banners](const ChatNotifEvent& e) { banners.push_back(e); });
    // Messages that arrive right after start-up are backlog: no banner.
    b1.rt.advanceMs(21'000);

    AppController::SendMessageOptions options;
    options.payloadEventId = QStringLiteral("p-notif");
    runTask(a1.controller->sendMessage(kNotifBob, QStringLiteral("  see you\nat   eight "), options));
    const auto row = waitForEventRow(b1, alice, QStringLiteral("p-notif"));
    ASSERT_TRUE(row.has_value());
    ASSERT_TRUE(spinUntil(
        [&] {
            TestRuntime::drainEvents();
            return !banners.isEmpty();
        },
        15000));
    ASSERT_EQ(banners.size(), 1);
    EXPECT_EQ(banners[0].convoId, alice);
    EXPECT_EQ(banners[0].body, QStringLiteral("see you at eight"));
    EXPECT_FALSE(banners[0].title.isEmpty());
    EXPECT_EQ(banners[0].avatarSeed, alice);

    // The same message once more (a replay under its relay id) is not
    // notified again, also after the rate limit has passed.
    b1.rt.advanceMs(5'000);
    runTask(b1.controller->inAppNotifications()->maybeNotifyIncomingConvo(
        alice, QStringLiteral("see you"), a1.device, alice, row->integer(u"created_at_ms"), row->text(u"event_id")));
    EXPECT_EQ(banners.size(), 1);
}

} // namespace
} // namespace quorvell::test
