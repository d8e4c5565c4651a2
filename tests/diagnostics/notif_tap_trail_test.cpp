#include "diagnostics/notif_tap_trail.h"

#include "core/preferences_store.h"
#include "core/runtime_context.h"
#include "core/scheduler.h"
#include "support/coro_test.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace quorvell {
namespace {

TEST(NotifTapTrail, KeepsTwelveNewestEntries)
{
    QTemporaryDir dir;
    auto scheduler = std::make_shared<ManualScheduler>(1'700'000'000'000);
    RuntimeContext ctx(scheduler);
    ctx.setPreferences(std::make_shared<PreferencesStore>(dir.filePath(QStringLiteral("prefs.json"))));
    for (int i = 0; i < 13; ++i) {
        test::runTask(NotifTapTrail::add(ctx, QStringLiteral("a-b-c-d-e-f-g-h-i-%1").arg(i)));
        scheduler->advanceMs(1);
    }
    const auto trail = ctx.preferences()->getStringList(QString::fromLatin1(NotifTapTrail::kPreferenceKey));
    ASSERT_TRUE(trail.has_value());
    ASSERT_EQ(trail->size(), 12);
    EXPECT_EQ(trail->first(), QStringLiteral("1700000000001|emit_buffered|abcdefgh"));
    EXPECT_EQ(trail->last(), QStringLiteral("1700000000012|emit_buffered|abcdefgh"));
    EXPECT_EQ(NotifTapTrail::entryFor(5, QStringLiteral("x-y")), QStringLiteral("5|emit_buffered|xy"));
}

TEST(NotifTapTrail, WithoutPreferencesNothingFails)
{
    RuntimeContext ctx;
    EXPECT_NO_THROW(test::runTask(NotifTapTrail::add(ctx, QStringLiteral("conv"))));
}

} // namespace
} // namespace quorvell
