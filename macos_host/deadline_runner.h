#pragma once

#include "core/async.h"
#include "core/scheduler.h"

#include <qcoro/qcorotask.h>

#include <cmath>
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

// Runs an asynchronous operation against a time limit on the runtime's
// scheduler: the operation's value when it finishes first, nothing when the
// limit passes first. Whichever loses is cancelled, and the call returns
// only once the operation has ended as well (a cancelled timer ends at
// once; the operation ends when it notices its cancellation or completes),
// so nothing of the call outlives it. A value that comes after the limit is
// dropped. No error channel: an operation that can fail turns its failure
// into a value; an exception it throws is a programming error and passes.

class DeadlineCancel {
public:
    DeadlineCancel()
        : _flag(std::make_shared<bool>(false))
    {
    }
    bool isCancelled() const { return *_flag; }
    explicit operator bool() const { return isCancelled(); }
    void cancel() const { *_flag = true; }

private:
    std::shared_ptr<bool> _flag;
};

namespace deadline_detail {

struct First {
    bool fired = false;
    std::coroutine_handle<> handle;
    void fire()
    {
        if (!fired) {
            fired = true;
            if (handle) {
                handle.resume();
            }
        }
    }
};

// Plain pointers only (GCC 12 may copy or destroy awaiters more than said).
template <class T> struct FirstAwaiter {
    const quorvell::SharedTask<T>* operation;
    std::shared_ptr<First>* first;
    bool await_ready() const noexcept { return (*first)->fired || operation->isDone(); }
    void await_suspend(std::coroutine_handle<> h)
    {
        (*first)->handle = h;
        std::shared_ptr<First> f = *first;
        operation->onDone([f] { f->fire(); });
    }
    void await_resume() const noexcept { }
};

template <class T>
QCoro::Task<std::optional<T>> runWithDeadline(
    quorvell::Scheduler& scheduler, int64_t limitMs, std::function<QCoro::Task<T>(DeadlineCancel)> operation)
{
    DeadlineCancel cancel;
    auto first = std::make_shared<deadline_detail::First>();
    const auto timer = scheduler.singleShot(limitMs, [first] { first->fire(); });
    quorvell::SharedTask<T> running(operation(cancel));
    co_await deadline_detail::FirstAwaiter<T>{&running, &first};
    const bool operationWon = running.isDone();
    first->fired = true; // the losing side no longer resumes anybody
    scheduler.cancel(timer);
    cancel.cancel();
    T value = co_await running; // waits for a cancelled operation to end
    if (!operationWon) {
        co_return std::nullopt;
    }
    co_return std::optional<T>(std::move(value));
}

} // namespace deadline_detail

// A limit that is negative, not finite or 2^64 ns or more is a programming
// error and throws at the call.
template <class T>
QCoro::Task<std::optional<T>> withDeadline(
    quorvell::Scheduler& scheduler, double seconds, std::function<QCoro::Task<T>(DeadlineCancel)> operation)
{
    if (!std::isfinite(seconds) || seconds < 0 || seconds * 1e9 >= 18446744073709551616.0) {
        throw std::invalid_argument("withDeadline: the limit must be a finite number of seconds, at least 0");
    }
    return deadline_detail::runWithDeadline<T>(scheduler, static_cast<int64_t>(seconds * 1000.0), std::move(operation));
}
