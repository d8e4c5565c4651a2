#pragma once

#include "core/scheduler.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

namespace quorvell {

class DiagLog;

// Starts a task that nobody awaits. Whatever escapes it is caught and written
// to the diagnostic log as area/name "async"/"detached_failed" with `what`.
void detach(QCoro::Task<void> task, DiagLog* log, const char* what);

namespace detail {
struct SharedStateBase {
    bool done = false;
    std::exception_ptr error;
    std::vector<std::function<void()>> waiters;
    void finish()
    {
        done = true;
        auto w = std::move(waiters);
        for (auto& fn : w) {
            fn();
        }
    }
};
template <class T> struct SharedState : SharedStateBase {
    std::optional<T> value;
};
template <> struct SharedState<void> : SharedStateBase {
};
} // namespace detail

// A task that can be awaited any number of times (a QCoro::Task only once).
// The work starts at construction and runs to its end whether or not anyone
// is still waiting. Use on the thread that created it.
template <class T> class SharedTask {
public:
    SharedTask() = default;
    explicit SharedTask(QCoro::Task<T> task)
        : _state(std::make_shared<detail::SharedState<T>>())
    {
        run(std::move(task), _state);
    }

    bool valid() const { return static_cast<bool>(_state); }
    bool isDone() const { return _state && _state->done; }

    // Registers fn to run once when the work finishes (at once if it has).
    void onDone(std::function<void()> fn) const
    {
        if (_state->done) {
            fn();
        } else {
            _state->waiters.push_back(std::move(fn));
        }
    }

    // Holds a plain pointer: the awaited SharedTask keeps the state alive for
    // the whole co_await, and GCC 12 may destroy awaiter temporaries twice.
    struct Awaiter {
        detail::SharedState<T>* state;
        bool await_ready() const noexcept { return state->done; }
        void await_suspend(std::coroutine_handle<> h)
        {
            state->waiters.push_back([h] { h.resume(); });
        }
        T await_resume()
        {
            if (state->error) {
                std::rethrow_exception(state->error);
            }
            if constexpr (!std::is_void_v<T>) {
                return *state->value;
            }
        }
    };
    Awaiter operator co_await() const { return Awaiter{_state.get()}; }

    const std::shared_ptr<detail::SharedState<T>>& state() const { return _state; }

private:
    static QCoro::Task<void> runImpl(QCoro::Task<T> task, std::shared_ptr<detail::SharedState<T>> st)
    {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
            } else {
                st->value.emplace(co_await std::move(task));
            }
        } catch (...) {
            st->error = std::current_exception();
        }
        st->finish();
    }
    static void run(QCoro::Task<T> task, std::shared_ptr<detail::SharedState<T>> st)
    {
        // The wrapper task owns itself until it ends.
        auto wrapper = runImpl(std::move(task), st);
        wrapper.then([] {});
    }

    std::shared_ptr<detail::SharedState<T>> _state;
};

namespace detail {
struct Race {
    bool fired = false;
    std::coroutine_handle<> handle;
    void fire()
    {
        if (!fired) {
            fired = true;
            handle.resume();
        }
    }
};

// Suspends until the shared work finishes or the scheduler's timer fires,
// whichever comes first. The work itself is never cancelled. Holds only plain
// pointers to state that lives in the awaiting coroutine's frame: GCC 12 may
// copy or destroy awaiter objects more often than the language says.
template <class T> struct RaceAwaiter {
    const SharedTask<T>* task;
    std::shared_ptr<Race>* race;
    Scheduler* scheduler;
    Scheduler::TimerId* timer;
    int64_t timeoutMs;
    bool await_ready() const noexcept { return task->isDone(); }
    void await_suspend(std::coroutine_handle<> h)
    {
        (*race)->handle = h;
        std::shared_ptr<Race> r = *race;
        *timer = scheduler->singleShot(timeoutMs, [r] { r->fire(); });
        task->onDone([r] { r->fire(); });
    }
    void await_resume() const noexcept { }
};
} // namespace detail

// Awaits `task` for at most timeoutMs of the scheduler's time. On time-out
// answers std::nullopt and leaves the work running (it is not cancelled).
// Errors of the work are rethrown when it finishes in time. The scheduler
// must outlive the wait.
template <class T>
requires(!std::is_void_v<T>) QCoro::Task<std::optional<T>> awaitWithTimeout(
    Scheduler& scheduler, SharedTask<T> task, int64_t timeoutMs)
{
    auto race = std::make_shared<detail::Race>();
    Scheduler::TimerId timer = 0;
    co_await detail::RaceAwaiter<T>{&task, &race, &scheduler, &timer, timeoutMs};
    if (timer != 0) {
        scheduler.cancel(timer);
    }
    if (!task.isDone()) {
        co_return std::nullopt;
    }
    co_return std::optional<T>(co_await task);
}

// For work without a result: true when it finished in time.
QCoro::Task<bool> awaitWithTimeout(Scheduler& scheduler, SharedTask<void> task, int64_t timeoutMs);

// Same for a plain task: it is made shared first, so it keeps running.
template <class T>
requires(!std::is_void_v<T>) QCoro::Task<std::optional<T>> awaitWithTimeout(
    Scheduler& scheduler, QCoro::Task<T> task, int64_t timeoutMs)
{
    co_return co_await awaitWithTimeout(scheduler, SharedTask<T>(std::move(task)), timeoutMs);
}
QCoro::Task<bool> awaitWithTimeout(Scheduler& scheduler, QCoro::Task<void> task, int64_t timeoutMs);

} // namespace quorvell
