#pragma once

// Runs QCoro tasks on the Qt event loop, bounded in time, so a test of
// asynchronous code reads like a synchronous one. TestRuntime::drive() is
// the virtual-time runner built on the same pieces.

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

// How much longer real-time waits may take: the sanitizer build runs several
// times slower, so it sets QUORVELL_TEST_TIME_SCALE. Only bounds on waiting
// scale; nothing a test asserts about time does.
inline int scaledWaitMs(int ms)
{
    static const int scale = [] {
        const int s = qEnvironmentVariableIntValue("QUORVELL_TEST_TIME_SCALE");
        return s > 1 ? s : 1;
    }();
    return ms * scale;
}

// Spins the event loop until pred() holds or timeoutMs pass; answers pred().
template <class Pred> bool spinUntil(Pred pred, int timeoutMs = 5000)
{
    QElapsedTimer t;
    t.start();
    timeoutMs = scaledWaitMs(timeoutMs);
    while (!pred() && t.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return pred();
}

// A task started on the event loop; the test reads its outcome when it has
// finished. The state outlives a task that never ends, so a late finish
// writes into nothing that has gone.
template <class T> class StartedTask {
public:
    using Value = std::conditional_t<std::is_void_v<T>, bool, T>;
    struct State {
        bool done = false;
        std::exception_ptr error;
        std::optional<Value> value;
    };

    explicit StartedTask(QCoro::Task<T> task)
        : _state(std::make_shared<State>())
    {
        run(std::move(task), _state).then([] {});
    }

    bool done() const { return _state->done; }
    // The result, or what the task threw. Only once it is done.
    T take()
    {
        if (_state->error) {
            std::rethrow_exception(_state->error);
        }
        if constexpr (!std::is_void_v<T>) {
            return std::move(*_state->value);
        }
    }
    // Spins the real event loop until it is done; TaskTimedOut after timeoutMs.
    T await(int timeoutMs = 10000)
    {
        if (!spinUntil([this] { return done(); }, timeoutMs)) {
            throw TaskTimedOut();
        }
        return take();
    }

private:
    static QCoro::Task<void> run(QCoro::Task<T> task, std::shared_ptr<State> st)
    {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                st->value.emplace(true);
            } else {
                st->value.emplace(co_await std::move(task));
            }
        } catch (...) {
            st->error = std::current_exception();
        }
        st->done = true;
    }

    std::shared_ptr<State> _state;
};

template <class T> StartedTask<T> startTask(QCoro::Task<T> task)
{
    return StartedTask<T>(std::move(task));
}

// Awaits the task on the real event loop; throws TaskTimedOut if it is still
// running after timeoutMs, and rethrows whatever the task threw.
template <class T> T runTask(QCoro::Task<T> task, int timeoutMs = 10000)
{
    return startTask(std::move(task)).await(timeoutMs);
}

} // namespace quorvell::test
