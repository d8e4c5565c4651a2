// A restore that fails after its checks leaves the previous installation as
// it was (store, preferences, keychain and the documents it would replace)
// and restarts on the previous identity; one that succeeds leaves none of
// the previous installation's files behind.

#include "account_backup_fixture.h"

#include "core/path_provider.h"
#include "storage/app_db_events.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quorvell::test {
namespace {

const QString kSwapPassword = QStringLiteral("Backup-Pass1!");
const QString kSwapDoc = QStringLiteral("notes/today.txt");

QByteArray swapRead(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Preferences compared by content: a rollback may change their order.
nlohmann::json swapPrefs(const QByteArray& fileBytes)
{
    return nlohmann::json::parse(fileBytes.toStdString(), nullptr, false);
}

void swapWrite(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// The runtime's folders, with a documents folder that can be made to fail.
class SwapPaths final : public PathProvider {
public:
    explicit SwapPaths(QString root)
        : _inner(std::move(root))
    {
    }
    QString applicationSupportDirectory() const override { return _inner.applicationSupportDirectory(); }
    QString applicationDocumentsDirectory() const override
    {
        if (failDocuments) {
            throw std::runtime_error("injected: documents folder");
        }
        return _inner.applicationDocumentsDirectory();
    }
    QString applicationCacheDirectory() const override { return _inner.applicationCacheDirectory(); }
    QString temporaryDirectory() const override { return _inner.temporaryDirectory(); }
    bool failDocuments = false;

private:
    RootedPathProvider _inner;
};

enum class SwapFault { stop, setAside, preferences, profileSecret, deviceKeys, documents, onboarding };

struct SwapCase {
    const char* name;
    SwapFault fault;
};

class RestoreSwapTest : public ::testing::Test {
protected:
    // A backup of another account, with a document, to restore over an
    // installation that has its own account, history and document.
    RestoreSwapTest()
    {
        source.signIn(QStringLiteral("prof-a"), QStringLiteral("dev-a"));
        const QString payload = runTask(source.service->createSafeBackupPayload(false, kSwapPassword), 30000);
        plain = runTask(target.service->decryptSafeBackupPayloadForRestore(kSwapPassword, payload), 30000);
        plain.filesB64 = std::vector<std::pair<QString, QString>>{
            {kSwapDoc, QString::fromLatin1(QByteArray("restored note").toBase64())}};

        paths = std::make_shared<SwapPaths>(target.rt.dir.path());
        target.rt.ctx.setPathProvider(paths);
        target.signIn(QStringLiteral("prof-old"), QStringLiteral("dev-old"));
        target.prefs().setString(QStringLiteral("my_nickname_v1"), QStringLiteral("Old"));
        target.prefs().setBool(QStringLiteral("keys_published_v1_dev-old"), true);
        for (int i = 0; i < 2; ++i) {
            EventInsert e;
            e.eventId = QStringLiteral("old-%1").arg(i);
            e.convoId = QStringLiteral("peer-x");
            e.type = QStringLiteral("msg");
            e.senderDeviceId = QStringLiteral("dev-x");
            e.ciphertextB64 = QStringLiteral("Y2lwaGVy");
            e.createdAtMs = 1'000 + i;
            e.localState = QStringLiteral("received");
            runTask(target.db->events().insertEvent(e));
        }
        runTask(target.db->close());
        target.db.reset();
        swapWrite(target.rt.docsDir() + u'/' + kSwapDoc, "previous note");
    }

    BackupAccount source;
    BackupAccount target;
    std::shared_ptr<SwapPaths> paths;
    SafeBackupPlainV1 plain;
};

class RestoreRollbackTest : public RestoreSwapTest, public ::testing::WithParamInterface<SwapCase> { };

TEST_P(RestoreRollbackTest, FailureKeepsThePreviousInstallation)
{
    const SwapFault fault = GetParam().fault;
    const QString prefsPath = target.prefs().filePath();
    const QString docPath = target.rt.docsDir() + u'/' + kSwapDoc;
    const Json prefsBefore = target.prefs().snapshot();
    const QByteArray prefsFileBefore = swapRead(prefsPath);
    const QByteArray storeBefore = swapRead(target.rt.dbPath());
    const auto keychainBefore = target.rt.keychain->items();

    bool armed = true;
    switch (fault) {
    case SwapFault::stop:
        target.failStop = true;
        break;
    case SwapFault::setAside:
        // Something in the way of the store's set-aside name.
        swapWrite(target.rt.dbPath() + QStringLiteral(".swap-previous/blocker"), "x");
        break;
    case SwapFault::preferences:
        // The preferences file can no longer be replaced.
        QFile::remove(prefsPath);
        QDir().mkpath(prefsPath + QStringLiteral("/blocker"));
        break;
    case SwapFault::profileSecret:
        target.rt.keychain->failNext(InMemoryKeychainBackend::Op::write, QString(),
            KeychainException(QString::fromLatin1(KeychainException::kOther), QStringLiteral("injected")));
        break;
    case SwapFault::deviceKeys:
        target.rt.keychain->setFailureHook(
            [&armed](const InMemoryKeychainBackend::Call& call) -> std::optional<KeychainException> {
                if (armed && call.op == InMemoryKeychainBackend::Op::write && call.name.contains(u"dev-a")) {
                    armed = false;
                    return KeychainException(
                        QString::fromLatin1(KeychainException::kOther), QStringLiteral("injected"));
                }
                return std::nullopt;
            });
        break;
    case SwapFault::documents:
        paths->failDocuments = true;
        break;
    case SwapFault::onboarding:
        target.failOnboarding = true;
        break;
    }

    try {
        runTask(target.service->restoreFromSafeBackup(plain, true), 30000);
        FAIL() << "the injected failure did not reach the caller";
    } catch (const SafeBackupRestoreFailed& e) {
        // With the preferences file unwritable the rollback cannot confirm
        // it, though nothing was written there.
        EXPECT_EQ(e.previousDataKept(), fault != SwapFault::preferences);
        EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith(QStringLiteral("Could not restore: "))) << e.what();
    }
    target.rt.keychain->setFailureHook(nullptr);
    paths->failDocuments = false;
    if (fault == SwapFault::preferences) {
        QDir(prefsPath).removeRecursively();
        swapWrite(prefsPath, prefsFileBefore);
    }

    EXPECT_EQ(swapPrefs(QByteArray::fromStdString(target.prefs().snapshot().dump())),
        swapPrefs(QByteArray::fromStdString(prefsBefore.dump())));
    EXPECT_EQ(swapPrefs(swapRead(prefsPath)), swapPrefs(prefsFileBefore));
    EXPECT_FALSE(swapPrefs(prefsFileBefore).is_discarded());
    EXPECT_EQ(swapRead(target.rt.dbPath()), storeBefore);
    EXPECT_FALSE(QFileInfo::exists(target.rt.dbPath() + QStringLiteral("-wal")));
    EXPECT_EQ(swapRead(docPath), QByteArray("previous note"));
    const auto keychainAfter = target.rt.keychain->items();
    EXPECT_EQ(keychainAfter.size(), keychainBefore.size());
    for (const auto& [name, item] : keychainBefore) {
        const auto it = keychainAfter.find(name);
        ASSERT_NE(it, keychainAfter.end()) << name.toStdString();
        EXPECT_EQ(it->second.value, item.value) << name.toStdString();
    }
    EXPECT_EQ(target.restartsAfterFailure, 1);
    EXPECT_FALSE(target.restartedAs.has_value());

    // What the restarted account opens is the previous one.
    target.openStore();
    EXPECT_EQ(runTask(target.db->events().countEvents()), 2);
    EXPECT_EQ(target.prefs().getString(QStringLiteral("profile_id")), QStringLiteral("prof-old"));
    EXPECT_EQ(target.exportedKeys().isEmpty(), false);
}

INSTANTIATE_TEST_SUITE_P(EachStep, RestoreRollbackTest,
    ::testing::Values(SwapCase{"stop", SwapFault::stop}, SwapCase{"setAside", SwapFault::setAside},
        SwapCase{"preferences", SwapFault::preferences}, SwapCase{"profileSecret", SwapFault::profileSecret},
        SwapCase{"deviceKeys", SwapFault::deviceKeys}, SwapCase{"documents", SwapFault::documents},
        SwapCase{"onboarding", SwapFault::onboarding}),
    [](const ::testing::TestParamInfo<SwapCase>& info) { return std::string(info.param.name); });

TEST_F(RestoreSwapTest, SuccessLeavesNothingOfThePreviousInstallationAside)
{
    runTask(target.service->restoreFromSafeBackup(plain, true), 30000);
    EXPECT_EQ(target.restartedAs, QStringLiteral("dev-a"));
    EXPECT_EQ(target.restartsAfterFailure, 0);
    EXPECT_EQ(swapRead(target.rt.docsDir() + u'/' + kSwapDoc), QByteArray("restored note"));
    const QStringList leftovers = QFileInfo(target.rt.dbPath())
                                      .absoluteDir()
                                      .entryList(QStringList{QStringLiteral("*.swap-previous")}, QDir::AllEntries);
    EXPECT_TRUE(leftovers.isEmpty()) << leftovers.join(u',').toStdString();
    EXPECT_FALSE(QFileInfo::exists(target.rt.docsDir() + u'/' + kSwapDoc + QStringLiteral(".swap-previous")));
    target.profileId = QStringLiteral("prof-a");
    target.deviceId = QStringLiteral("dev-a");
    EXPECT_EQ(target.exportedKeys(), source.exportedKeys());
    // The previous history went with the previous account.
    target.openStore();
    EXPECT_EQ(runTask(target.db->events().countEvents()), 0);
}

} // namespace
} // namespace quorvell::test
