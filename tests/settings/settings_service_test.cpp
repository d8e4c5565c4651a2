#include "settings/settings_service.h"

#include "core/change_hub.h"
#include "core/preferences_store.h"
#include "settings/settings_host.h"
#include "support/test_runtime.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace quorvell::test {
namespace {

// The controller as the settings service sees it: the test runtime's
// preferences, no store, a screen-capture switch that answers `protects`
// after `applyDelayMs` of virtual time, and a switch for closed changes.
class FakeSettingsHost final : public SettingsHost {
public:
    PreferencesStore& settingsPreferences() override { return *prefs; }
    AppDb* settingsStore() override { return nullptr; }
    QCoro::Task<bool> settingsApplyScreenPrivacy(bool enabled) override
    {
        applied.push_back(enabled);
        if (applyDelayMs > 0) {
            co_await scheduler->sleep(applyDelayMs);
        }
        co_return protects;
    }
    bool settingsChangesClosed() const override { return closed; }

    PreferencesStore* prefs = nullptr;
    ManualScheduler* scheduler = nullptr;
    std::vector<bool> applied;
    bool protects = true;
    int64_t applyDelayMs = 0;
    bool closed = false;
};

class SettingsServiceTest : public RuntimeTest {
protected:
    void SetUp() override
    {
        installPrefs();
        host.prefs = prefs.get();
        host.scheduler = scheduler.get();
        service = std::make_unique<SettingsService>(ctx, host);
        spy = std::make_unique<QSignalSpy>(&ctx.changes(), &ChangeHub::changed);
    }
    // The topics raised since the last call, in order.
    QStringList topics()
    {
        drainEvents();
        QStringList out;
        for (const QList<QVariant>& args : *spy) {
            for (const Change& change : args.at(0).value<QList<Change>>()) {
                out << change.topic();
            }
        }
        spy->clear();
        return out;
    }

    FakeSettingsHost host;
    std::unique_ptr<SettingsService> service;
    std::unique_ptr<QSignalSpy> spy;
};

TEST_F(SettingsServiceTest, EachSetterRaisesTheTopicsOfTheKeysItWrote)
{
    struct Case {
        const char* name;
        std::function<void()> set;
        QStringList topics;
    };
    const std::vector<Case> cases = {
        {"dark mode", [&] { drive(service->setDarkMode(false)); },
            {"settings:dark_mode_v1", "settings:default_chat_wallpaper_v1"}},
        {"theme", [&] { drive(service->setAppThemePresetId(QStringLiteral("graphite"))); },
            {"settings:app_theme_preset_id_v1", "settings:bubble_color_is_manual_v1",
                "settings:chat_bubble_style_preset_id_v1"}},
        {"indicator", [&] { drive(service->setIndicatorColorPresetId(QStringLiteral("emerald"))); },
            {"settings:indicator_color_preset_id_v1"}},
        {"wallpaper mode", [&] { drive(service->setChatWallpaperAnimMode(ChatWallpaperAnimMode::tap)); },
            {"settings:chat_wallpaper_anim_mode_v1"}},
        {"bubble glass", [&] { drive(service->setBubbleGlassEnabled(false)); },
            {"settings:power_bubble_glass_enabled_v1"}},
        {"screen privacy", [&] { drive(service->setScreenPrivacy(true)); }, {"settings:screen_privacy_v1"}},
        {"language", [&] { drive(service->setAppLocalePreference(QStringLiteral("de"))); }, {"app_locale"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.set();
        QStringList got = topics();
        QStringList want = c.topics;
        got.sort();
        want.sort();
        EXPECT_EQ(got, want);
    }
    EXPECT_EQ(prefs->getString(QStringLiteral("chat_wallpaper_anim_mode_v1")), QStringLiteral("tap"));
    EXPECT_EQ(prefs->getBool(QStringLiteral("screen_privacy_v1")), true);
    EXPECT_TRUE(service->settings().screenPrivacy);
}

TEST_F(SettingsServiceTest, ClosedChangesStillStoreTheSetting)
{
    host.closed = true;
    drive(service->setFrostedPanelsEnabled(false));
    drive(service->setAppLocalePreference(QStringLiteral("fr")));
    EXPECT_EQ(topics(), QStringList());
    EXPECT_EQ(prefs->getBool(QStringLiteral("power_frosted_panels_enabled_v1")), false);
    EXPECT_FALSE(service->panelPrefs().frostedEnabled());
    EXPECT_EQ(prefs->getString(QStringLiteral("app_locale_v1")), QStringLiteral("fr"));
}

TEST_F(SettingsServiceTest, StartUpAppliesTheStoredScreenPrivacyThroughTheHost)
{
    prefs->setBool(QStringLiteral("screen_privacy_v1"), true);
    prefs->setBool(QStringLiteral("translucent_cards_enabled_v1"), false);
    service->_loadInterfaceSettings(*prefs);
    drainEvents();
    EXPECT_EQ(host.applied, std::vector<bool>{true});
    EXPECT_TRUE(service->settings().screenPrivacy);
    EXPECT_FALSE(service->panelPrefs().translucentCards());
    // Loading is not a change.
    EXPECT_EQ(topics(), QStringList());
}

TEST_F(SettingsServiceTest, AServiceGoneWhileTheSwitchAnswersChangesNothing)
{
    host.applyDelayMs = 50;
    auto pending = startTask(service->setScreenPrivacy(true));
    service.reset();
    advanceMs(50);
    drainEvents();
    ASSERT_TRUE(pending.done());
    EXPECT_FALSE(pending.take());
    EXPECT_FALSE(prefs->containsKey(QStringLiteral("screen_privacy_v1")));
    EXPECT_EQ(topics(), QStringList());
}

} // namespace
} // namespace quorvell::test
