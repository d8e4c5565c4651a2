#pragma once

// Runs a QCoro task to its end on the Qt event loop, bounded in time, so a
// test of asynchronous code reads like a synchronous one.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace quorvell::test {

struct TaskTimedOut : std::runtime_error {
    TaskTimedOut()
        : std::runtime_error("task did not finish in time")
    {
    }
};

// Spins the event loop until pred() holds or timeoutMs pass; answers pred().
template <class Pred> bool spinUntil(Pred pred, int timeoutMs = 5000)
{
    QElapsedTimer t;
    t.start();
    while (!pred() && t.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return pred();
}

// Awaits the task; throws TaskTimedOut if it is still running after
// timeoutMs, and rethrows whatever the task threw. The shared state outlives
// a timed-out task, so a late finish writes into nothing that has gone.
template <class T> T runTask(QCoro::Task<T> task, int timeoutMs = 10000)
{
    struct State {
        bool done = false;
        std::exception_ptr error;
        std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    };
    auto st = std::make_shared<State>();
    auto wrapper = [](QCoro::Task<T> t, std::shared_ptr<State> s) -> QCoro::Task<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(t);
                s->result.emplace(true);
            } else {
                s->result.emplace(co_await std::move(t));
            }
        } catch (...) {
            s->error = std::current_exception();
        }
        s->done = true;
    };
    wrapper(std::move(task), st).then([] {});
    if (!spinUntil([&] { return st->done; }, timeoutMs)) {
        throw TaskTimedOut();
    }
    if (st->error) {
        std::rethrow_exception(st->error);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*st->result);
    }
}

} // namespace quorvell::test
