#include "storage/db_connection.h"
#include "support/coro_test.h"
#include "support/test_runtime.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace quorvell;
using namespace quorvell::test;

namespace {

QCoro::Task<void> openInMemory(DbConnection& conn)
{
    co_await conn.post(
        [](std::unique_ptr<SqlDatabase>& slot) { slot = SqlDatabase::openFile(QStringLiteral(":memory:")); });
}

} // namespace

TEST(DbConnection, RepliesHandTheirValueOverAndCarryFailures)
{
    TestRuntime env;
    DbConnection conn(QStringLiteral(":memory:"));
    runTask(openInMemory(conn));

    // A value that cannot be copied comes back moved.
    auto moveOnly = [](DbConnection& c) -> QCoro::Task<int> {
        std::unique_ptr<int> v
            = co_await c.run([](SqlDatabase& db) { return std::make_unique<int>(*db.queryInt("SELECT 7;")); });
        co_return *v;
    };
    EXPECT_EQ(runTask(moveOnly(conn)), 7);

    // The job's failure reaches the awaiting coroutine.
    auto failing = [](DbConnection& c) -> QCoro::Task<void> {
        co_await c.run([](SqlDatabase& db) { db.execScript("SELECT * FROM missing;"); });
    };
    EXPECT_THROW(runTask(failing(conn)), SqlError);

    // A reply awaited only after its job has run answers at once.
    auto late = [](DbConnection& c) -> QCoro::Task<int64_t> {
        auto first = c.run([](SqlDatabase& db) { return db.queryInt("SELECT 1;").value_or(0); });
        co_await c.run([](SqlDatabase&) {}); // jobs run in order: the first is done
        co_return co_await first;
    };
    EXPECT_EQ(runTask(late(conn)), 1);

    // After close every job fails as closed.
    runTask([](DbConnection& c) -> QCoro::Task<void> { co_await c.close(); }(conn));
    try {
        runTask(failing(conn));
        ADD_FAILURE() << "a closed connection ran a job";
    } catch (const SqlError& e) {
        EXPECT_TRUE(e.isClosed());
    }
}

TEST(DbConnection, WorkDeferredByAJobRunsAfterItsCommitBeforeItsCallerResumes)
{
    TestRuntime env;
    DbConnection conn(QStringLiteral(":memory:"));
    runTask(openInMemory(conn));
    // The store thread writes it during the job, the test reads it after the reply.
    std::vector<std::string> order;
    auto job = [&order](DbConnection& c) -> QCoro::Task<void> {
        auto body = [&order](SqlDatabase& db) {
            db.execScript("BEGIN; CREATE TABLE t(x);");
            DbConnection::afterCurrentJob(
                [&order, &db] { order.push_back(db.inTransaction() ? "deferred, transaction open" : "deferred"); });
            order.push_back("body");
            db.execScript("COMMIT;");
        };
        co_await c.run(std::move(body));
        order.push_back("caller");
    };
    runTask(job(conn));
    EXPECT_EQ(order, (std::vector<std::string>{"body", "deferred", "caller"}));

    // Off the store thread there is no job to wait for.
    bool ran = false;
    DbConnection::afterCurrentJob([&ran] { ran = true; });
    EXPECT_TRUE(ran);
}
