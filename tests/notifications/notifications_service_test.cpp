#include "notifications/notifications_host.h"
#include "notifications/notifications_service.h"

#include "core/preferences_store.h"
#include "diagnostics/notif_tap_trail.h"
#include "messaging/command_text.h"
#include "support/test_runtime.h"

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

struct FakeNotificationsHost final : NotificationsHost {
    PreferencesStore* prefs = nullptr;
    QList<QPair<QString, QString>> sent;
    QStringList markedRead;
    bool failSend = false;

    PreferencesStore* notifPreferences() override { return prefs; }
    bool notifStoreOpen() const override { return true; }
    bool notifIsOwnDeviceId(const QString& id) const override { return id == QLatin1String("dev-me"); }
    QString notifOwnProfileId() const override { return QStringLiteral("pid-me"); }
    QString notifOwnDeviceId() const override { return QStringLiteral("dev-me"); }
    bool notifIsSavedMessagesConvo(const QString&) const override { return false; }
    QCoro::Task<std::optional<NotificationConvoRow>> notifConvoRow(QString) override { co_return std::nullopt; }
    QCoro::Task<NotificationPeerInfo> notifPeerInfo(QString, bool) override
    {
        co_return NotificationPeerInfo{QStringLiteral("Bob"), QString(), QString()};
    }
    std::unique_ptr<AppLocalizations> notifLocalizations() const override { return nullptr; }
    QCoro::Task<void> notifSendMessage(QString peer, QString text) override
    {
        if (failSend) {
            throw std::runtime_error("relay down");
        }
        sent.append({peer, text});
        co_return;
    }
    QCoro::Task<void> notifMarkChatRead(QString convoId) override
    {
        markedRead.append(convoId);
        co_return;
    }
};

class NotificationsServiceTest : public ::testing::Test {
protected:
    NotificationsServiceTest() { host.prefs = &rt.installPrefs(); }
    void respond(const char* action, const QString& input, const QString& convo, bool tapped = false)
    {
        rt.drive(service._handleLocalNotificationResponse(
            NotificationResponse{QString::fromLatin1(action), input, convo, tapped}));
    }

    TestRuntime rt;
    FakeNotificationsHost host;
    NotificationsService service{rt.ctx, host};
};

TEST_F(NotificationsServiceTest, ReplyGoesOutAsTypedTextNeverAsACommand)
{
    const QString typed = QStringLiteral("__quorvell_edit_v1__:e30=");
    respond(NotificationsService::kReplyActionId, typed, QStringLiteral(" bob "));
    ASSERT_EQ(host.sent.size(), 1);
    EXPECT_EQ(host.sent[0].first, QStringLiteral("bob"));
    EXPECT_NE(host.sent[0].second, typed);
    EXPECT_FALSE(isHiddenMessageControlText(host.sent[0].second));
    EXPECT_TRUE(host.sent[0].second.endsWith(typed));

    // Requests, rooms (no room service yet), blank input: nothing sent.
    respond(NotificationsService::kReplyActionId, QStringLiteral("hi"), QStringLiteral("req:pid-x"));
    respond(NotificationsService::kReplyActionId, QStringLiteral("   "), QStringLiteral("bob"));
    respond(NotificationsService::kReplyActionId, QStringLiteral("hi"), QStringLiteral("group:r"));
    EXPECT_EQ(host.sent.size(), 1);

    // A failing send is logged, not thrown.
    host.failSend = true;
    EXPECT_NO_THROW(respond(NotificationsService::kReplyActionId, QStringLiteral("hi"), QStringLiteral("bob")));
}

TEST_F(NotificationsServiceTest, MarkReadAndTaps)
{
    respond(NotificationsService::kMarkReadActionId, QString(), QStringLiteral("bob"));
    respond(NotificationsService::kMarkReadActionId, QString(), QStringLiteral("req:pid-x"));
    EXPECT_EQ(host.markedRead, QStringList{QStringLiteral("bob")});

    respond("", QString(), QStringLiteral("carol"), true);
    respond("some_other_action", QString(), QStringLiteral("dave"));
    const auto trail = rt.prefs->getStringList(QString::fromLatin1(NotifTapTrail::kPreferenceKey));
    ASSERT_TRUE(trail);
    EXPECT_EQ(trail->size(), 2);
}

TEST_F(NotificationsServiceTest, MessageRequestsOfferNoActions)
{
    EXPECT_EQ(NotificationsService::_darwinCategoryIdForConvo(QStringLiteral("req:pid-x")), std::nullopt);
    EXPECT_EQ(NotificationsService::_darwinCategoryIdForConvo(QStringLiteral(" ")), std::nullopt);
    EXPECT_EQ(NotificationsService::_darwinCategoryIdForConvo(QStringLiteral("group:r")),
        QStringLiteral("quorvell_chat_message_actions_v1"));
}

TEST_F(NotificationsServiceTest, StoppedServiceNotifiesNothing)
{
    rt.advanceMs(60'000);
    int banners = 0;
    QObject::connect(&service, &NotificationsService::inAppNotification, [&banners] { ++banners; });
    service.setDesktopHostedNotifications();
    rt.drive(service.maybeNotifyIncomingConvo(
        QStringLiteral("bob"), QStringLiteral("hi"), QStringLiteral("dev-bob"), QString(), 0, QStringLiteral("e1")));
    EXPECT_EQ(banners, 1);
    service.stop();
    rt.advanceMs(10'000);
    rt.drive(service.maybeNotifyIncomingConvo(
        QStringLiteral("bob"), QStringLiteral("hi"), QStringLiteral("dev-bob"), QString(), 0, QStringLiteral("e2")));
    EXPECT_EQ(banners, 1);
}

} // namespace
} // namespace quorvell::test

namespace quorvell::test {
namespace {

TEST_F(NotificationsServiceTest, OnlyTheNewestScreenClearsTheOpenConversationMark)
{
    const int64_t first = service.setActiveConversation(QStringLiteral(" bob "));
    EXPECT_EQ(service.activeConversation(), QStringLiteral("bob"));
    const int64_t second = service.setActiveConversation(QStringLiteral("bob"));
    EXPECT_GT(second, first);
    service.clearActiveConversation(QStringLiteral("bob"), first);
    EXPECT_EQ(service.activeConversation(), QStringLiteral("bob")) << "a replaced screen's clear is ignored";
    service.clearActiveConversation(QStringLiteral("carol"), second);
    EXPECT_EQ(service.activeConversation(), QStringLiteral("bob"));
    service.clearActiveConversation(QStringLiteral("bob"), second);
    EXPECT_EQ(service.activeConversation(), std::nullopt);
}

} // namespace
} // namespace quorvell::test
