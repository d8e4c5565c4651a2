#include "core/worker_run.h"
#include "support/coro_test.h"

#include <QThread>

#include <gtest/gtest.h>

#include <stdexcept>

namespace quorvell {
namespace {

TEST(WorkerRun, RunsOffTheCallingThreadAndResumesOnIt)
{
    QThread* const caller = QThread::currentThread();
    auto task = [caller]() -> QCoro::Task<bool> {
        std::function<QThread*()> job = [] { return QThread::currentThread(); };
        QThread* const worker = co_await runOnWorker<QThread*>(std::move(job));
        co_return worker != caller&& QThread::currentThread() == caller;
    };
    EXPECT_TRUE(test::runTask(task()));
}

TEST(WorkerRun, CarriesTheFailureBack)
{
    std::function<int()> job = []() -> int { throw std::invalid_argument("bad input"); };
    try {
        test::runTask(runOnWorker<int>(std::move(job)));
        FAIL() << "no failure";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "bad input");
    }
}

} // namespace
} // namespace quorvell
