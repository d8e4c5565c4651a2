#include "desktop_root/desktop_app_lock.h"

#include "core/preferences_store.h"
#include "security/local_biometric_authenticator.h"
#include "support/test_runtime.h"

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

class FakeOwnerCheck final : public BiometricAuthenticator {
public:
    explicit FakeOwnerCheck(Scheduler& scheduler)
        : _scheduler(scheduler)
    {
    }
    QCoro::Task<bool> authenticate(QString reason) override
    {
        reasons << reason;
        co_await _scheduler.sleep(1'000); // the person types the password
        co_return answer;
    }
    QCoro::Task<SecurityBiometricStatus> getStatus() override
    {
        SecurityBiometricStatus status;
        status.deviceSupported = available;
        co_return status;
    }
    bool available = true;
    bool answer = true;
    QStringList reasons;

private:
    Scheduler& _scheduler;
};

struct LockFixture {
    LockFixture()
        : owner(std::make_shared<FakeOwnerCheck>(rt.ctx.scheduler()))
        , lock(rt.ctx.scheduler(), owner, QStringLiteral("org.quorvell.app.unlock"))
    {
    }
    TestRuntime rt;
    std::shared_ptr<FakeOwnerCheck> owner;
    DesktopAppLockService lock;
};

TEST(DesktopAppLock, AStoredLockEngagesAtStartOnceAndKeepsItsGraceInRange)
{
    LockFixture f;
    PreferencesStore& prefs = f.rt.installPrefs();
    prefs.setBool(DesktopAppLockService::kEnabledKey, true);
    prefs.setInt(DesktopAppLockService::kGraceKey, 7200);
    f.lock.init(&prefs);
    EXPECT_TRUE(f.lock.locked());
    EXPECT_EQ(f.lock.graceSeconds(), 3600);
    EXPECT_TRUE(f.rt.drive(f.lock.requestUnlock(QStringLiteral("Unlock Quorvell"))));
    EXPECT_FALSE(f.lock.locked());
    f.lock.init(&prefs); // a restart of the runtime
    EXPECT_FALSE(f.lock.locked()) << "a restart does not re-engage an unlocked lock";
}

TEST(DesktopAppLock, TheIdleCountdownFollowsTheWindowsFocus)
{
    LockFixture f;
    PreferencesStore& prefs = f.rt.installPrefs();
    f.lock.init(&prefs);
    ASSERT_TRUE(f.rt.drive(f.lock.setEnabled(true, QStringLiteral("Confirm to turn on the Quorvell lock"))));
    EXPECT_TRUE(f.lock.locked()) << "turning it on covers the window at once";
    EXPECT_EQ(prefs.getBool(DesktopAppLockService::kEnabledKey), std::optional<bool>(true));
    ASSERT_TRUE(f.rt.drive(f.lock.requestUnlock(QStringLiteral("Unlock Quorvell"))));

    f.lock.setWindowFocused(false);
    f.rt.advanceMs(59'000);
    f.lock.setWindowFocused(true); // back within the minute
    f.rt.advanceMs(120'000);
    EXPECT_FALSE(f.lock.locked());

    f.lock.setWindowFocused(false);
    f.rt.advanceMs(60'000);
    EXPECT_TRUE(f.lock.locked());
    f.lock.setWindowFocused(false); // already locked: no countdown
    EXPECT_EQ(f.rt.scheduler->pendingCount(), 0u);

    ASSERT_TRUE(f.rt.drive(f.lock.requestUnlock(QStringLiteral("Unlock Quorvell"))));
    f.lock.setGraceSeconds(0);
    f.lock.setWindowFocused(false);
    EXPECT_TRUE(f.lock.locked()) << "a grace of 0 locks the moment focus goes";

    ASSERT_TRUE(f.rt.drive(f.lock.requestUnlock(QStringLiteral("Unlock Quorvell"))));
    f.lock.setGraceSeconds(60);
    f.lock.setWindowFocused(false);
    ASSERT_TRUE(f.rt.drive(f.lock.setEnabled(false, QString())));
    f.rt.advanceMs(120'000);
    EXPECT_FALSE(f.lock.locked()) << "turning it off within the minute stops the countdown";
}

TEST(DesktopAppLock, PromptsAreOneAtATimeAndUnlockingAnOpenLockAsksNothing)
{
    LockFixture f;
    f.lock.init(nullptr);
    EXPECT_TRUE(f.rt.drive(f.lock.requestUnlock(QStringLiteral("Unlock Quorvell"))));
    EXPECT_TRUE(f.owner->reasons.isEmpty());
    ASSERT_TRUE(f.rt.drive(f.lock.setEnabled(true, QStringLiteral("on"))));
    auto first = startTask(f.lock.requestUnlock(QStringLiteral("Unlock Quorvell")));
    EXPECT_FALSE(f.rt.drive(f.lock.requestUnlock(QStringLiteral("again")))) << "no second prompt";
    f.rt.advanceMs(1'000);
    ASSERT_TRUE(first.done());
    EXPECT_TRUE(first.take());
    EXPECT_FALSE(f.lock.locked());
    EXPECT_EQ(f.owner->reasons, (QStringList{QStringLiteral("on"), QStringLiteral("Unlock Quorvell")}));
}

TEST(DesktopAppLock, WithTheOwnerCheckGoneOnlyTheAccountCredentialOpensIt)
{
    struct Case {
        const char* name;
        bool credentialSetUp;
        QString password;
        bool unlocks;
    };
    for (const Case& c : {Case{"credential set up, right", true, QStringLiteral("correct horse"), true},
             Case{"credential set up, wrong", true, QStringLiteral("guess"), false},
             Case{"no credential", false, QStringLiteral("correct horse"), false}}) {
        LockFixture f;
        f.lock.init(nullptr);
        ASSERT_TRUE(f.rt.drive(f.lock.setEnabled(true, QStringLiteral("on"))));
        if (c.credentialSetUp) {
            f.lock.setCredentialCheck(
                [](QString password) -> QCoro::Task<bool> { co_return password == QStringLiteral("correct horse"); });
        }
        EXPECT_FALSE(f.rt.drive(f.lock.unlockWithCredential(c.password)))
            << c.name << ": the account's password does not replace a working owner check";

        f.owner->available = false; // the policy was removed, or no desktop session
        EXPECT_FALSE(f.rt.drive(f.lock.requestUnlock(QStringLiteral("Unlock Quorvell")))) << c.name;
        EXPECT_TRUE(f.lock.serviceUnavailable()) << c.name;
        EXPECT_TRUE(f.lock.locked()) << c.name << ": never opens by itself";
        EXPECT_EQ(f.lock.credentialFallbackAvailable(), c.credentialSetUp) << c.name;
        EXPECT_EQ(f.lock.ownerActionId(), QStringLiteral("org.quorvell.app.unlock"));
        EXPECT_EQ(f.rt.drive(f.lock.unlockWithCredential(c.password)), c.unlocks) << c.name;
        EXPECT_EQ(f.lock.locked(), !c.unlocks) << c.name;
    }
}

} // namespace
} // namespace quorvell::test
