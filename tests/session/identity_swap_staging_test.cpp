// Staging an identity swap over a real store folder and preferences file:
// what a rollback puts back, and what a commit deletes.

#include "session/identity_swap_staging.h"

#include "core/preferences_store.h"
#include "support/test_runtime.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

QByteArray stagingRead(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

void stagingWrite(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

class IdentitySwapStagingTest : public RuntimeTest {
protected:
    IdentitySwapStagingTest()
        : prefs(installPrefs())
        , db(dbPath())
    {
    }

    QCoro::Task<void> setAside(IdentitySwapStaging& staged)
    {
        RuntimeContext* c = &ctx;
        return staged.setAsideStore([c] { return IdentitySwapStaging::setAsideLocalDatabaseFiles(*c); },
            [c] { return IdentitySwapStaging::restoreLocalDatabaseFiles(*c); },
            [c] { return IdentitySwapStaging::discardLocalDatabaseFiles(*c); });
    }

    PreferencesStore& prefs;
    QString db;
};

TEST_F(IdentitySwapStagingTest, RollbackPutsTheStoreAndPreferencesBack)
{
    stagingWrite(db, "old store");
    prefs.setString(QStringLiteral("profile_id"), QStringLiteral("prof-old"));
    prefs.setBool(QStringLiteral("keys_published_v1_x"), true);
    QStringList undone;

    IdentitySwapStaging staged(prefs);
    staged.rememberAllPreferences();
    runTask(setAside(staged));
    EXPECT_FALSE(QFileInfo::exists(db));
    staged.onRollback([&undone]() -> QCoro::Task<void> {
        undone << QStringLiteral("first");
        co_return;
    });
    staged.onRollback([&undone]() -> QCoro::Task<void> {
        undone << QStringLiteral("second");
        throw std::runtime_error("an undo that fails");
    });
    // What the new identity wrote before the failure.
    stagingWrite(db, "new store");
    stagingWrite(db + QStringLiteral("-wal"), "new journal");
    prefs.setString(QStringLiteral("profile_id"), QStringLiteral("prof-new"));
    prefs.remove(QStringLiteral("keys_published_v1_x"));
    prefs.setInt(QStringLiteral("relay_next_seq"), 1);

    runTask(staged.rollback());
    EXPECT_EQ(stagingRead(db), QByteArray("old store"));
    // A journal of the new store beside the old one would be replayed into it.
    EXPECT_FALSE(QFileInfo::exists(db + QStringLiteral("-wal")));
    EXPECT_EQ(prefs.getString(QStringLiteral("profile_id")), QStringLiteral("prof-old"));
    EXPECT_EQ(prefs.getBool(QStringLiteral("keys_published_v1_x")), true);
    EXPECT_FALSE(prefs.containsKey(QStringLiteral("relay_next_seq")));
    EXPECT_EQ(undone, (QStringList{QStringLiteral("second"), QStringLiteral("first")}));
    EXPECT_FALSE(staged.rolledBackCompletely());
}

TEST_F(IdentitySwapStagingTest, SetAsideMovesAllOrNone)
{
    stagingWrite(db, "old store");
    stagingWrite(db + QStringLiteral("-wal"), "old journal");
    // Something in the way of the journal's set-aside name.
    stagingWrite(db + QStringLiteral("-wal.swap-previous/blocker"), "x");

    IdentitySwapStaging staged(prefs);
    EXPECT_ANY_THROW(runTask(setAside(staged)));
    EXPECT_EQ(stagingRead(db), QByteArray("old store"));
    EXPECT_EQ(stagingRead(db + QStringLiteral("-wal")), QByteArray("old journal"));
    // Nothing was set aside, so a rollback leaves the files alone.
    runTask(staged.rollback());
    EXPECT_EQ(stagingRead(db), QByteArray("old store"));
    EXPECT_EQ(stagingRead(db + QStringLiteral("-wal")), QByteArray("old journal"));
    EXPECT_TRUE(staged.rolledBackCompletely());
}

TEST_F(IdentitySwapStagingTest, CommitDeletesWhatWasSetAside)
{
    stagingWrite(db, "old store");
    bool cleaned = false;
    IdentitySwapStaging staged(prefs);
    runTask(setAside(staged));
    staged.onCommit([&cleaned]() -> QCoro::Task<void> {
        cleaned = true;
        co_return;
    });
    stagingWrite(db, "new store");
    runTask(staged.commit());
    EXPECT_EQ(stagingRead(db), QByteArray("new store"));
    EXPECT_TRUE(QDir(QFileInfo(db).absolutePath())
                    .entryList(QStringList{QStringLiteral("*.swap-previous")}, QDir::AllEntries)
                    .isEmpty());
    EXPECT_TRUE(cleaned);
}

} // namespace
} // namespace quorvell::test
