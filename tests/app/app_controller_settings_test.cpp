#include "app/app_controller.h"
#include "app_controller_peer.h"

#include "security/screen_privacy.h"
#include "settings/panel_prefs.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

using Peer = AppControllerTestPeer;

class ControllerSettingsTest : public RuntimeTest {
protected:
    void SetUp() override
    {
        installPrefs();
        controller = std::make_unique<AppController>(ctx);
        spy = std::make_unique<QSignalSpy>(&controller->changes(), &ChangeHub::changed);
    }
    int events()
    {
        drainEvents();
        return static_cast<int>(spy->count());
    }
    std::unique_ptr<AppController> controller;
    std::unique_ptr<QSignalSpy> spy;
};

TEST_F(ControllerSettingsTest, StartUpReadsAndValidatesTheStoredSettings)
{
    prefs->setInt(QStringLiteral("safe_backup_auto_interval_min_v1"), 2);
    prefs->setInt(QStringLiteral("settings_privacy_delete_account_months_v1"), 30);
    prefs->setString(QStringLiteral("default_chat_wallpaper_v1"), QStringLiteral("global"));
    prefs->setString(QStringLiteral("app_theme_preset_id_v1"), QStringLiteral("no-such-theme"));
    prefs->setString(QStringLiteral("chat_bubble_style_preset_id_v1"), QStringLiteral("no-such-bubble"));
    prefs->setString(QStringLiteral("chat_wallpaper_anim_mode_v1"), QStringLiteral(" tap "));
    prefs->setString(QStringLiteral("app_locale_v1"), QStringLiteral("pt_br"));
    prefs->setString(
        QStringLiteral("settings_privacy_audience_map_v1"), QStringLiteral("{\"photo\":\"nobody\",\"calls\":7}"));
    prefs->setBool(QStringLiteral("power_frosted_panels_enabled_v1"), false);
    drive(controller->init());
    const SettingsState& s = controller->settings();
    EXPECT_EQ(s.safeBackupAutoIntervalMin, 5);
    EXPECT_EQ(s.privacyDeleteAccountMonths, 24);
    EXPECT_EQ(s.defaultChatWallpaperId, QStringLiteral("anim:ocean"));
    EXPECT_EQ(s.appThemePresetId, QStringLiteral("graphite"));
    EXPECT_EQ(s.chatBubbleStylePresetId, QStringLiteral("nebula"));
    EXPECT_EQ(s.chatWallpaperAnimMode, ChatWallpaperAnimMode::tap);
    EXPECT_EQ(s.appLocalePreference, QStringLiteral("pt_BR"));
    EXPECT_EQ(s.privacyAudience.value(QStringLiteral("photo")), QStringLiteral("nobody"));
    EXPECT_EQ(s.privacyAudience.value(QStringLiteral("calls")), QStringLiteral("contacts"));
    EXPECT_TRUE(s.privacyAudienceChosenHere);
    EXPECT_FALSE(controller->panelPrefs().frostedEnabled());
    drive(controller->dispose());
}

TEST_F(ControllerSettingsTest, DarkModeResetsOnlyAnUnchosenWallpaper)
{
    drive(controller->setDarkMode(false));
    EXPECT_FALSE(prefs->containsKey(QStringLiteral("default_chat_wallpaper_v1")));
    EXPECT_EQ(controller->defaultChatWallpaperId(), QStringLiteral("anim:ocean"));

    drive(controller->setDefaultChatWallpaperId(QStringLiteral("anim:neon_dusk")));
    EXPECT_EQ(controller->defaultChatWallpaperId(), QStringLiteral("anim:sunset"));
    drive(controller->setDarkMode(true));
    EXPECT_EQ(controller->defaultChatWallpaperId(), QStringLiteral("anim:sunset"));
    drive(controller->setDefaultChatWallpaperId(QStringLiteral("global")));
    EXPECT_EQ(prefs->getString(QStringLiteral("default_chat_wallpaper_v1")), QStringLiteral("anim:sunset"));
}

TEST_F(ControllerSettingsTest, ThemeAndBubbleStyleDecideTheManualColourFlag)
{
    drive(controller->setChatBubbleStylePresetId(QStringLiteral(" nebula ")));
    EXPECT_TRUE(controller->settings().bubbleColorIsManual);
    drive(controller->setAppThemePresetId(QStringLiteral("graphite")));
    EXPECT_FALSE(controller->settings().bubbleColorIsManual);
    EXPECT_EQ(controller->chatBubbleStylePresetId(), QStringLiteral("graphite"));
    EXPECT_EQ(prefs->getBool(QStringLiteral("bubble_color_is_manual_v1")), false);
    const int before = events();
    drive(controller->setAppThemePresetId(QStringLiteral("not-a-theme")));
    EXPECT_EQ(events(), before);
}

TEST_F(ControllerSettingsTest, EqualValuesNotifyOnlyWhereTheSettersSaySo)
{
    drive(controller->setIndicatorColorPresetId(QStringLiteral("blue"))); // the current one
    EXPECT_EQ(events(), 0);
    drive(controller->setNicknameStylePresetId(QStringLiteral("accent"))); // stored and notified again
    EXPECT_EQ(events(), 1);
    EXPECT_EQ(prefs->getString(QStringLiteral("nickname_style_preset_id_v1")), QStringLiteral("accent"));
    drive(controller->setChatWallpaperConduct(false));
    drive(controller->setPeerCosmeticAnimEnabled(true));
    EXPECT_EQ(events(), 1);
    drive(controller->setFrostedPanelsEnabled(false));
    EXPECT_EQ(events(), 2);
    EXPECT_FALSE(controller->panelPrefs().frostedEnabled());
}

TEST_F(ControllerSettingsTest, ScreenPrivacyStaysOffWhenTheHostCannotProtect)
{
    // No bridge on this platform: turning it on fails and changes nothing.
    EXPECT_FALSE(drive(controller->setScreenPrivacy(true)));
    EXPECT_FALSE(prefs->containsKey(QStringLiteral("screen_privacy_v1")));
    EXPECT_TRUE(drive(controller->setScreenPrivacy(false)));
    EXPECT_EQ(prefs->getBool(QStringLiteral("screen_privacy_v1")), false);
}

TEST_F(ControllerSettingsTest, LocalValuesNeedTheStore)
{
    EXPECT_EQ(drive(controller->localValueGet(QStringLiteral("k"))), std::nullopt);
    drive(controller->init());
    drive(controller->localValueSet(QStringLiteral("k"), QStringLiteral("v")));
    EXPECT_EQ(drive(controller->localValueGet(QStringLiteral("k"))), QStringLiteral("v"));
    drive(controller->localValueSet(QStringLiteral("k"), QString()));
    EXPECT_EQ(drive(controller->localValueGet(QStringLiteral("k"))), std::nullopt);
    EXPECT_EQ(controller->profileId(), QStringLiteral("unknown"));
    drive(controller->dispose());
}

TEST_F(ControllerSettingsTest, LanguageChoiceIsStoredNormalisedAndNotifiedOnce)
{
    drive(controller->setAppLocalePreference(QStringLiteral("ru-RU")));
    EXPECT_EQ(prefs->getString(QStringLiteral("app_locale_v1")), QStringLiteral("ru"));
    EXPECT_EQ(events(), 1);
    EXPECT_EQ(spy->last().at(0).value<QList<Change>>().first().what, QString::fromLatin1(AppController::kLocaleChange));
    drive(controller->setAppLocalePreference(QStringLiteral("ru")));
    EXPECT_EQ(events(), 1);
    drive(controller->setAppLocalePreference(QStringLiteral("System")));
    EXPECT_FALSE(prefs->containsKey(QStringLiteral("app_locale_v1")));
    EXPECT_EQ(events(), 2);
}

TEST_F(ControllerSettingsTest, EffectiveLocaleFollowsThePinOrTheSystem)
{
    controller->setPlatformLocalesForTesting(
        {AppLocale::fromTag(QStringLiteral("it-IT")), AppLocale::fromTag(QStringLiteral("uk-UA"))});
    EXPECT_EQ(controller->resolveAppUiLocale({}).toString(), QStringLiteral("uk"));
    // Strings follow the system's current (first) locale: Italian gives English.
    EXPECT_EQ(Peer::effectiveTag(*controller), QStringLiteral("en"));
    EXPECT_EQ(
        Peer::localizedText(*controller, QStringLiteral("Hello"), QStringLiteral("Привет"), QStringLiteral("Привіт")),
        QStringLiteral("Hello"));

    drive(controller->setAppLocalePreference(QStringLiteral("uk")));
    EXPECT_EQ(Peer::effectiveTag(*controller), QStringLiteral("uk"));
    EXPECT_EQ(
        Peer::localizedText(*controller, QStringLiteral("Hello"), QStringLiteral("Привет"), QStringLiteral("Привіт")),
        QStringLiteral("Привіт"));
    EXPECT_FALSE(Peer::russianEvents(*controller));

    controller->setPlatformLocalesForTesting({AppLocale::fromTag(QStringLiteral("ru-RU"))});
    EXPECT_FALSE(Peer::russianEvents(*controller)); // the pin wins
    drive(controller->setAppLocalePreference(QStringLiteral("pt-BR")));
    EXPECT_EQ(controller->effectiveAppLocale().toString(), QStringLiteral("pt_BR"));
}

} // namespace
} // namespace quorvell::test
