#include "notifications/notifications_host.h"
#include "notifications/notifications_service.h"

#include "core/base64.h"
#include "core/json.h"
#include "core/preferences_store.h"
#include "core/scheduler.h"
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
    bool notifRelayClientPresent() const override { return relay; }
    QCoro::Task<QStringList> notifMutedNowConvoIds() override
    {
        ++mutedReads;
        co_await scheduler->sleep(100);
        co_return QStringList{QStringLiteral("row-muted")};
    }
    Scheduler* scheduler = nullptr;
    bool relay = true;
    int mutedReads = 0;
};

class NotificationsServiceTest : public ::testing::Test {
protected:
    NotificationsServiceTest()
    {
        host.prefs = &rt.installPrefs();
        host.scheduler = rt.scheduler.get();
    }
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

namespace quorvell::test {
namespace {

TEST_F(NotificationsServiceTest, PushSyncsCollapseAndReportTheTokenMissing)
{
    host.relay = false;
    rt.drive(service._syncPushTokenBestEffort());
    EXPECT_EQ(service.pushRegistrationDiagnostics().lastAttemptMs, 0) << "no relay client: nothing recorded";
    EXPECT_EQ(service.pushRegistrationTechnicalLines().last(), QStringLiteral("Push last sync success: never"));

    host.relay = true;
    for (int i = 0; i < 6; ++i) {
        service.refreshPushNotificationPolicy();
    }
    EXPECT_TRUE(service.pushRegistrationDiagnostics().syncInFlight);
    rt.advanceMs(100);
    TestRuntime::drainEvents();
    rt.advanceMs(100);
    TestRuntime::drainEvents();
    EXPECT_FALSE(service.pushRegistrationDiagnostics().syncInFlight);
    EXPECT_EQ(host.mutedReads, 2) << "five requests during a sync give one more";
    EXPECT_EQ(rt.countLog(QStringLiteral("push.token_missing")), 2);
    EXPECT_GT(service.pushRegistrationDiagnostics().lastAttemptMs, 0);
}

TEST_F(NotificationsServiceTest, PolicySnapshotMembers)
{
    PreferencesStore& prefs = *host.prefs;
    const auto decode
        = [](const QString& b64) { return parseJsonObject(b64Decode(b64.toLatin1()).value().toStdString()).value(); };
    Json plain = decode(buildPushPolicySnapshotB64(prefs, {}, 60));
    EXPECT_EQ(plain.size(), 9U) << plain.dump();
    EXPECT_EQ(plain.begin().key(), "v");
    EXPECT_EQ(plain["direct_message_privacy"], 2);
    EXPECT_EQ(plain["timezone_offset_minutes"], 60);

    prefs.setBool(QStringLiteral("chat_notif_v1_bob_enabled"), false);
    prefs.setBool(QStringLiteral("chat_notif_v1_carol_quiet_hours"), true);
    prefs.setInt(QStringLiteral("chat_notif_v1_carol_quiet_end_hour"), 30);
    prefs.setInt(QStringLiteral("chat_notif_v1_dave_privacy_level"), 5);
    prefs.setBool(QStringLiteral("chat_notif_v1_erin_preview"), false);
    prefs.setInt(QStringLiteral("contact_notif_privacy_level_v1_frank"), 1);
    prefs.setBool(QStringLiteral("contact_call_allowed_v1_gina"), false);
    prefs.setBool(QStringLiteral("notif_all_accounts_v1"), false);
    Json full = decode(buildPushPolicySnapshotB64(prefs, {QStringLiteral("row-muted")}, 5000));
    EXPECT_EQ(full["incoming_calls_enabled"], false);
    EXPECT_EQ(full["direct_messages_enabled"], false);
    EXPECT_EQ(full["timezone_offset_minutes"], 1440);
    EXPECT_EQ(full["muted_conversations"], Json::parse(R"(["bob","row-muted"])"));
    EXPECT_EQ(full["convo_privacy_overrides"], Json::parse(R"({"dave":2})")) << "the older preview key stays out";
    EXPECT_EQ(full["contact_privacy_overrides"], Json::parse(R"({"frank":1})"));
    EXPECT_EQ(full["contact_calls_disabled"], Json::parse(R"(["gina"])"));
    EXPECT_EQ(full["convo_quiet_hours"], Json::parse(R"({"carol":{"start_hour":22,"end_hour":23}})"));
}

} // namespace
} // namespace quorvell::test

namespace quorvell::test {
namespace {

TEST_F(NotificationsServiceTest, PrivacySettersRefreshThePushPolicy)
{
    ASSERT_TRUE(service.setChatNotificationPrivacyOverride(QStringLiteral("bob"), 1));
    EXPECT_EQ(service.getChatNotificationPrivacyOverride(QStringLiteral("bob")), 1);
    ASSERT_TRUE(service.setGlobalNotificationPrivacyLevel(0));
    rt.advanceMs(100);
    TestRuntime::drainEvents();
    rt.advanceMs(100);
    TestRuntime::drainEvents();
    EXPECT_EQ(host.mutedReads, 2);
    const auto snapshot
        = parseJsonObject(b64Decode(service.lastPushPolicySnapshotB64().toLatin1()).value().toStdString());
    ASSERT_TRUE(snapshot);
    EXPECT_EQ((*snapshot)["direct_message_privacy"], 0);
    EXPECT_EQ((*snapshot)["convo_privacy_overrides"], Json::parse(R"({"bob":1})"));
}

} // namespace
} // namespace quorvell::test
