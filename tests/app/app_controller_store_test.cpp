#include "app/app_controller.h"
#include "app/app_controller_store_p.h"
#include "app_controller_peer.h"

#include "security/keychain_backend.h"
#include "security/secure_secrets.h"
#include "storage/app_db.h"
#include "storage/app_db_kv.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

using Peer = AppControllerTestPeer;
const QString kPassKey = QString::fromLatin1(SecureSecrets::kDbPassphraseKey);

// A runtime whose store already holds a marker row, written by an earlier
// start of the application.
class StoreRecoveryTest : public RuntimeTest {
protected:
    void SetUp() override
    {
        installPrefs();
        auto first = std::make_unique<AppController>(ctx);
        drive(first->init());
        drive(first->localValueSet(QStringLiteral("marker"), QStringLiteral("kept")));
        drive(first->dispose());
        oldPassphrase = *keychain->value(kPassKey);
        keychain->clearCalls();
        logLines.clear();
    }
    QStringList setAsideFiles() const
    {
        return QDir(QFileInfo(AppDb::databasePath(const_cast<RuntimeContext&>(ctx))).absolutePath())
            .entryList({QStringLiteral("quorvell.db.corrupt_backup_*")}, QDir::Files);
    }
    QString oldPassphrase;
};

TEST_F(StoreRecoveryTest, AnOrdinaryRestartKeepsTheStore)
{
    auto c = std::make_unique<AppController>(ctx);
    drive(c->init());
    EXPECT_EQ(drive(c->localValueGet(QStringLiteral("marker"))), QStringLiteral("kept"));
    EXPECT_FALSE(c->startupWarning().has_value());
    EXPECT_TRUE(setAsideFiles().isEmpty());
    drive(c->dispose());
}

// The passphrase is gone for good: either the keychain has no such item, or
// it reports the item can never be decrypted again.
struct LostCase {
    const char* name;
    bool removeItem;
};

class LostPassphraseTest : public StoreRecoveryTest, public ::testing::WithParamInterface<LostCase> { };

TEST_P(LostPassphraseTest, GivesAnEmptyStoreTheWarningAndTheStateLossReason)
{
    if (GetParam().removeItem) {
        keychain->setItem(kPassKey, QString()); // overwritten below
        runTask(keychain->remove(kPassKey, {}));
    } else {
        keychain->failNext(InMemoryKeychainBackend::Op::read, kPassKey,
            KeychainException(QStringLiteral("keychain_error"), QStringLiteral("javax.crypto.BadPaddingException")));
    }
    auto c = std::make_unique<AppController>(ctx);
    drive(c->init());
    ASSERT_NE(c->db(), nullptr);
    EXPECT_EQ(drive(c->localValueGet(QStringLiteral("marker"))), std::nullopt);
    EXPECT_EQ(c->startupWarning(), QString::fromLatin1(AppController::kStoreResetWarning));
    EXPECT_EQ(c->stateLossReasonThisLaunch(), QStringLiteral("db_key_lost"));
    EXPECT_EQ(countLog(QStringLiteral("event=i1.state_loss path=db_key_lost")), 1);
    ASSERT_EQ(setAsideFiles().size(), 1);
    const QString fresh = *keychain->value(kPassKey);
    EXPECT_NE(fresh, oldPassphrase);
    drive(c->dispose());
}

INSTANTIATE_TEST_SUITE_P(Cases, LostPassphraseTest,
    ::testing::Values(LostCase{"ItemAbsent", true}, LostCase{"KeyInvalidated", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StoreRecoveryTest, APassphraseThatComesBackIsKeptWithTheSetAsideCopy)
{
    // The first read reports the key invalidated; by the time the store has
    // been set aside the item reads again. Its value must stay in the
    // keychain, under the set-aside file's name, before a new one is made.
    keychain->failNext(InMemoryKeychainBackend::Op::read, kPassKey,
        KeychainException(QStringLiteral("keychain_error"), QStringLiteral("AEADBadTagException")));
    auto c = std::make_unique<AppController>(ctx);
    drive(c->init());
    const QStringList aside = setAsideFiles();
    ASSERT_EQ(aside.size(), 1);
    const QString backupItem = QString::fromLatin1(AppController::kSetAsidePassphrasePrefix) + aside.first();
    EXPECT_EQ(keychain->value(backupItem), oldPassphrase);
    EXPECT_NE(keychain->value(kPassKey), oldPassphrase);
    drive(c->dispose());

    // The kept passphrase still opens the set-aside copy, marker included.
    const QString dir = QFileInfo(dbPath()).absolutePath();
    auto raw = SqlDatabase::openFile(dir + QLatin1Char('/') + aside.first());
    raw->key(SecretBuffer(oldPassphrase.toUtf8()));
    EXPECT_EQ(raw->queryInt("SELECT count(*) FROM local_kv WHERE k = 'marker';"), 1);
}

TEST_F(StoreRecoveryTest, ALockedKeychainIsRetriedAndShownButNothingIsReset)
{
    keychain->setLocked(true);
    auto c = std::make_unique<AppController>(ctx);
    EXPECT_THROW(drive(c->init()), DbPassphraseUnavailable);
    EXPECT_GE(keychain->countCalls(InMemoryKeychainBackend::Op::read, kPassKey), SecureSecrets::kMaxReadAttempts);
    EXPECT_EQ(keychain->countCalls(InMemoryKeychainBackend::Op::write), 0);
    EXPECT_EQ(keychain->countCalls(InMemoryKeychainBackend::Op::remove), 0);
    EXPECT_EQ(keychain->value(kPassKey), oldPassphrase);
    EXPECT_TRUE(setAsideFiles().isEmpty());
    EXPECT_TRUE(QFileInfo::exists(dbPath()));
    EXPECT_EQ(c->startupWarning(), QString::fromLatin1(AppController::kKeychainLockedWarning));
    EXPECT_FALSE(c->stateLossReasonThisLaunch().has_value());
    drive(c->dispose());

    // Once unlocked, the next start finds everything where it was.
    keychain->setLocked(false);
    auto next = std::make_unique<AppController>(ctx);
    drive(next->init());
    EXPECT_EQ(drive(next->localValueGet(QStringLiteral("marker"))), QStringLiteral("kept"));
    drive(next->dispose());
}

TEST_F(StoreRecoveryTest, AKeychainThatTimesOutIsNotTakenForAMissingItem)
{
    keychain->failNext(InMemoryKeychainBackend::Op::read, kPassKey,
        KeychainException(QString::fromLatin1(KeychainException::kTimeout), QStringLiteral("no answer")), 10);
    auto c = std::make_unique<AppController>(ctx);
    EXPECT_THROW(drive(c->init()), DbPassphraseUnavailable);
    EXPECT_EQ(keychain->value(kPassKey), oldPassphrase);
    EXPECT_TRUE(setAsideFiles().isEmpty());
    drive(c->dispose());
}

TEST(AppControllerFirstStart, AKeychainWriteThatFailsForAWhileIsRetried)
{
    TestRuntime rt;
    rt.installPrefs();
    rt.keychain->failNext(InMemoryKeychainBackend::Op::write, kPassKey,
        KeychainException(QString::fromLatin1(KeychainException::kLocked), QStringLiteral("locked")), 2);
    auto c = std::make_unique<AppController>(rt.ctx);
    rt.drive(c->init());
    EXPECT_NE(c->db(), nullptr);
    EXPECT_EQ(rt.keychain->countCalls(InMemoryKeychainBackend::Op::write, kPassKey), 3);
    EXPECT_FALSE(c->startupWarning().has_value());
    rt.drive(c->dispose());
}

TEST(AppControllerFirstStart, AKeychainThatNeverTakesTheWriteStopsStartWithoutResettingAnything)
{
    TestRuntime rt;
    rt.installPrefs();
    rt.keychain->failNext(InMemoryKeychainBackend::Op::write, kPassKey,
        KeychainException(QString::fromLatin1(KeychainException::kUnavailable), QStringLiteral("no service")), 100);
    auto c = std::make_unique<AppController>(rt.ctx);
    EXPECT_THROW(rt.drive(c->init()), DbPassphraseUnavailable);
    EXPECT_EQ(rt.keychain->countCalls(InMemoryKeychainBackend::Op::remove), 0);
    EXPECT_EQ(c->startupWarning(), QString::fromLatin1(AppController::kKeychainLockedWarning));
    rt.drive(c->dispose());
}

TEST_F(StoreRecoveryTest, AClosedConnectionIsReopenedOnceWhateverTheCallers)
{
    auto c = std::make_unique<AppController>(ctx);
    drive(c->init());
    // Close the connection under the controller, as a crash of the store
    // thread would.
    runTask(c->db()->close());
    Peer::startRunningSystem(*c);
    advanceMs(3 * AppController::kWatchdogPeriodMs);
    EXPECT_TRUE(spinUntil([&] {
        drainEvents();
        return countLog(QStringLiteral("event=db.unexpected_closed_reopen_ok from=watchdog")) == 1;
    }));
    advanceMs(3 * AppController::kWatchdogPeriodMs);
    drainEvents();
    EXPECT_EQ(countLog(QStringLiteral("event=db.unexpected_closed_reopen from=watchdog")), 1);
    EXPECT_EQ(drive(c->localValueGet(QStringLiteral("marker"))), QStringLiteral("kept"));
    drive(c->dispose());
}

// ---- Busy store ----

class BusyRetryTest : public RuntimeTest { };

TEST_F(BusyRetryTest, BusyFailuresAreRetriedOnTheLadder)
{
    AppController c(ctx);
    int calls = 0;
    std::function<QCoro::Task<int>()> action = [&calls]() -> QCoro::Task<int> {
        if (++calls <= 5) {
            throw std::runtime_error(calls % 2 ? "SQLITE_BUSY: database is busy" : "database is locked");
        }
        co_return 42;
    };
    const int64_t start = nowMs();
    EXPECT_EQ(drive(Peer::retryDbBusy<int>(c, action)), 42);
    EXPECT_EQ(calls, 6);
    EXPECT_EQ(nowMs() - start, 120 + 280 + 440 + 600 + 760);
}

TEST_F(BusyRetryTest, OtherFailuresPassAtOnceAndTheSixthBusyOneIsFinal)
{
    AppController c(ctx);
    int calls = 0;
    std::function<QCoro::Task<int>()> broken = [&calls]() -> QCoro::Task<int> {
        ++calls;
        throw std::runtime_error("no such table: events");
        co_return 0;
    };
    const int64_t start = nowMs();
    EXPECT_THROW(drive(Peer::retryDbBusy<int>(c, broken)), std::runtime_error);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(nowMs(), start);

    calls = 0;
    std::function<QCoro::Task<int>()> busy = [&calls]() -> QCoro::Task<int> {
        ++calls;
        throw std::runtime_error("sqlite error code 5");
        co_return 0;
    };
    EXPECT_THROW(drive(Peer::retryDbBusy<int>(c, busy)), std::runtime_error);
    EXPECT_EQ(calls, 6);
}

TEST(AppControllerClassifiers, DemoIdsAndRecoverableErrors)
{
    EXPECT_TRUE(_isDemoConvoId(QStringLiteral(" demo:chat ")));
    EXPECT_TRUE(_isDemoConvoId(QStringLiteral("group:demo:x")));
    EXPECT_FALSE(_isDemoConvoId(QStringLiteral("peer-demo:x")));
    EXPECT_FALSE(_isDemoConvoId(QStringLiteral("  ")));

    auto ptr = [](auto e) { return std::make_exception_ptr(e); };
    EXPECT_TRUE(_isRecoverableDbOpenError(ptr(std::runtime_error("file is not a database"))));
    EXPECT_TRUE(_isRecoverableDbOpenError(ptr(std::runtime_error("database disk image is malformed"))));
    EXPECT_FALSE(_isRecoverableDbOpenError(ptr(std::runtime_error("disk I/O error"))));
    EXPECT_TRUE(_isRecoverableSecureStorageError(
        ptr(KeychainException(QStringLiteral("other"), QStringLiteral("BadPaddingException")))));
    EXPECT_FALSE(_isRecoverableSecureStorageError(ptr(std::runtime_error("keystore"))));
}

} // namespace
} // namespace quorvell::test
