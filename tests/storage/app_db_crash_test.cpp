// A writer process killed with SIGKILL in the middle of a burst of committed
// transactions: the reopened store must hold every transaction it reported
// committed, and pass SQLite's integrity check.
#include "storage_test_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>

#include <csignal>
#include <cstdio>

using namespace quorvell;
using namespace quorvell::test;

namespace {

constexpr const char* kDirEnv = "QUORVELL_STORAGE_CRASH_DIR";
constexpr int kMaxTransactions = 100000;
constexpr int kKillAfter = 300;

} // namespace

// Runs only inside the child started below (disabled in normal runs).
TEST(AppDbCrashChild, DISABLED_WriteUntilKilled)
{
    const QByteArray dir = qgetenv(kDirEnv);
    ASSERT_FALSE(dir.isEmpty());
    RuntimeContext ctx;
    ctx.setPathProvider(std::make_shared<RootedPathProvider>(QString::fromUtf8(dir)));
    auto db = runTask(AppDb::open(ctx, secret("crash-pass"), false));
    for (int i = 1; i <= kMaxTransactions; ++i) {
        runTask(db->runInTransaction([i](AppDb::Txn& txn) {
            txn.db().exec("INSERT INTO events(event_id, convo_id, type, sender_device_id, ciphertext_b64, "
                          "created_at_ms) VALUES(?, 'c', 'msg', 'd', ?, ?);",
                QStringLiteral("e%1").arg(i), QString(QByteArray(200, 'x')), i);
            txn.db().exec("INSERT OR REPLACE INTO conversations(convo_id, kind, last_event_at_ms, created_at_ms, "
                          "updated_at_ms) VALUES('c', '1to1', ?, 1, ?);",
                i, i);
        }));
        // Reported only after the commit returned.
        std::printf("committed %d\n", i);
        std::fflush(stdout);
    }
}

TEST(AppDbCrash, KilledWriterKeepsEveryCommittedTransaction)
{
    TestRuntime env;
    QProcess child;
    auto penv = QProcessEnvironment::systemEnvironment();
    penv.insert(QString::fromLatin1(kDirEnv), env.dir.path());
    child.setProcessEnvironment(penv);
    child.setProcessChannelMode(QProcess::SeparateChannels);
    child.start(QCoreApplication::applicationFilePath(),
        {QStringLiteral("--gtest_filter=AppDbCrashChild.DISABLED_WriteUntilKilled"),
            QStringLiteral("--gtest_also_run_disabled_tests")});
    ASSERT_TRUE(child.waitForStarted(10000));

    int lastReported = 0;
    QByteArray pending;
    QElapsedTimer elapsed;
    elapsed.start();
    while (lastReported < kKillAfter && elapsed.elapsed() < test::scaledWaitMs(60000)) {
        if (!child.waitForReadyRead(100) && child.state() != QProcess::Running) {
            break;
        }
        pending += child.readAllStandardOutput();
        qsizetype nl;
        while ((nl = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(nl);
            pending.remove(0, nl + 1);
            if (line.startsWith("committed ")) {
                lastReported = line.mid(10).toInt();
            }
        }
    }
    if (child.state() != QProcess::Running || lastReported < kKillAfter) {
        child.kill();
        child.waitForFinished(10000);
        FAIL() << "writer stopped early at " << lastReported << ": " << child.readAllStandardError().toStdString();
    }
    ::kill(static_cast<pid_t>(child.processId()), SIGKILL);
    ASSERT_TRUE(child.waitForFinished(10000));
    EXPECT_EQ(child.exitStatus(), QProcess::CrashExit);

    auto db = runTask(AppDb::open(env.ctx, secret("crash-pass"), true));
    EXPECT_FALSE(AppDb::consumeQuarantinedExistingDbDuringOpen(env.ctx));
    const auto [rows, maxId, lastEvent, integrity] = runTask(db->runInTransaction([](AppDb::Txn& txn) {
        auto& d = txn.db();
        return std::make_tuple(d.queryInt("SELECT count(*) FROM events;").value_or(0),
            d.queryInt("SELECT max(created_at_ms) FROM events;").value_or(0),
            d.queryInt("SELECT last_event_at_ms FROM conversations WHERE convo_id='c';").value_or(0),
            d.queryText("PRAGMA integrity_check;").value_or(QString()));
    }));
    EXPECT_GE(rows, lastReported);
    EXPECT_EQ(rows, maxId) << "a committed transaction is missing";
    EXPECT_EQ(lastEvent, maxId) << "a transaction was torn";
    EXPECT_EQ(integrity, QStringLiteral("ok"));
}
