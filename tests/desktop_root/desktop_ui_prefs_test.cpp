#include "desktop_root/desktop_ui_prefs.h"

#include "core/preferences_store.h"
#include "support/test_runtime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvell::test {
namespace {

TEST(DesktopUiPrefs, RulesForStoredAndNewValues)
{
    struct Scale {
        std::optional<double> in;
        double out;
    };
    for (const Scale& c : {Scale{1.2, 1.15}, Scale{1.24, 1.3}, Scale{0.5, 0.9}, Scale{9.0, 1.5}, Scale{0.95, 0.9},
             Scale{std::nullopt, 1.0}, Scale{std::numeric_limits<double>::quiet_NaN(), 1.0}}) {
        EXPECT_DOUBLE_EQ(DesktopUiPrefs::normalizeTextScale(c.in), c.out) << c.in.value_or(-1);
    }
    struct Dim {
        std::optional<int64_t> in;
        int out;
    };
    for (const Dim& c : {Dim{2, 0}, Dim{3, 5}, Dim{72, 70}, Dim{-8, 0}, Dim{std::nullopt, 0}}) {
        EXPECT_EQ(DesktopUiPrefs::normalizeWallpaperDim(c.in), c.out) << c.in.value_or(-1);
    }
    struct Volume {
        std::optional<double> in;
        double out;
    };
    for (const Volume& c : {Volume{1.7, 1.0}, Volume{-0.2, 0.0}, Volume{0.4, 0.4}, Volume{std::nullopt, 1.0},
             Volume{std::numeric_limits<double>::infinity(), 1.0}}) {
        EXPECT_DOUBLE_EQ(DesktopUiPrefs::normalizePlayerVolume(c.in), c.out);
    }
    EXPECT_EQ(DesktopUiPrefs::normalizeThemeMode(QStringLiteral(" light ")), QStringLiteral("light"));
    EXPECT_EQ(DesktopUiPrefs::normalizeThemeMode(QStringLiteral("Light")), QStringLiteral("dark"));
    EXPECT_EQ(DesktopUiPrefs::oneOf(QStringLiteral("pill"), {QStringLiteral("sharp")}, QStringLiteral("medium")),
        QStringLiteral("medium"));
}

TEST(DesktopUiPrefs, LoadReadsEachKeyOnItsOwnAndKeepsWhatASetterChose)
{
    TestRuntime rt;
    PreferencesStore& prefs = rt.installPrefs();
    prefs.setString(DesktopUiPrefs::kThemeMode, QStringLiteral(" light "));
    prefs.setString(DesktopUiPrefs::kTextScale, QStringLiteral("big")); // a wrong type: this key alone falls back
    prefs.setDouble(DesktopUiPrefs::kPlayerVolume, 1.7);
    prefs.setString(DesktopUiPrefs::kBubbleShape, QStringLiteral("pill"));
    prefs.setBool(DesktopUiPrefs::kCloseToTray, false);
    prefs.setInt(DesktopUiPrefs::kWallpaperDim, 33);
    prefs.setBool(DesktopUiPrefs::kEnterToSend, false);

    DesktopUiPrefs& ui = DesktopUiPrefs::of(rt.ctx);
    ui.setEnterToSend(true); // chosen before the stored values were read
    QStringList heard;
    QObject::connect(&ui, &DesktopUiPrefs::changed, [&](const QString& key) { heard << key; });
    ui.load(&prefs);

    EXPECT_EQ(ui.themeMode(), QStringLiteral("light"));
    EXPECT_DOUBLE_EQ(ui.textScale(), 1.0);
    EXPECT_DOUBLE_EQ(ui.playerVolume(), 1.0);
    EXPECT_EQ(ui.bubbleShape(), QStringLiteral("medium"));
    EXPECT_FALSE(ui.closeToTray()) << "keys after the unreadable one still load";
    EXPECT_EQ(ui.wallpaperDim(), 35);
    EXPECT_TRUE(ui.enterToSend()) << "the setter's value wins over the stored one";
    EXPECT_EQ(prefs.getBool(DesktopUiPrefs::kEnterToSend), std::optional<bool>(true));
    EXPECT_FALSE(heard.contains(DesktopUiPrefs::kBubbleShape)) << "an unchanged value is not announced";

    prefs.setString(DesktopUiPrefs::kThemeMode, QStringLiteral("auto"));
    ui.load(&prefs);
    EXPECT_EQ(ui.themeMode(), QStringLiteral("light")) << "a second load reads nothing";
}

TEST(DesktopUiPrefs, SettersApplyTheirRuleAndWriteTheResult)
{
    TestRuntime rt;
    PreferencesStore& prefs = rt.installPrefs();
    DesktopUiPrefs& ui = DesktopUiPrefs::of(rt.ctx);
    ui.load(&prefs);
    ui.setCustomAccent(0x00336699U);
    EXPECT_EQ(ui.customAccentArgb(), 0xFF336699U);
    EXPECT_EQ(prefs.getInt(DesktopUiPrefs::kCustomAccent), std::optional<int64_t>(0xFF336699LL));
    ui.setCustomAccent(0);
    EXPECT_EQ(ui.customAccentArgb(), 0U);
    ui.setTextScale(1.24);
    EXPECT_EQ(prefs.getDouble(DesktopUiPrefs::kTextScale), std::optional<double>(1.3));
    ui.setSenderNameColors(QStringLiteral(" preset "));
    EXPECT_EQ(prefs.getString(DesktopUiPrefs::kSenderNameColors), std::optional<QString>(QStringLiteral("preset")));
    ui.setThemeMode(QStringLiteral("sepia"));
    EXPECT_EQ(ui.themeMode(), QStringLiteral("dark"));
    EXPECT_TRUE(ui.syncPeerCosmeticAnim(false) == false && !ui.animatePeerCosmetics());
}

} // namespace
} // namespace quorvell::test
