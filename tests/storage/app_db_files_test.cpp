#include "storage_test_support.h"

#include "storage/app_db_files_p.h"

#include <QFile>
#include <QFileInfo>

using namespace quorvell;
using namespace quorvell::test;

namespace {

using app_db_files::SetAsideResult;

void writeFile(const QString& path, const QByteArray& content)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
}

// The content of a file, or "<none>".
QByteArray contentOf(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<none>");
}

} // namespace

TEST(AppDbFiles, SettingAsideNeverDeletesWhatTheKeptCopyNeeds)
{
    struct Case {
        const char* name;
        bool mainExists;
        const char* refused; // suffix whose move from the database path fails; nullptr: none
        SetAsideResult result;
        // Per file ("", "-wal", "-shm", "-journal"): where it ends up.
        const char* atPath[4];
        const char* atBackup[4];
    };
    const char* suffixes[] = {"", "-wal", "-shm", "-journal"};
    const char* n = "<none>";
    const Case cases[] = {
        {"all move", true, nullptr, SetAsideResult::movedAside, {n, n, n, n}, {"db", "-wal", "-shm", "-journal"}},
        {"file stuck", true, "", SetAsideResult::blocked, {"db", "-wal", "-shm", "-journal"}, {n, n, n, n}},
        {"log stuck", true, "-wal", SetAsideResult::blocked, {"db", "-wal", "-shm", "-journal"}, {n, n, n, n}},
        {"journal stuck", true, "-journal", SetAsideResult::blocked, {"db", "-wal", "-shm", "-journal"}, {n, n, n, n}},
        // The index is rebuilt by SQLite: it may go.
        {"index stuck", true, "-shm", SetAsideResult::movedAside, {n, n, n, n}, {"db", "-wal", n, "-journal"}},
        {"no file", false, nullptr, SetAsideResult::cleared, {n, n, n, n}, {n, "-wal", "-shm", "-journal"}},
        {"no file, log stuck", false, "-wal", SetAsideResult::blocked, {n, "-wal", "-shm", "-journal"}, {n, n, n, n}},
    };
    for (const auto& c : cases) {
        TestRuntime env;
        const QString path = env.dbPath();
        writeFile(path + "-wal", "-wal");
        writeFile(path + "-shm", "-shm");
        writeFile(path + "-journal", "-journal");
        if (c.mainExists) {
            writeFile(path, "db");
        }
        const int64_t now = env.nowMs();
        const QString refusedPath = c.refused ? path + QLatin1String(c.refused) : QString();
        auto rename
            = [&](const QString& from, const QString& to) { return from != refusedPath && QFile::rename(from, to); };
        EXPECT_EQ(app_db_files::setUnreadableAside(path, now, rename), c.result) << c.name;
        const QString base = path + ".unencrypted_backup_" + QString::number(now);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(contentOf(path + suffixes[i]), QByteArray(c.atPath[i])) << c.name << " " << suffixes[i];
            EXPECT_EQ(contentOf(base + suffixes[i]), QByteArray(c.atBackup[i])) << c.name << " " << suffixes[i];
        }
    }
}

TEST(AppDbFiles, BackupNamesNeverReuseAnEarlierCopy)
{
    TestRuntime env;
    const QString path = env.dbPath();
    const QString infix = QLatin1String(AppDb::kUnreadableBackupInfix);
    writeFile(path + infix + "100", "old");
    writeFile(path + infix + "101-wal", "old log");
    EXPECT_EQ(app_db_files::freeBackupBase(path, AppDb::kUnreadableBackupInfix, 100), path + infix + "102");
    EXPECT_EQ(app_db_files::freeBackupBase(path, AppDb::kUnreadableBackupInfix, 99), path + infix + "99");
}
