#include "notifications/notification_settings.h"

#include "core/preferences_store.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace quorvell {
namespace {

class NotificationSettingsTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    PreferencesStore prefs{dir.filePath(QStringLiteral("prefs.json"))};
    NotificationSettings settings{prefs};
};

TEST_F(NotificationSettingsTest, GlobalLevelNormalisesAndCopiesLegacyForward)
{
    EXPECT_EQ(settings.readGlobalNotificationPrivacyLevel(), 2) << "fresh installation";

    prefs.setBool(QStringLiteral("settings_notif_in_app_preview_v1"), false);
    EXPECT_EQ(settings.readGlobalNotificationPrivacyLevel(), 1) << "older preview switch off";

    prefs.setInt(QStringLiteral("settings_notif_privacy_level_v1"), -3);
    EXPECT_EQ(settings.readGlobalNotificationPrivacyLevel(), 0);
    EXPECT_EQ(prefs.getInt(QStringLiteral("notif_privacy_level_v1")), 0) << "legacy level copied forward";

    prefs.setInt(QStringLiteral("notif_privacy_level_v1"), 7);
    EXPECT_EQ(settings.readGlobalNotificationPrivacyLevel(), 2);

    // A wrongly typed value reads as missing.
    prefs.setString(QStringLiteral("notif_privacy_level_v1"), QStringLiteral("1"));
    prefs.remove(QStringLiteral("settings_notif_privacy_level_v1"));
    EXPECT_EQ(settings.readGlobalNotificationPrivacyLevel(), 1);
}

TEST_F(NotificationSettingsTest, SettingTheGlobalLevelWritesCurrentAndLegacyKeys)
{
    ASSERT_TRUE(settings.setGlobalNotificationPrivacyLevel(1));
    for (const char* key : {"notif_privacy_level_v1", "settings_notif_privacy_level_v1"}) {
        EXPECT_EQ(prefs.getInt(QString::fromLatin1(key)), 1) << key;
    }
    for (const char* key : {"notif_private_show_sender_v1", "settings_notif_private_show_sender_v1",
             "notif_groups_show_sender_v1", "settings_notif_groups_show_sender_v1"}) {
        EXPECT_EQ(prefs.getBool(QString::fromLatin1(key)), true) << key;
    }
    for (const char* key :
        {"notif_inapp_preview_v1", "settings_notif_in_app_preview_v1", "notif_private_show_text_v1",
            "settings_notif_private_show_text_v1", "notif_groups_show_text_v1", "settings_notif_groups_show_text_v1"}) {
        EXPECT_EQ(prefs.getBool(QString::fromLatin1(key)), false) << key;
    }
    EXPECT_EQ(
        settings.loadCategoryNotificationPresentation(false), (CategoryNotificationPresentation{true, false, true}));
}

TEST_F(NotificationSettingsTest, EffectivePresentationFollowsOverrides)
{
    // Conversation override beats the contact's older override; the
    // category's switch carries over.
    prefs.setBool(QStringLiteral("notif_private_messages_v1"), false);
    prefs.setInt(QStringLiteral("contact_notif_privacy_level_v1_bob"), 0);
    EXPECT_EQ(settings.resolveEffectiveNotificationPresentation(QStringLiteral("bob"), QStringLiteral("bob")),
        (CategoryNotificationPresentation{false, false, false}));

    prefs.setBool(QStringLiteral("chat_notif_v1_bob_preview"), false);
    EXPECT_EQ(settings.resolveEffectiveNotificationPresentation(QStringLiteral(" bob "), QStringLiteral("bob")),
        (CategoryNotificationPresentation{false, false, true}))
        << "older preview key false: sender only, whatever the global level";

    // A room has no contact override.
    EXPECT_EQ(settings.resolveEffectiveNotificationPresentation(QStringLiteral("group:r"), std::nullopt),
        (CategoryNotificationPresentation{true, true, true}));
}

TEST_F(NotificationSettingsTest, SettingAnOverrideRemovesTheContactOverrideOfDirectChatsOnly)
{
    prefs.setInt(QStringLiteral("contact_notif_privacy_level_v1_bob"), 1);
    prefs.setInt(QStringLiteral("contact_notif_privacy_level_v1_group:r"), 1);

    ASSERT_TRUE(settings.setChatNotificationPrivacyOverride(QStringLiteral("group:r"), 5));
    EXPECT_EQ(prefs.getInt(QStringLiteral("chat_notif_v1_group:r_privacy_level")), 2);
    EXPECT_EQ(prefs.getBool(QStringLiteral("chat_notif_v1_group:r_preview")), true);
    EXPECT_TRUE(prefs.containsKey(QStringLiteral("contact_notif_privacy_level_v1_group:r")));

    EXPECT_EQ(settings.getChatNotificationPrivacyOverride(QStringLiteral("bob")), 1) << "contact override read";
    ASSERT_TRUE(settings.setChatNotificationPrivacyOverride(QStringLiteral("bob"), 0));
    EXPECT_FALSE(prefs.containsKey(QStringLiteral("contact_notif_privacy_level_v1_bob")));
    EXPECT_EQ(settings.getChatNotificationPrivacyOverride(QStringLiteral("bob")), 0);

    ASSERT_TRUE(settings.setChatNotificationPrivacyOverride(QStringLiteral("bob"), std::nullopt));
    EXPECT_EQ(settings.getChatNotificationPrivacyOverride(QStringLiteral("bob")), std::nullopt);
}

TEST_F(NotificationSettingsTest, ConversationPolicyDefaultsAndClamps)
{
    EXPECT_EQ(settings.loadChatNotificationPolicy(QStringLiteral("bob")), ChatNotificationPolicy{});
    prefs.setInt(QStringLiteral("chat_notif_v1_bob_quiet_start_hour"), 40);
    prefs.setInt(QStringLiteral("chat_notif_v1_bob_quiet_end_hour"), -2);
    prefs.setBool(QStringLiteral("chat_notif_v1_bob_sound"), false);
    const ChatNotificationPolicy policy = settings.loadChatNotificationPolicy(QStringLiteral("bob"));
    EXPECT_EQ(policy.quietStartHour, 23);
    EXPECT_EQ(policy.quietEndHour, 0);
    EXPECT_FALSE(policy.sound);
}

TEST(NotificationQuietHours, Table)
{
    struct Case {
        int hour;
        bool on;
        int start;
        int end;
        bool quiet;
    };
    const Case cases[] = {
        {23, true, 22, 8, true},
        {7, true, 22, 8, true},
        {8, true, 22, 8, false},
        {21, true, 22, 8, false},
        {14, true, 13, 15, true},
        {15, true, 13, 15, false},
        {12, true, 13, 15, false},
        {3, true, 9, 9, true},
        {23, false, 22, 8, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NotificationSettings::isConvoQuietNow(c.hour, c.on, c.start, c.end), c.quiet)
            << c.hour << " in " << c.start << ".." << c.end;
    }
}

TEST_F(NotificationSettingsTest, BackgroundCardMigratesTheOlderPopupValue)
{
    EXPECT_TRUE(settings.readBackgroundNotificationCardEnabled());
    EXPECT_FALSE(prefs.containsKey(QStringLiteral("notif_background_card_v1"))) << "default is not written";

    // The popup turned off stays off as the background card.
    prefs.setBool(QStringLiteral("settings_notif_in_app_popup_v1"), false);
    EXPECT_FALSE(settings.readBackgroundNotificationCardEnabled());
    EXPECT_EQ(prefs.getBool(QStringLiteral("notif_background_card_v1")), false);

    prefs.setBool(QStringLiteral("notif_background_card_v1"), true);
    EXPECT_TRUE(settings.readBackgroundNotificationCardEnabled());

    prefs.remove(QStringLiteral("notif_background_card_v1"));
    prefs.setBool(QStringLiteral("settings_notif_background_card_v1"), true);
    EXPECT_TRUE(settings.readBackgroundNotificationCardEnabled()) << "legacy card beats the popup";
    EXPECT_EQ(prefs.getBool(QStringLiteral("notif_background_card_v1")), true);
}

TEST_F(NotificationSettingsTest, SoundAssetPathIsSanitised)
{
    EXPECT_EQ(
        settings.resolveNotificationSoundAssetPath(false), QStringLiteral("assets/app_ui/sounds/noti/bubble_mail.mp3"));
    EXPECT_EQ(
        settings.resolveNotificationSoundAssetPath(true), QStringLiteral("assets/app_ui/sounds/inchat/keycap.mp3"));
    prefs.setString(QStringLiteral("settings_notif_in_app_sound_asset_v1"), QStringLiteral(" ../../etc/pass-wd_1 "));
    EXPECT_EQ(settings.resolveNotificationSoundAssetPath(false),
        QStringLiteral("assets/app_ui/sounds/noti/etcpass-wd_1.mp3"));
    prefs.setString(QStringLiteral("notif_inapp_chat_sound_asset_v1"), QStringLiteral("/../"));
    EXPECT_EQ(
        settings.resolveNotificationSoundAssetPath(true), QStringLiteral("assets/app_ui/sounds/inchat/keycap.mp3"));
}

} // namespace
} // namespace quorvell
