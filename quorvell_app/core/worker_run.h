#pragma once

// Runs CPU-bound work (key derivations, sealing, opening) on Qt's global
// thread pool so the interface thread keeps drawing, and resumes the caller
// on its own thread with the result, or with what the work threw.

#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <optional>
#include <utility>

namespace quorvell {

template <class T> struct WorkerOutcome {
    std::optional<T> value;
    std::exception_ptr error;
};

// The job takes its inputs by value (copies, never shared mutable objects)
// and answers a value.
template <class T> QCoro::Task<T> runOnWorker(std::function<T()> job)
{
    QFuture<WorkerOutcome<T>> future = QtConcurrent::run([job = std::move(job)]() {
        WorkerOutcome<T> outcome;
        try {
            outcome.value.emplace(job());
        } catch (...) {
            outcome.error = std::current_exception();
        }
        return outcome;
    });
    WorkerOutcome<T> outcome = co_await future;
    if (outcome.error) {
        std::rethrow_exception(outcome.error);
    }
    T value = std::move(*outcome.value);
    co_return value;
}

} // namespace quorvell
