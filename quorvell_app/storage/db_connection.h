#pragma once

#include "storage/sql_database.h"

#include <QAbstractEventDispatcher>
#include <QObject>
#include <QString>
#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace quorvell {

// The answer of one job on the store thread, awaited (once) on the thread that
// posted it. The job's value is moved into the awaiting coroutine, never
// copied, and the coroutine resumes through one queued call on its own
// thread's event loop.
template <class R> class DbReply {
public:
    struct State {
        std::mutex mutex;
        std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
        std::exception_ptr error;
        bool done = false;
        QObject* waiterContext = nullptr; // lives in the awaiting thread
        bool ownsContext = false;
        std::coroutine_handle<> waiter;

        // On the store thread, once the job has answered or thrown.
        void finish()
        {
            QObject* context = nullptr;
            bool owned = false;
            std::coroutine_handle<> h;
            {
                std::lock_guard lock(mutex);
                done = true;
                context = waiterContext;
                owned = ownsContext;
                h = waiter;
            }
            if (context) {
                QMetaObject::invokeMethod(
                    context,
                    [context, owned, h] {
                        if (owned) {
                            context->deleteLater();
                        }
                        h.resume();
                    },
                    Qt::QueuedConnection);
            }
        }
    };

    explicit DbReply(std::shared_ptr<State> state)
        : _state(std::move(state))
    {
    }

    bool await_ready() const
    {
        std::lock_guard lock(_state->mutex);
        return _state->done;
    }
    bool await_suspend(std::coroutine_handle<> h)
    {
        // The thread's own dispatcher carries the resumption; a thread
        // without one yet gets a helper object of its own.
        QObject* context = QAbstractEventDispatcher::instance(QThread::currentThread());
        const bool owned = context == nullptr;
        if (owned) {
            context = new QObject();
        }
        std::lock_guard lock(_state->mutex);
        if (_state->done) {
            if (owned) {
                delete context;
            }
            return false;
        }
        _state->waiterContext = context;
        _state->ownsContext = owned;
        _state->waiter = h;
        return true;
    }
    R await_resume()
    {
        if (_state->error) {
            std::rethrow_exception(_state->error);
        }
        if constexpr (!std::is_void_v<R>) {
            return std::move(*_state->value);
        }
    }

private:
    std::shared_ptr<State> _state;
};

// One physical store connection and the thread that owns it. Every statement
// of the connection runs on that thread, one job at a time in the order the
// jobs were posted, so the interface thread never waits on disk and a job
// posted while a transaction's job runs waits for it.
//
// Jobs take the connection by reference and answer a value; the value (or the
// exception) comes back as a DbReply that the caller co_awaits on its own
// thread.
class DbConnection {
public:
    explicit DbConnection(QString path);
    ~DbConnection();
    DbConnection(const DbConnection&) = delete;
    DbConnection& operator=(const DbConnection&) = delete;

    const QString& path() const { return _path; }
    // True once close() was asked for (or the open failed); jobs then fail
    // with SqlError::closed().
    bool isClosed() const { return _closed.load(); }

    // Runs fn(SqlDatabase&) on the connection's thread.
    template <class F> auto run(F fn) -> DbReply<std::invoke_result_t<F&, SqlDatabase&>>
    {
        return post([fn = std::move(fn)](std::unique_ptr<SqlDatabase>& db) mutable {
            if (!db) {
                throw SqlError::closed();
            }
            return fn(*db);
        });
    }

    // Runs fn(std::unique_ptr<SqlDatabase>&) on the connection's thread; the
    // open and close steps install or drop the connection through it.
    template <class F> auto post(F fn) -> DbReply<std::invoke_result_t<F&, std::unique_ptr<SqlDatabase>&>>
    {
        using R = std::invoke_result_t<F&, std::unique_ptr<SqlDatabase>&>;
        auto state = std::make_shared<typename DbReply<R>::State>();
        enqueue([this, state, fn = std::move(fn)]() mutable {
            {
                AfterJobScope after;
                try {
                    if constexpr (std::is_void_v<R>) {
                        fn(_db);
                    } else {
                        state->value.emplace(fn(_db));
                    }
                } catch (...) {
                    state->error = std::current_exception();
                }
            } // what the job deferred runs here, after its COMMIT, before its caller resumes
            state->finish();
        });
        return DbReply<R>(std::move(state));
    }

    // Closes the SQLite handle after the jobs already posted; later jobs fail
    // with the closed error. The reader closes at once.
    DbReply<void> close();
    void markClosed();

    // ---- The reader ----
    // A second, read-only connection to the same file (opened by the store
    // with the same key, under WAL) on which a caller runs a short read on
    // its own thread, without the two thread hops of a job. Each read is a
    // snapshot of the last commit: it never waits for the store thread nor
    // sees a transaction that is still open there, and it sees every commit
    // that finished before it began (its statements are reset when a read
    // ends, so no snapshot outlives the read). One thread reads at a time.

    // Installs (or with null drops) the reader; a closed connection keeps none.
    void setReader(std::unique_ptr<SqlDatabase> reader);
    bool hasReader() const;
    // Runs fn(SqlDatabase&) on the reader here and now; none when there is no
    // reader, the connection is closed, or another thread is reading. What fn
    // throws passes to the caller.
    template <class F> auto readHere(F& fn) -> std::optional<std::invoke_result_t<F&, SqlDatabase&>>
    {
        static_assert(!std::is_void_v<std::invoke_result_t<F&, SqlDatabase&>>, "a read answers a value");
        std::unique_lock lock(_readerMutex, std::try_to_lock);
        if (!lock.owns_lock() || !_reader || _closed.load()) {
            return std::nullopt;
        }
        return fn(*_reader);
    }

    // Runs fn once the store job running on this thread has ended (after its
    // transaction committed or rolled back), before the job's caller resumes;
    // off the store thread, at once. For what tells others about a change (a
    // change event makes listeners read again, and a read on the reader must
    // find the commit already done).
    static void afterCurrentJob(std::function<void()> fn);

    // How long the store thread keeps looking for the next job before it
    // sleeps: the jobs of one screen action come one after another (a page
    // read follows the lookups that lead to it), and a sleeping thread takes
    // far longer than that to wake.
    static constexpr std::chrono::microseconds kLingerBeforeSleep{50};

private:
    // Collects what afterCurrentJob defers while one job runs on this thread
    // and runs it when the scope ends.
    class AfterJobScope {
    public:
        AfterJobScope();
        ~AfterJobScope();
        AfterJobScope(const AfterJobScope&) = delete;
        AfterJobScope& operator=(const AfterJobScope&) = delete;

    private:
        std::vector<std::function<void()>> _deferred;
        std::vector<std::function<void()>>* _outer;
    };

    void enqueue(std::function<void()> job);
    void loop();
    void dropReader();

    const QString _path;
    std::atomic<bool> _closed{false};
    std::unique_ptr<SqlDatabase> _db; // touched only on _thread
    std::mutex _mutex;
    std::condition_variable _cv;
    std::deque<std::function<void()>> _jobs;
    std::atomic<size_t> _queued{0}; // _jobs.size(), readable without the lock
    bool _stop = false;
    mutable std::mutex _readerMutex;
    std::unique_ptr<SqlDatabase> _reader; // used under _readerMutex, on any thread
    std::thread _thread;
};

} // namespace quorvell
