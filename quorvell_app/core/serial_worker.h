#pragma once

#include <QObject>
#include <QThread>

#include <qcoro/qcorotask.h>

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

namespace quorvell {

// One worker thread that runs jobs one after the other, in the order given
// (a serial queue). run() hands a job over and resumes the awaiting
// coroutine on the thread that made the worker, on a later turn of its event
// loop, with the job's value or its exception. Jobs take and return values,
// never shared mutable objects. Jobs still queued when the worker is
// destroyed are dropped and their callers are not resumed: the owner
// destroys the worker only when nobody waits on it any more.
class SerialWorker {
public:
    explicit SerialWorker(const QString& name);
    ~SerialWorker();
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    template <class T> QCoro::Task<T> run(std::function<T()> job)
    {
        auto state = std::make_shared<State<T>>();
        co_await Awaiter<T>{this, &job, &state};
        if (state->error) {
            std::rethrow_exception(state->error);
        }
        if constexpr (!std::is_void_v<T>) {
            T value = std::move(*state->value);
            co_return value;
        }
    }

    // True on the worker's own thread (for checks in tests).
    bool isWorkerThread() const { return QThread::currentThread() == _thread; }

private:
    template <class T> struct State {
        std::exception_ptr error;
        std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    };

    // Plain pointers only: the coroutine frame owns job and state for the
    // whole await (GCC 12 may copy or destroy awaiters more often than said).
    template <class T> struct Awaiter {
        SerialWorker* worker;
        std::function<T()>* job;
        std::shared_ptr<State<T>>* state;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h)
        {
            auto fn = std::move(*job);
            std::shared_ptr<State<T>> st = *state;
            auto home = worker->_home;
            worker->_submit([fn = std::move(fn), st, home, h]() mutable {
                try {
                    if constexpr (std::is_void_v<T>) {
                        fn();
                        st->value.emplace(true);
                    } else {
                        st->value.emplace(fn());
                    }
                } catch (...) {
                    st->error = std::current_exception();
                }
                // Resumes on the owner's thread; dropped if the owner is gone.
                std::lock_guard lock(home->mutex);
                if (home->object != nullptr) {
                    QMetaObject::invokeMethod(
                        home->object, [h] { h.resume(); }, Qt::QueuedConnection);
                }
            });
        }
        void await_resume() const noexcept { }
    };

    // The owner's end: answers are posted to `object` while it exists.
    struct Home {
        std::mutex mutex;
        QObject* object = nullptr; // lives on the owner's thread
    };

    void _submit(std::function<void()> fn);

    QThread* _thread = nullptr;
    QObject* _receiver = nullptr; // lives on _thread
    std::shared_ptr<Home> _home;
};

} // namespace quorvell
