// The automatic backup's schedule, guards and health in virtual time, and
// the key server's copy bound to the backup password.

#include "account_backup_fixture.h"

#include "storage/app_db_events.h"
#include "support/fakes/fake_key_server.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

const QString kAutoPassword = QStringLiteral("Auto-Pass1!");
constexpr int64_t kMinute = 60'000;

// Runs the event loop until the condition holds (a run started in the
// background ends on its own); bounded in real time.
void waitUntil(const std::function<bool()>& done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 60'000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    ASSERT_TRUE(done());
}

void addEvents(BackupAccount& a, int from, int count)
{
    for (int i = from; i < from + count; ++i) {
        EventInsert e;
        e.eventId = QStringLiteral("ev-%1").arg(i);
        e.convoId = QStringLiteral("peer-b");
        e.type = QStringLiteral("msg");
        e.senderDeviceId = QStringLiteral("dev-b");
        e.ciphertextB64 = QStringLiteral("eA==");
        e.createdAtMs = 1'000 + i;
        e.localState = QStringLiteral("received");
        runTask(a.db->events().insertEvent(e));
    }
}

// Device files only: the schedule without a server.
class AutoBackupTest : public ::testing::Test {
protected:
    AutoBackupTest()
    {
        a.signIn(QStringLiteral("prof-a"), QStringLiteral("dev-a"));
        a.prefs().setBool(QString::fromLatin1(AccountBackupService::kAutoServerEnabledKey), false);
        a.prefs().setInt(QString::fromLatin1(AccountBackupService::kAutoIntervalKey), 60);
        a.service->startLocal();
    }
    void enableWithPassword()
    {
        runTask(a.service->setSafeBackupAutoPassword(kAutoPassword));
        a.prefs().setBool(QString::fromLatin1(AccountBackupService::kAutoEnabledKey), true);
        a.service->startLocal();
    }
    void tick() { runTask(a.service->_maybeRunAutoSafeBackup(false), 30000); }
    int64_t lastAttempt()
    {
        return a.prefs().getInt(QString::fromLatin1(AccountBackupService::kLastAutoAttemptKey)).value_or(0);
    }
    BackupAccount a;
};

TEST_F(AutoBackupTest, RunsOnScheduleAndReportsHealth)
{
    EXPECT_EQ(a.service->safeBackupHealth(), SafeBackupHealth::off);
    enableWithPassword();
    EXPECT_EQ(a.service->safeBackupHealth(), SafeBackupHealth::pending);

    const int64_t first = a.rt.nowMs();
    tick();
    EXPECT_EQ(lastAttempt(), first);
    EXPECT_EQ(a.service->safeBackupLastAutoSuccessAtMs(), first);
    const QString latest
        = a.prefs().getString(QString::fromLatin1(AccountBackupService::kLastDevicePathKey)).value_or(QString());
    EXPECT_TRUE(QFileInfo(latest).isFile());
    EXPECT_EQ(QFileInfo(latest).fileName(), QStringLiteral("safe_backup_latest.quorvell"));
    EXPECT_EQ(QDir(QFileInfo(latest).absolutePath()).entryList(QDir::Files).size(), 2); // dated + latest
    EXPECT_EQ(a.service->safeBackupHealth(), SafeBackupHealth::ok);

    a.rt.advanceMs(59 * kMinute);
    tick();
    EXPECT_EQ(lastAttempt(), first) << "not due before the interval";
    a.rt.advanceMs(kMinute);
    tick();
    EXPECT_EQ(lastAttempt(), first + 60 * kMinute);

    // Three intervals without a success turn the health stale.
    a.rt.advanceMs(3 * 60 * kMinute + 1);
    EXPECT_EQ(a.service->safeBackupHealth(), SafeBackupHealth::stale);
}

TEST_F(AutoBackupTest, MissingPasswordFailsWithTheLocalizedTextAndWaitsAnInterval)
{
    a.prefs().setBool(QString::fromLatin1(AccountBackupService::kAutoEnabledKey), true);
    a.service->startLocal();
    tick();
    const std::unique_ptr<AppLocalizations> en = a.backupLocalizations();
    EXPECT_EQ(a.service->safeBackupLastAutoError(), en->backupAutoErrorNoPassword().trimmed());
    EXPECT_EQ(a.service->safeBackupHealth(), SafeBackupHealth::failing);
    const int64_t attempted = lastAttempt();
    a.rt.advanceMs(kMinute);
    tick();
    EXPECT_EQ(lastAttempt(), attempted);
    // Setting the password clears the error and starts a run at once.
    runTask(a.service->setSafeBackupAutoPassword(kAutoPassword));
    EXPECT_TRUE(a.service->safeBackupLastAutoError().isEmpty());
    waitUntil([&] { return a.service->safeBackupLastAutoSuccessAtMs() > 0; });
    EXPECT_TRUE(a.service->safeBackupLastAutoError().isEmpty());
    EXPECT_EQ(a.service->safeBackupHealth(), SafeBackupHealth::ok);
}

TEST_F(AutoBackupTest, ShrunkHistoryIsRefusedUnlessForced)
{
    enableWithPassword();
    addEvents(a, 0, 4);
    struct Case {
        int64_t remembered;
        bool refused;
    };
    // Current count 4: half of 8 still runs, a third of 12 is refused.
    for (const Case c : {Case{8, false}, Case{12, true}}) {
        a.prefs().setInt(QString::fromLatin1(AccountBackupService::kLastEventCountKey), c.remembered);
        a.prefs().remove(QString::fromLatin1(AccountBackupService::kLastAutoAttemptKey));
        a.prefs().remove(QString::fromLatin1(AccountBackupService::kLastAutoErrorKey));
        tick();
        EXPECT_EQ(!a.service->safeBackupLastAutoError().isEmpty(), c.refused) << c.remembered;
    }
    EXPECT_EQ(a.rt.countLog(QStringLiteral("auto_skipped_shrink")), 1);
    runTask(a.service->_maybeRunAutoSafeBackup(true), 30000);
    EXPECT_TRUE(a.service->safeBackupLastAutoError().isEmpty());
}

TEST_F(AutoBackupTest, LocalProfilesAndBlockedTransportNeverRun)
{
    enableWithPassword();
    a.profileId = QStringLiteral("LOCAL-1234");
    tick();
    EXPECT_EQ(lastAttempt(), 0);
    a.profileId = QStringLiteral("prof-a");
    a.blockedReason = QStringLiteral("policy");
    tick();
    EXPECT_EQ(lastAttempt(), 0);
}

// ---- Server copy ----

class ServerCopyTest : public ::testing::Test {
protected:
    ServerCopyTest()
    {
        owner.signIn(QStringLiteral("prof-s"), QStringLiteral("dev-s"));
        fake.addProfile("prof-s", owner.profileSecret.toStdString());
        fake.addDevice("prof-s", "dev-s", owner.identity.publicKey);
        owner.keys = makeClient(owner);
        stranger.keys = makeClient(stranger);
    }
    std::unique_ptr<KeysClient> makeClient(BackupAccount& a)
    {
        return std::make_unique<KeysClient>(
            a.rt.ctx, QUrl(QString::fromStdString(fake.baseUrl())), QStringLiteral("1"), fake.responseKeys());
    }
    FakeKeyServer fake;
    BackupAccount owner;
    BackupAccount stranger;
};

TEST_F(ServerCopyTest, ReadAccessIsBoundToThePassword)
{
    EXPECT_FALSE(owner.service->hasServerBackupCopy());
    const SafeBackupUploadResult up = runTask(owner.service->uploadSafeBackupToServerVerified(kAutoPassword), 60000);
    EXPECT_EQ(up.profileId, QStringLiteral("prof-s"));
    EXPECT_GT(up.bytes, 0);
    EXPECT_FALSE(fake.backupVerifier("prof-s").empty());
    EXPECT_TRUE(owner.service->hasServerBackupCopy());
    EXPECT_FALSE(owner.service->serverBackupNeedsAccessUpgrade());
    EXPECT_TRUE(fake.refusals().empty());

    // Another install without the password, or with a wrong one, sees nothing.
    const ServerBackupFetch bare = runTask(stranger.service->backupGetFromServer(QStringLiteral("prof-s"), false));
    EXPECT_FALSE(bare.exists);
    const ServerBackupFetch wrong = runTask(
        stranger.service->backupGetFromServer(QStringLiteral("prof-s"), false, QStringLiteral("Wrong-Pass1!")), 30000);
    EXPECT_FALSE(wrong.exists);
    const std::vector<std::string> refusals = fake.refusals();
    EXPECT_EQ(std::count(refusals.begin(), refusals.end(), "backup_access_denied"), 2);
    // The password opens it, and the text is the one uploaded.
    const ServerBackupFetch right
        = runTask(stranger.service->backupGetFromServer(QStringLiteral("prof-s"), false, kAutoPassword), 30000);
    ASSERT_TRUE(right.exists);
    EXPECT_EQ(right.payload->toStdString(), fake.backupPayload("prof-s"));
    const SafeBackupPlainV1 opened
        = runTask(stranger.service->decryptSafeBackupPayloadForRestore(kAutoPassword, *right.payload), 30000);
    EXPECT_EQ(opened.deviceId, QStringLiteral("dev-s"));

    // Deleting keeps the record that this device once uploaded.
    EXPECT_TRUE(runTask(owner.service->deleteServerBackup()));
    EXPECT_TRUE(fake.backupPayload("prof-s").empty());
    EXPECT_TRUE(owner.service->hasServerBackupCopy());
}

TEST_F(ServerCopyTest, AutomaticUploadQueuedBehindAFresherOneIsSkipped)
{
    const int64_t autoStarted = owner.rt.nowMs();
    EXPECT_TRUE(runTask(owner.service->uploadSafeBackupToServer(kAutoPassword), 60000));
    EXPECT_TRUE(runTask(owner.service->uploadSafeBackupToServer(kAutoPassword, autoStarted), 60000));
    EXPECT_EQ(owner.rt.countLog(QStringLiteral("upload_skipped_fresh")), 1);
    EXPECT_TRUE(runTask(owner.service->uploadSafeBackupToServer(QStringLiteral("Other-Pass1!"), autoStarted), 60000));
    EXPECT_EQ(owner.rt.countLog(QStringLiteral("upload_skipped_fresh")), 1);
}

TEST_F(ServerCopyTest, FirstAutomaticRunDoesNotOverwriteACopyMadeWithAnotherPassword)
{
    runTask(owner.service->uploadSafeBackupToServerVerified(QStringLiteral("Other-Pass1!")), 60000);
    runTask(owner.service->setSafeBackupAutoPassword(kAutoPassword));
    owner.prefs().setBool(QString::fromLatin1(AccountBackupService::kAutoEnabledKey), true);
    owner.prefs().setBool(QString::fromLatin1(AccountBackupService::kAutoDeviceEnabledKey), false);
    owner.service->startLocal();
    const std::string before = fake.backupPayload("prof-s");
    runTask(owner.service->_maybeRunAutoSafeBackup(true), 60000);
    EXPECT_FALSE(owner.service->safeBackupLastAutoError().isEmpty());
    EXPECT_EQ(owner.rt.countLog(QStringLiteral("auto_skipped_first_overwrite")), 1);
    EXPECT_EQ(fake.backupPayload("prof-s"), before);
}

} // namespace
} // namespace quorvell::test
