#include "storage_test_support.h"

#include <QDir>
#include <QFile>

using namespace quorvell;
using namespace quorvell::test;

TEST(AppDbFileOps, DeleteRemovesTheDatabaseCompanionsAndEveryCopy)
{
    TestRuntime env;
    runTask(env.openStore()->close());
    const QString path = env.dbPath();
    for (const QString& name : {path + "-wal", path + ".corrupt_backup_5", path + ".corrupt_backup_5-wal",
             path + ".unencrypted_backup_7", path + ".superseded_1", env.docsDir() + "/keep.txt"}) {
        QFile f(name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    runTask(AppDb::deleteLocalDatabaseFiles(env.ctx));
    EXPECT_EQ(QDir(env.docsDir()).entryList(QDir::Files), QStringList({"keep.txt"}));
    runTask(AppDb::deleteLocalDatabaseFiles(env.ctx)); // nothing left: no failure
}

TEST(AppDbFileOps, QuarantineAtAPathUsesOneTimeForAllFiles)
{
    TestRuntime env;
    const QString path = env.docsDir() + "/other.db";
    for (const char* suffix : {"", "-shm"}) {
        QFile f(path + suffix);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    runTask(AppDb::quarantineDatabaseFilesAt(env.ctx, path));
    const QString base = path + ".corrupt_backup_" + QString::number(env.nowMs());
    EXPECT_TRUE(QFile::exists(base));
    EXPECT_TRUE(QFile::exists(base + "-shm"));
    EXPECT_FALSE(QFile::exists(path));
}

TEST(AppDbFileOps, ContentProbesAnswerOnTheSafeSide)
{
    TestRuntime env;
    auto db = env.openStore();
    EXPECT_FALSE(runTask(db->hasStoredContent()));
    env.rawStore()->execScript("DROP TABLE events;");
    EXPECT_TRUE(runTask(db->hasStoredContent())); // can't tell: content
    EXPECT_FALSE(runTask(db->looksEmpty()));
    // A missing table doesn't keep the others' ratchet state.
    env.rawStore()->execScript("DROP TABLE sessions_v3_archive;"
                               "INSERT INTO inbox_quarantine(msg_id, sender_device_id, ciphertext_b64, created_at_ms) "
                               "VALUES('m', 'd', 'x', 1);");
    runTask(db->purgeRatchetStateForForeignIdentity());
    EXPECT_EQ(count(env, "SELECT count(*) FROM inbox_quarantine"), 0);
}
