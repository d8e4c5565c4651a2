#include "version/onboarding_state.h"

#include "core/preferences_store.h"
#include "support/coro_test.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace quorvell {
namespace {

TEST(OnboardingState, MarkAndReset)
{
    QTemporaryDir dir;
    PreferencesStore prefs(dir.filePath(QStringLiteral("prefs.json")));
    test::runTask(resetOnboardingComplete(prefs)); // absent key: fine
    test::runTask(markOnboardingComplete(prefs));
    EXPECT_EQ(prefs.getBool(QString::fromLatin1(kOnboardingCompleteKey)), true);
    PreferencesStore reopened(dir.filePath(QStringLiteral("prefs.json")));
    EXPECT_EQ(reopened.getBool(QString::fromLatin1(kOnboardingCompleteKey)), true);
    test::runTask(resetOnboardingComplete(prefs));
    EXPECT_FALSE(prefs.containsKey(QString::fromLatin1(kOnboardingCompleteKey)));
}

TEST(OnboardingState, WriteFailureReachesTheCaller)
{
    QTemporaryDir dir;
    // The store's file sits where a directory blocks every write.
    const QString path = dir.filePath(QStringLiteral("blocked/prefs.json"));
    QFile blocker(dir.filePath(QStringLiteral("blocked")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    PreferencesStore prefs(path);
    EXPECT_THROW(test::runTask(markOnboardingComplete(prefs)), std::runtime_error);
}

} // namespace
} // namespace quorvell
