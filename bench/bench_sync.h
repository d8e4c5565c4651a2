#pragma once

// Runs a store task to completion from a benchmark body on the event loop;
// benchmarks have no test runtime to drive virtual time. The loop sleeps until
// an event comes (the store thread's reply is one) rather than spinning, so
// the calling thread's CPU time is the work's and not the wait's.

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>
#include <utility>

namespace quorvell::bench {

template <class T> T runSync(QCoro::Task<T> task)
{
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    auto wrapper = [&](QCoro::Task<T> t) -> QCoro::Task<void> {
        try {
            result.emplace(co_await std::move(t));
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
    };
    wrapper(std::move(task)).then([] {});
    if (!done) {
        // A slow tick bounds a wait whose wake-up would come from no event.
        // A task answered on the calling thread never gets here, so it is
        // not charged for setting up the timer.
        QTimer tick;
        tick.start(50);
        while (!done) {
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        }
    }
    if (error) {
        std::rethrow_exception(error);
    }
    return std::move(*result);
}

inline void runSyncVoid(QCoro::Task<void> task)
{
    runSync([](QCoro::Task<void> t) -> QCoro::Task<int> {
        co_await std::move(t);
        co_return 0;
    }(std::move(task)));
}

} // namespace quorvell::bench
