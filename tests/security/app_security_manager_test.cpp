#include "security/app_security_manager.h"
#include "security/secure_secrets.h"
#include "support/private_dbus.h"
#include "support/test_runtime.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVirtualObject>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <map>
#include <set>

// What a polkit authority answers: EnumerateActions' action descriptions
// (only the id matters here) and CheckAuthorization's result.
struct FakePolkitAction {
    QString id;
};
struct FakePolkitResult {
    bool authorized = false;
    bool challenge = false;
};
Q_DECLARE_METATYPE(FakePolkitAction)
Q_DECLARE_METATYPE(FakePolkitResult)

QDBusArgument& operator<<(QDBusArgument& a, const FakePolkitAction& x)
{
    a.beginStructure();
    a << x.id << QString() << QString() << QString() << QString() << QString() << uint(0) << uint(0) << uint(2)
      << QMap<QString, QString>();
    a.endStructure();
    return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, FakePolkitAction& x)
{
    QString s;
    uint u = 0;
    QMap<QString, QString> m;
    a.beginStructure();
    a >> x.id >> s >> s >> s >> s >> s >> u >> u >> u >> m;
    a.endStructure();
    return a;
}
QDBusArgument& operator<<(QDBusArgument& a, const FakePolkitResult& x)
{
    a.beginStructure();
    a << x.authorized << x.challenge << QMap<QString, QString>();
    a.endStructure();
    return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, FakePolkitResult& x)
{
    QMap<QString, QString> m;
    a.beginStructure();
    a >> x.authorized >> x.challenge >> m;
    a.endStructure();
    return a;
}

namespace quorvell {
namespace {

// A polkit authority on a private bus that knows the given actions and
// authorises every check (or none), recording what it was asked.
class FakePolkitAuthority final : public QDBusVirtualObject {
public:
    QStringList actions;
    bool authorize = true;
    QStringList checkedActions;
    QStringList subjectKinds;
    QStringList messages;

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        if (message.member() == QLatin1String("EnumerateActions")) {
            QList<FakePolkitAction> list;
            for (const auto& id : actions) {
                list << FakePolkitAction{id};
            }
            connection.send(message.createReply(QVariant::fromValue(list)));
            return true;
        }
        if (message.member() == QLatin1String("CheckAuthorization") && message.arguments().size() == 5) {
            const QDBusArgument subject = message.arguments()[0].value<QDBusArgument>();
            QString kind;
            QVariantMap details;
            subject.beginStructure();
            subject >> kind >> details;
            subject.endStructure();
            subjectKinds << kind;
            checkedActions << message.arguments()[1].toString();
            QMap<QString, QString> extra;
            message.arguments()[2].value<QDBusArgument>() >> extra;
            messages << extra.value(QStringLiteral("polkit.message"));
            connection.send(message.createReply(QVariant::fromValue(FakePolkitResult{authorize, false})));
            return true;
        }
        return false;
    }
};

// The lock records in memory, with the keychain's two failures on demand.
class FakeLockStore final : public AppLockSecretStore {
public:
    std::map<QString, QString> items;
    std::set<QString> unreadable; // reads raise SecureSecretUnreadable
    bool failWrites = false;
    int writes = 0;

    QCoro::Task<std::optional<QString>> readLockSecret(QString slot) override
    {
        if (unreadable.count(slot)) {
            throw SecureSecretUnreadable(QStringLiteral("app_lock"), false, QStringLiteral("locked"));
        }
        const auto it = items.find(slot);
        co_return it == items.end() || it->second.isEmpty() ? std::nullopt : std::optional<QString>(it->second);
    }
    QCoro::Task<void> writeLockSecret(QString slot, QString text) override
    {
        ++writes;
        if (failWrites) {
            throw std::runtime_error("keychain write failed");
        }
        items[slot] = text;
        co_return;
    }
    QCoro::Task<void> deleteLockSecret(QString slot) override
    {
        items.erase(slot);
        co_return;
    }
};

class FakeAuthenticator final : public BiometricAuthenticator {
public:
    SecurityBiometricStatus status{true, false, {}};
    bool answer = true;
    int prompts = 0;
    AppSecurityManager* manager = nullptr;
    bool sawPromptActive = false;

    QCoro::Task<bool> authenticate(QString) override
    {
        ++prompts;
        sawPromptActive = manager != nullptr && manager->promptActive();
        co_return answer;
    }
    QCoro::Task<SecurityBiometricStatus> getStatus() override { co_return status; }
};

class AppLockTest : public test::RuntimeTest {
protected:
    AppLockTest()
    {
        installPrefs();
        authenticator->manager = manager.get();
    }

    // Real time passing: the wall clock and the monotonic clock together.
    void pass(int64_t ms)
    {
        wall->advanceMs(ms);
        mono += ms;
    }

    AppUnlockResult unlock(const char* password) { return drive(manager->unlockApp(QString::fromUtf8(password))); }

    void setUpAppPassword(const char* password = "real-pass")
    {
        drive(manager->init(prefs));
        drive(manager->setPasswordLock(SecurityLockScope::app, QString::fromUtf8(password), true, 0, false));
        manager->lockNow(SecurityLockScope::app);
    }

    std::shared_ptr<FakeLockStore> store = std::make_shared<FakeLockStore>();
    std::shared_ptr<FakeAuthenticator> authenticator = std::make_shared<FakeAuthenticator>();
    std::shared_ptr<ManualClock> wall = std::make_shared<ManualClock>(kStartMs);
    int64_t mono = 1'000'000;
    std::unique_ptr<AppSecurityManager> manager
        = std::make_unique<AppSecurityManager>(ctx, store, authenticator, wall, [this] { return mono; });
};

TEST_F(AppLockTest, LockoutScheduleTable)
{
    setUpAppPassword();
    struct Row {
        int failures;
        int64_t waitMs;
    };
    const Row schedule[] = {{1, 0}, {2, 0}, {3, 5000}, {4, 5000}, {5, 15000}, {6, 15000}, {7, 60000}, {8, 60000},
        {9, 300000}, {10, 300000}, {11, 300000}};
    for (const auto& row : schedule) {
        const auto r = unlock("wrong");
        ASSERT_EQ(r.outcome, AppUnlockOutcome::failed) << row.failures;
        EXPECT_EQ(r.failedAttempts, row.failures);
        EXPECT_EQ(r.retryAfterMs, row.waitMs) << row.failures;
        if (row.waitMs > 0) {
            // Within the wait nothing is verified or counted.
            pass(row.waitMs - 1);
            const auto blocked = unlock("real-pass");
            EXPECT_EQ(blocked.outcome, AppUnlockOutcome::lockedOut);
            EXPECT_EQ(blocked.retryAfterMs, 1);
            EXPECT_EQ(blocked.failedAttempts, row.failures);
            pass(1);
        }
    }
    EXPECT_TRUE(manager->isLocked(SecurityLockScope::app));
    // The right password after the wait unlocks and resets the count.
    const auto ok = unlock("real-pass");
    EXPECT_EQ(ok.outcome, AppUnlockOutcome::unlocked);
    EXPECT_FALSE(manager->isLocked(SecurityLockScope::app));
    EXPECT_EQ(AttemptsRecord::parse(store->items[QStringLiteral("attempts")])->count, 0);
}

TEST_F(AppLockTest, WaitsHoldWhenTheWallClockJumps)
{
    setUpAppPassword();
    for (int i = 0; i < 3; ++i) {
        unlock("wrong");
    }
    // Setting the wall clock an hour ahead does not end the wait in this run...
    wall->advanceMs(3'600'000);
    EXPECT_EQ(unlock("real-pass").outcome, AppUnlockOutcome::lockedOut);
    // ...and setting it back lengthens it by the difference (stored stamp in the future).
    wall->advanceMs(-3'600'000 - 10'000);
    const auto back = unlock("real-pass");
    EXPECT_EQ(back.outcome, AppUnlockOutcome::lockedOut);
    EXPECT_EQ(back.retryAfterMs, 15'000);
}

TEST_F(AppLockTest, FailuresCountEvenWhenTheRecordCannotBeWritten)
{
    setUpAppPassword();
    store->failWrites = true;
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(unlock("wrong").failedAttempts, i);
    }
    EXPECT_EQ(unlock("real-pass").outcome, AppUnlockOutcome::lockedOut);
    EXPECT_EQ(drive(manager->lockoutRemainingMs()), 5000);
}

// How the attempts record may be found: as written by this system, or in
// one of the states that read as zero failures and no limit.
enum class AttemptsState { fresh, twoFailures, damagedJson, wrongType, unreadable };

struct AttemptsCase {
    const char* name;
    AttemptsState state;
    int64_t limit;
};

const AttemptsCase kAttemptsCases[] = {
    {"fresh record, limit 5", AttemptsState::fresh, 5},
    {"two failures kept, limit 10", AttemptsState::twoFailures, 10},
    {"damaged JSON, limit 5", AttemptsState::damagedJson, 5},
    {"count of the wrong type, limit 10", AttemptsState::wrongType, 10},
    {"unreadable, limit 5", AttemptsState::unreadable, 5},
};

class AttemptsRecordTest : public AppLockTest {
protected:
    void bringRecordTo(AttemptsState state)
    {
        const QString slot = QStringLiteral("attempts");
        store->unreadable.erase(slot);
        switch (state) {
        case AttemptsState::fresh:
            store->items.erase(slot);
            break;
        case AttemptsState::twoFailures:
            store->items[slot] = QStringLiteral(R"({"count":2,"last_at_ms":%1})").arg(kStartMs);
            break;
        case AttemptsState::damagedJson:
            store->items[slot] = QStringLiteral("{not json");
            break;
        case AttemptsState::wrongType:
            store->items[slot] = QStringLiteral(R"({"count":"nine","last_at_ms":0})");
            break;
        case AttemptsState::unreadable:
            store->unreadable.insert(slot);
            break;
        }
    }
    static bool healthy(AttemptsState state)
    {
        return state == AttemptsState::fresh || state == AttemptsState::twoFailures;
    }
    std::optional<AttemptsRecord> stored() const
    {
        const auto it = store->items.find(QStringLiteral("attempts"));
        return it == store->items.end() ? std::nullopt : AttemptsRecord::parse(it->second);
    }
};

TEST_F(AttemptsRecordTest, SettingALimitKeepsTheCountAndInventsNoFailures)
{
    setUpAppPassword();
    for (const auto& row : kAttemptsCases) {
        SCOPED_TRACE(row.name);
        QSignalSpy emergencies(manager.get(), &AppSecurityManager::emergency);
        bringRecordTo(row.state);
        const int64_t before = row.state == AttemptsState::twoFailures ? 2 : 0;

        drive(manager->setWipeAfterFailedAttempts(row.limit));
        EXPECT_EQ(drive(manager->wipeAfterFailedAttempts()), row.limit);
        EXPECT_EQ(drive(manager->lockoutRemainingMs()), 0);
        if (row.state != AttemptsState::unreadable) {
            ASSERT_TRUE(stored());
            EXPECT_EQ(stored()->count, before);
            EXPECT_EQ(stored()->wipeAfter, row.limit);
        }
        // The next wrong password is the next real failure, far from the limit.
        const auto r = unlock("wrong");
        EXPECT_EQ(r.outcome, AppUnlockOutcome::failed);
        EXPECT_EQ(r.failedAttempts, before + 1);
        EXPECT_TRUE(emergencies.isEmpty());

        pass(300'000);
        ASSERT_EQ(unlock("real-pass").outcome, AppUnlockOutcome::unlocked);
        manager->lockNow(SecurityLockScope::app);
    }
}

TEST_F(AttemptsRecordTest, ADamagedRecordOpensForTheRightPasswordAndNeverNearsTheWipeLimit)
{
    setUpAppPassword();
    for (const auto& row : kAttemptsCases) {
        if (healthy(row.state)) {
            continue;
        }
        SCOPED_TRACE(row.name);
        QSignalSpy emergencies(manager.get(), &AppSecurityManager::emergency);
        // A limit set while the record was sound, remembered by this run.
        bringRecordTo(AttemptsState::fresh);
        drive(manager->setWipeAfterFailedAttempts(row.limit));
        bringRecordTo(row.state);

        // No wait and no failures made up: the right password opens, and the
        // record is written back sound with the limit.
        EXPECT_EQ(drive(manager->lockoutRemainingMs()), 0);
        EXPECT_EQ(unlock("real-pass").outcome, AppUnlockOutcome::unlocked);
        if (row.state != AttemptsState::unreadable) {
            ASSERT_TRUE(stored());
            EXPECT_EQ(stored()->count, 0);
            EXPECT_EQ(stored()->wipeAfter, row.limit);
        }

        // A wrong password over the damaged record is one failure, not the
        // tenth; as the count before it is unknown it waits the longest.
        manager->lockNow(SecurityLockScope::app);
        bringRecordTo(row.state);
        const auto r = unlock("wrong");
        EXPECT_EQ(r.outcome, AppUnlockOutcome::failed);
        EXPECT_EQ(r.failedAttempts, 1);
        EXPECT_EQ(r.retryAfterMs, 300'000);
        EXPECT_EQ(unlock("real-pass").outcome, AppUnlockOutcome::lockedOut);
        EXPECT_TRUE(emergencies.isEmpty());
        if (row.state != AttemptsState::unreadable) {
            EXPECT_EQ(stored()->count, 1);
            EXPECT_EQ(stored()->wipeAfter, row.limit);
        }

        pass(300'000);
        EXPECT_EQ(unlock("real-pass").outcome, AppUnlockOutcome::unlocked);
        EXPECT_TRUE(emergencies.isEmpty());
        manager->lockNow(SecurityLockScope::app);
    }
}

TEST_F(AppLockTest, UnreadableCredentialFailsWithoutCounting)
{
    setUpAppPassword();
    store->unreadable.insert(QStringLiteral("app"));
    for (int i = 0; i < 5; ++i) {
        const auto r = unlock("real-pass");
        EXPECT_EQ(r.outcome, AppUnlockOutcome::failed);
        EXPECT_EQ(r.failedAttempts, 0);
    }
    store->unreadable.clear();
    EXPECT_EQ(unlock("real-pass").outcome, AppUnlockOutcome::unlocked);
}

TEST_F(AppLockTest, DuressCodeIsReportedAndNeverUnlocks)
{
    setUpAppPassword();
    QSignalSpy emergencies(manager.get(), &AppSecurityManager::emergency);
    drive(manager->setDuressPassword(QStringLiteral("decoy-code"), true));
    EXPECT_EQ(drive(manager->duressStatus())->wipeMain, true);
    unlock("wrong");
    const auto r = unlock("decoy-code");
    EXPECT_EQ(r.outcome, AppUnlockOutcome::duress);
    EXPECT_TRUE(r.wipeMain);
    EXPECT_TRUE(manager->isLocked(SecurityLockScope::app));
    ASSERT_EQ(emergencies.size(), 1);
    const auto event = emergencies[0][0].value<AppLockEmergency>();
    EXPECT_EQ(event.kind, AppLockEmergencyKind::duress);
    EXPECT_TRUE(event.wipeMain);
    // A duress entry is not a failure.
    EXPECT_EQ(AttemptsRecord::parse(store->items[QStringLiteral("attempts")])->count, 1);
    // During a lockout the duress code only gets the lockout answer.
    unlock("wrong");
    unlock("wrong");
    EXPECT_EQ(unlock("decoy-code").outcome, AppUnlockOutcome::lockedOut);
    EXPECT_EQ(emergencies.size(), 1);
}

TEST_F(AppLockTest, DuressCodeRules)
{
    drive(manager->init(prefs));
    auto message = [this](QCoro::Task<void> task) {
        try {
            drive(std::move(task));
        } catch (const AppSecurityException& e) {
            return e.message();
        }
        return QStringLiteral("ok");
    };
    EXPECT_EQ(message(manager->setDuressPassword(QStringLiteral("decoy-code"), false)),
        QStringLiteral("A password lock for the app is required first."));
    drive(manager->setPatternLock(SecurityLockScope::app, {0, 1, 2, 3}, true, 0, false));
    EXPECT_EQ(message(manager->setDuressPassword(QStringLiteral("decoy-code"), false)),
        QStringLiteral("A password lock for the app is required first."));
    drive(manager->setPasswordLock(SecurityLockScope::app, QStringLiteral("real-pass"), true, 0, false));
    EXPECT_EQ(
        message(manager->setDuressPassword(QStringLiteral("abc"), false)), QStringLiteral("Password is too short."));
    EXPECT_EQ(message(manager->setDuressPassword(QStringLiteral("real-pass"), false)),
        QStringLiteral("The duress code must differ from the real password."));
    EXPECT_EQ(message(manager->setDuressWipeMain(true)), QStringLiteral("The duress code is not set."));
    EXPECT_EQ(message(manager->setDuressPassword(QStringLiteral("decoy-code"), false)), QStringLiteral("ok"));
    EXPECT_EQ(message(manager->setDuressWipeMain(true)), QStringLiteral("ok"));
    EXPECT_TRUE(drive(manager->duressStatus())->wipeMain);
    // Removing the app lock removes the duress code, the count and the limit.
    drive(manager->setWipeAfterFailedAttempts(10));
    drive(manager->disableLock(SecurityLockScope::app));
    EXPECT_FALSE(drive(manager->duressStatus()));
    EXPECT_EQ(drive(manager->wipeAfterFailedAttempts()), std::nullopt);
    EXPECT_EQ(store->items.count(QStringLiteral("attempts")), 0U);
}

TEST_F(AppLockTest, WipeLimitEmitsOnEveryFailureFromTheLimit)
{
    setUpAppPassword();
    QSignalSpy emergencies(manager.get(), &AppSecurityManager::emergency);
    EXPECT_THROW(drive(manager->setWipeAfterFailedAttempts(4)), AppSecurityException);
    EXPECT_THROW(drive(manager->setWipeAfterFailedAttempts(31)), AppSecurityException);
    drive(manager->setWipeAfterFailedAttempts(30));
    drive(manager->setWipeAfterFailedAttempts(5));
    EXPECT_EQ(drive(manager->wipeAfterFailedAttempts()), 5);
    for (int i = 1; i <= 6; ++i) {
        unlock("wrong");
        pass(300'000);
        EXPECT_EQ(emergencies.size(), i >= 5 ? i - 4 : 0) << i;
    }
    EXPECT_EQ(emergencies.last()[0].value<AppLockEmergency>().kind, AppLockEmergencyKind::wipeAll);
    // The right password resets the count and keeps the limit.
    EXPECT_EQ(unlock("real-pass").outcome, AppUnlockOutcome::unlocked);
    EXPECT_EQ(drive(manager->wipeAfterFailedAttempts()), 5);
}

TEST_F(AppLockTest, StartUpDropsALockWithoutCredentialUnlessTheKeychainIsLocked)
{
    prefs->setBool(SecurityScopeConfig::enabledKey(SecurityLockScope::app), true);
    prefs->setString(SecurityScopeConfig::methodKey(SecurityLockScope::app), QStringLiteral("password"));
    prefs->setInt(SecurityScopeConfig::graceKey(SecurityLockScope::app), 500);
    store->unreadable.insert(QStringLiteral("app"));
    drive(manager->init(prefs));
    EXPECT_TRUE(manager->isLocked(SecurityLockScope::app));
    EXPECT_EQ(manager->scopeConfig(SecurityLockScope::app).backgroundGraceSeconds, 300);

    AppSecurityManager second(ctx, store, authenticator, wall, [this] { return mono; });
    store->unreadable.clear();
    drive(second.init(prefs));
    EXPECT_FALSE(second.isLocked(SecurityLockScope::app));
    EXPECT_EQ(prefs->getString(SecurityScopeConfig::methodKey(SecurityLockScope::app)), QStringLiteral("none"));
}

TEST_F(AppLockTest, PatternsAndPersonalScope)
{
    drive(manager->init(prefs));
    auto message = [this](std::vector<int> p) {
        try {
            drive(manager->setPatternLock(SecurityLockScope::personal, std::move(p), true, 0, false));
        } catch (const AppSecurityException& e) {
            return e.message();
        }
        return QStringLiteral("ok");
    };
    EXPECT_EQ(message({0, 1, 2}), QStringLiteral("Pattern is too short."));
    EXPECT_EQ(message({0, 1, 0, 1}), QStringLiteral("Pattern is too short."));
    EXPECT_EQ(message({9, 10, 11}), QStringLiteral("Pattern is too short."));
    EXPECT_EQ(message({0, 1, 2, 9}), QStringLiteral("Pattern is invalid."));
    EXPECT_EQ(message({0, 1, 2, -1}), QStringLiteral("Pattern is invalid."));
    EXPECT_EQ(message({0, 4, 0, 8, 2}), QStringLiteral("ok"));
    EXPECT_EQ(AppSecurityManager::_serializePattern({0, 4, 0, 8, 2}), QStringLiteral("0-4-0-8-2"));
    manager->lockNow(SecurityLockScope::personal);
    EXPECT_FALSE(drive(manager->unlockWithPattern({0, 4, 8, 2}, SecurityLockScope::personal)));
    EXPECT_TRUE(drive(manager->unlockWithPattern({0, 4, 0, 8, 2}, SecurityLockScope::personal)));
    // The personal scope never counts failures.
    EXPECT_EQ(store->items.count(QStringLiteral("attempts")), 0U);

    drive(manager->setPasswordLock(SecurityLockScope::personal, QStringLiteral(" abcd "), true, 0, false));
    manager->lockNow(SecurityLockScope::personal);
    EXPECT_FALSE(drive(manager->unlockWithPassword(QStringLiteral("abcd"), SecurityLockScope::personal)));
    EXPECT_TRUE(drive(manager->unlockWithPassword(QStringLiteral(" abcd "), SecurityLockScope::personal)));
    EXPECT_THROW(drive(manager->setPasswordLock(SecurityLockScope::personal, QStringLiteral("abc"), true, 0, false)),
        AppSecurityException);
    // A pattern config over a password record is refused and changes nothing.
    auto c = manager->scopeConfig(SecurityLockScope::personal);
    c.method = SecurityLockMethod::pattern;
    EXPECT_THROW(drive(manager->updateScopeConfig(c)), AppSecurityException);
    EXPECT_EQ(manager->scopeConfig(SecurityLockScope::personal).method, SecurityLockMethod::password);
}

TEST_F(AppLockTest, RelockOnBackgroundWithGrace)
{
    drive(manager->init(prefs));
    drive(manager->setPasswordLock(SecurityLockScope::app, QStringLiteral("real-pass"), true, 60, false));
    drive(manager->setPasswordLock(SecurityLockScope::personal, QStringLiteral("pers-pass"), true, 0, false));
    manager->onAppLifecycleStateChanged(AppLifecycleState::inactive);
    EXPECT_FALSE(manager->isLocked(SecurityLockScope::personal));
    manager->onAppLifecycleStateChanged(AppLifecycleState::hidden);
    EXPECT_TRUE(manager->isLocked(SecurityLockScope::personal)); // grace 0: at once
    EXPECT_FALSE(manager->isLocked(SecurityLockScope::app));
    mono += 59'900;
    manager->onAppLifecycleStateChanged(AppLifecycleState::resumed);
    EXPECT_FALSE(manager->isLocked(SecurityLockScope::app));
    manager->onAppLifecycleStateChanged(AppLifecycleState::paused);
    wall->advanceMs(-3'600'000); // the wall clock is not what the grace is measured on
    mono += 60'000;
    manager->onAppLifecycleStateChanged(AppLifecycleState::resumed);
    EXPECT_TRUE(manager->isLocked(SecurityLockScope::app));
}

TEST_F(AppLockTest, OldRecordsAreUpgradedAfterUnlock)
{
    setUpAppPassword();
    // A record made with fewer iterations (here by hand, 1,000).
    auto record = LockSecretRecord::tryParse(store->items[QStringLiteral("app")]);
    const QByteArray salt = *b64Decode(record->saltB64);
    record->iterations = 1000;
    record->hashB64
        = QString::fromLatin1(b64Encode(drive(AppSecurityManager::_deriveHash(salt, QByteArray("real-pass"), 1000))));
    store->items[QStringLiteral("app")] = record->toJsonText();
    EXPECT_EQ(unlock("real-pass").outcome, AppUnlockOutcome::unlocked);
    ASSERT_TRUE(test::spinUntil(
        [this] { return LockSecretRecord::tryParse(store->items[QStringLiteral("app")])->iterations == 200'000; }));
    manager->lockNow(SecurityLockScope::app);
    EXPECT_EQ(unlock("real-pass").outcome, AppUnlockOutcome::unlocked);
    // A crafted count far above ours is never derived.
    record->iterations = 2'000'000'000;
    store->items[QStringLiteral("app")] = record->toJsonText();
    EXPECT_FALSE(drive(AppSecurityManager::_verifySecret(*record, QByteArray("real-pass"))));
}

TEST_F(AppLockTest, DeviceOwnerAuthentication)
{
    drive(manager->init(prefs));
    drive(manager->setPasswordLock(SecurityLockScope::app, QStringLiteral("real-pass"), true, 0, true));
    manager->lockNow(SecurityLockScope::app);
    for (int i = 0; i < 3; ++i) {
        unlock("wrong");
    }
    // Works during a lockout and leaves the count alone.
    EXPECT_TRUE(drive(manager->authenticateWithBiometrics(QStringLiteral("Unlock"), SecurityLockScope::app)));
    EXPECT_TRUE(authenticator->sawPromptActive);
    EXPECT_FALSE(manager->promptActive());
    EXPECT_FALSE(manager->isLocked(SecurityLockScope::app));
    EXPECT_EQ(AttemptsRecord::parse(store->items[QStringLiteral("attempts")])->count, 3);

    authenticator->status = SecurityBiometricStatus{};
    EXPECT_FALSE(drive(manager->authenticateDevice(QStringLiteral("Confirm"))));
    EXPECT_EQ(authenticator->prompts, 1);
    try {
        drive(manager->setBiometricLock(SecurityLockScope::personal, true, 0));
        FAIL();
    } catch (const AppSecurityException& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Biometric authentication is unavailable on this device."));
    }
}

// The model's parsing rules.
TEST(AppLockModel, RecordsAndConfigs)
{
    EXPECT_EQ(securityLockMethodFromPrefsValue(QStringLiteral("Password")), SecurityLockMethod::none);
    EXPECT_EQ(securityLockMethodFromPrefsValue(QStringLiteral(" pattern ")), SecurityLockMethod::pattern);
    EXPECT_EQ(securityLockMethodFromPrefsValue(std::nullopt), SecurityLockMethod::none);
    SecurityScopeConfig c = SecurityScopeConfig::defaultsFor(SecurityLockScope::app);
    c.enabled = true;
    c.method = SecurityLockMethod::biometric;
    c.allowBiometricUnlock = true;
    c.backgroundGraceSeconds = -4;
    const auto n = c.normalized();
    EXPECT_FALSE(n.allowBiometricUnlock);
    EXPECT_TRUE(n.allowsBiometricUnlock());
    EXPECT_EQ(n.backgroundGraceSeconds, 0);

    const char* base = R"({"method":"password","salt_b64":"AAAA","hash_b64":"BBBB","iterations":5})";
    EXPECT_TRUE(LockSecretRecord::tryParse(QString::fromLatin1(base)));
    for (const char* bad : {R"({"method":"password","salt_b64":"AAAA","hash_b64":"BBBB","iterations":0})",
             R"({"method":"password","salt_b64":" ","hash_b64":"BBBB","iterations":5})",
             R"({"method":"none","salt_b64":"AAAA","hash_b64":"BBBB","iterations":5})",
             R"({"method":"password","salt_b64":1,"hash_b64":"BBBB","iterations":5})", "[]", ""}) {
        EXPECT_FALSE(LockSecretRecord::tryParse(QString::fromLatin1(bad))) << bad;
    }
    EXPECT_FALSE(LockSecretRecord::tryParse(
        QString::fromLatin1(
            R"({"method":"password","salt_b64":"AAAA","hash_b64":"BBBB","iterations":5,"wipe_main":"true"})"))
                     ->wipeMain);
    EXPECT_FALSE(AppSecurityManager::_constantTimeEquals(QByteArray(31, 'a'), QByteArray(32, 'a')));
    EXPECT_TRUE(AppSecurityManager::_constantTimeEquals(QByteArray(32, 'a'), QByteArray(32, 'a')));

    EXPECT_EQ(AttemptsRecord::parse(QStringLiteral(R"({"count":2e9,"last_at_ms":5,"wipe_after":0})"))->count,
        AttemptsRecord::kMaxCount);
    EXPECT_FALSE(AttemptsRecord::parse(QStringLiteral(R"({"count":"3"})")));
    EXPECT_EQ(AttemptsRecord::parse(std::nullopt)->count, 0);

    SecurityBiometricStatus s;
    EXPECT_EQ(s.label(false), QStringLiteral("Unavailable"));
    s.deviceSupported = true;
    EXPECT_EQ(s.label(false), QStringLiteral("Native device authentication"));
    s.kinds = {QStringLiteral("face"), QStringLiteral("strong")};
    EXPECT_EQ(s.label(true), QStringLiteral("Face ID / отпечаток"));
}

// The real keychain path: records go through SecureSecrets into the
// keychain items "quorvell/app_lock_secret_v1/<slot>".
TEST_F(AppLockTest, KeychainBackedRecords)
{
    AppSecurityManager real(ctx, nullptr, authenticator, wall, [this] { return mono; });
    drive(real.init(prefs));
    drive(real.setPasswordLock(SecurityLockScope::app, QStringLiteral("real-pass"), true, 0, false));
    EXPECT_TRUE(keychain->value(QStringLiteral("quorvell/app_lock_secret_v1/app")));
    real.lockNow(SecurityLockScope::app);
    EXPECT_EQ(drive(real.unlockApp(QStringLiteral("nope"))).failedAttempts, 1);
    EXPECT_TRUE(keychain->value(QStringLiteral("quorvell/app_lock_secret_v1/attempts")));
    EXPECT_EQ(drive(real.unlockApp(QStringLiteral("real-pass"))).outcome, AppUnlockOutcome::unlocked);
}

// Without a polkit authority (here: a private bus with no such service) the
// device-owner method is unavailable and nothing prompts.
TEST(LocalBiometricAuthenticator, UnavailableWithoutAnAuthority)
{
    test::PrivateDBus bus;
    if (!bus.ok()) {
        GTEST_SKIP() << bus.why().toStdString();
    }
    LocalBiometricAuthenticator auth(
        bus.connect(QStringLiteral("polkit")), QString::fromLatin1(LocalBiometricAuthenticator::kActionId), false);
    const auto status = test::runTask(auth.getStatus());
    EXPECT_FALSE(status.deviceSupported);
    EXPECT_FALSE(status.canCheckBiometrics);
    EXPECT_EQ(status.label(false), QStringLiteral("Unavailable"));
    EXPECT_FALSE(test::runTask(auth.authenticate(QStringLiteral("Unlock Quorvell"))));
}

TEST(LocalBiometricAuthenticator, AuthorityThatKnowsTheAction)
{
    test::PrivateDBus bus;
    if (!bus.ok()) {
        GTEST_SKIP() << bus.why().toStdString();
    }
    qDBusRegisterMetaType<FakePolkitAction>();
    qDBusRegisterMetaType<QList<FakePolkitAction>>();
    qDBusRegisterMetaType<FakePolkitResult>();
    qDBusRegisterMetaType<QMap<QString, QString>>();
    QDBusConnection service = bus.connect(QStringLiteral("authority"));
    FakePolkitAuthority authority;
    ASSERT_TRUE(service.registerService(QString::fromLatin1(LocalBiometricAuthenticator::kService)));
    ASSERT_TRUE(service.registerVirtualObject(QString::fromLatin1(LocalBiometricAuthenticator::kPath), &authority));

    const QString action = QString::fromLatin1(LocalBiometricAuthenticator::kActionId);
    LocalBiometricAuthenticator auth(bus.connect(QStringLiteral("client")), action, false);
    // The authority runs but the action's policy is not installed: unavailable.
    authority.actions = {QStringLiteral("org.example.other")};
    EXPECT_FALSE(test::runTask(auth.getStatus()).deviceSupported);

    authority.actions << action;
    const auto status = test::runTask(auth.getStatus());
    EXPECT_TRUE(status.deviceSupported);
    EXPECT_EQ(status.label(false), QStringLiteral("Native device authentication"));
    EXPECT_TRUE(test::runTask(auth.authenticate(QStringLiteral("Unlock Quorvell"))));
    authority.authorize = false;
    EXPECT_FALSE(test::runTask(auth.authenticate(QStringLiteral("Unlock Quorvell"))));
    EXPECT_EQ(authority.checkedActions, (QStringList{action, action}));
    EXPECT_EQ(authority.subjectKinds.value(0), QStringLiteral("unix-process"));
    EXPECT_EQ(authority.messages.value(0), QStringLiteral("Unlock Quorvell"));
    service.unregisterObject(QString::fromLatin1(LocalBiometricAuthenticator::kPath));
}

} // namespace
} // namespace quorvell
