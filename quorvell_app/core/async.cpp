#include "core/async.h"

#include "core/diag_log.h"

#include <stdexcept>

namespace quorvell {

namespace {
QCoro::Task<void> guarded(QCoro::Task<void> task, DiagLog* log, QString what)
{
    try {
        co_await std::move(task);
    } catch (const std::exception& e) {
        if (log != nullptr) {
            log->event(QStringLiteral("async"), QStringLiteral("detached_failed"),
                {{QStringLiteral("what"), what}, {QStringLiteral("error"), QString::fromUtf8(e.what())}});
        }
    } catch (...) {
        if (log != nullptr) {
            log->event(QStringLiteral("async"), QStringLiteral("detached_failed"),
                {{QStringLiteral("what"), what}, {QStringLiteral("error"), QStringLiteral("unknown")}});
        }
    }
}
} // namespace

void detach(QCoro::Task<void> task, DiagLog* log, const char* what)
{
    // A task started with then() runs to its end on its own.
    guarded(std::move(task), log, QString::fromUtf8(what)).then([] {});
}

QCoro::Task<bool> awaitWithTimeout(Scheduler& scheduler, SharedTask<void> task, int64_t timeoutMs)
{
    auto race = std::make_shared<detail::Race>();
    Scheduler::TimerId timer = 0;
    co_await detail::RaceAwaiter<void>{&task, &race, &scheduler, &timer, timeoutMs};
    if (timer != 0) {
        scheduler.cancel(timer);
    }
    if (!task.isDone()) {
        co_return false;
    }
    co_await task;
    co_return true;
}

QCoro::Task<bool> awaitWithTimeout(Scheduler& scheduler, QCoro::Task<void> task, int64_t timeoutMs)
{
    co_return co_await awaitWithTimeout(scheduler, SharedTask<void>(std::move(task)), timeoutMs);
}

} // namespace quorvell
