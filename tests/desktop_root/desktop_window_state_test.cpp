#include "desktop_root/desktop_window_state.h"

#include "core/preferences_store.h"
#include "support/test_runtime.h"

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

TEST(DesktopWindowState, SavedFramesAndWhereTheyCanGoBack)
{
    TestRuntime rt;
    PreferencesStore& prefs = rt.installPrefs();
    EXPECT_FALSE(DesktopWindowState::load(&prefs).has_value());
    EXPECT_EQ(DesktopWindowState::sizeOr(std::nullopt), QSizeF(1440, 920));
    prefs.setDouble(DesktopWindowState::kW, 500);
    EXPECT_FALSE(DesktopWindowState::load(&prefs).has_value()) << "a width without a height is no frame";
    DesktopWindowState::save(&prefs, QRectF(100, 100, 500, 300));
    EXPECT_EQ(DesktopWindowState::load(&prefs), std::optional<QRectF>(QRectF(100, 100, 960, 640)));

    const std::vector<QRectF> screens = {QRectF(0, 0, 1920, 1080)};
    struct Case {
        QRectF frame;
        bool reachable;
    };
    for (const Case& c : {Case{QRectF(100, 100, 960, 640), true}, Case{QRectF(100, 1080, 960, 640), false},
             Case{QRectF(100, 1079, 960, 640), true}, Case{QRectF(1919, 500, 960, 640), true},
             Case{QRectF(1920, 500, 960, 640), false}, Case{QRectF(-960, -40, 960, 640), false}}) {
        EXPECT_EQ(DesktopWindowState::isReachable(c.frame, screens), c.reachable) << c.frame.x() << "," << c.frame.y();
    }
    EXPECT_TRUE(DesktopWindowState::isReachable(QRectF(99999, 99999, 960, 640), {})) << "no display list";
}

TEST(DesktopAbsence, AWeekAwayIsShownUntilDismissedAndTheTimeIsStamped)
{
    struct Case {
        std::optional<int64_t> awayMs;
        std::optional<int64_t> days;
    };
    const int64_t day = DesktopAbsence::kDayMs;
    for (const Case& c : {Case{std::nullopt, std::nullopt}, Case{6 * day + 23 * 3'600'000, std::nullopt},
             Case{7 * day, 7}, Case{14 * day, 14}, Case{-day, std::nullopt}}) {
        TestRuntime rt;
        PreferencesStore& prefs = rt.installPrefs();
        if (c.awayMs) {
            prefs.setInt(DesktopAbsence::kLastSeenKey, rt.nowMs() - *c.awayMs);
        }
        DesktopAbsence& absence = DesktopAbsence::of(rt.ctx);
        absence.start(rt.ctx);
        EXPECT_EQ(absence.awayDays(), c.days) << c.awayMs.value_or(0);
        EXPECT_EQ(prefs.getInt(DesktopAbsence::kLastSeenKey), std::optional<int64_t>(rt.nowMs()));
        absence.dismiss();
        EXPECT_FALSE(absence.awayDays().has_value());
        rt.advanceMs(DesktopAbsence::kStampPeriodMs);
        EXPECT_EQ(prefs.getInt(DesktopAbsence::kLastSeenKey), std::optional<int64_t>(rt.nowMs()));
        absence.start(rt.ctx); // a restart finds the fresh stamp
        EXPECT_FALSE(absence.awayDays().has_value());
        absence.stop();
    }
}

TEST(DesktopDeletedChats, MarksLiveInTheEncryptedValuesAndOldPlainOnesMoveThere)
{
    TestRuntime rt;
    PreferencesStore& prefs = rt.installPrefs();
    prefs.setInt(DesktopDeletedChats::kLegacyPrefix + QStringLiteral("alice"), 5'000);
    prefs.setString(DesktopDeletedChats::kLegacyPrefix + QStringLiteral("bob"), QStringLiteral("x"));
    std::optional<QString> local = QStringLiteral(R"({"carol":7000,"bad":"x","":9})");
    int writes = 0;
    auto read = [&]() -> QCoro::Task<std::optional<QString>> { co_return local; };
    auto write = [&](QString text) -> QCoro::Task<void> {
        local = text;
        ++writes;
        co_return;
    };
    DesktopDeletedChats& deleted = DesktopDeletedChats::of(rt.ctx);
    rt.drive(deleted.load(&prefs, read, write));
    EXPECT_EQ(
        deleted.marks(), (QMap<QString, int64_t>{{QStringLiteral("alice"), 5'000}, {QStringLiteral("carol"), 7'000}}));
    EXPECT_TRUE(prefs.keys().filter(DesktopDeletedChats::kLegacyPrefix).isEmpty())
        << "no conversation id left in the clear";
    EXPECT_EQ(writes, 1);
    EXPECT_TRUE(local->contains(QStringLiteral("\"alice\":5000")));

    deleted.remember(QStringLiteral("  dave  "), 8'000);
    deleted.remember(QStringLiteral("   "), 8'000);
    EXPECT_TRUE(deleted.marks().contains(QStringLiteral("dave")));
    EXPECT_EQ(deleted.marks().size(), 3);

    EXPECT_TRUE(deleted.isSuppressed(QStringLiteral("carol"), 7'000));
    EXPECT_FALSE(deleted.isSuppressed(QStringLiteral("carol"), 7'001)) << "newer activity brings it back";
    EXPECT_FALSE(deleted.marks().contains(QStringLiteral("carol")));
    EXPECT_FALSE(local->contains(QStringLiteral("carol")));
    rt.advanceMs(1);
}

} // namespace
} // namespace quorvell::test
