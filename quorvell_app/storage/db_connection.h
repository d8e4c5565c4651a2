#pragma once

#include "storage/sql_database.h"

#include <QFuture>
#include <QPromise>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

namespace quorvell {

// One physical store connection and the thread that owns it. Every statement
// of the connection runs on that thread, one job at a time in the order the
// jobs were posted, so the interface thread never waits on disk and a job
// posted while a transaction's job runs waits for it.
//
// Jobs take the connection by reference and answer a value; the value (or the
// exception) comes back as a QFuture that the caller co_awaits on its own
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
    template <class F> auto run(F fn) -> QFuture<std::invoke_result_t<F&, SqlDatabase&>>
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
    template <class F> auto post(F fn) -> QFuture<std::invoke_result_t<F&, std::unique_ptr<SqlDatabase>&>>
    {
        using R = std::invoke_result_t<F&, std::unique_ptr<SqlDatabase>&>;
        auto promise = std::make_shared<QPromise<R>>();
        QFuture<R> future = promise->future();
        promise->start();
        enqueue([this, promise, fn = std::move(fn)]() mutable {
            try {
                if constexpr (std::is_void_v<R>) {
                    fn(_db);
                } else {
                    promise->addResult(fn(_db));
                }
            } catch (...) {
                promise->setException(std::current_exception());
            }
            promise->finish();
        });
        return future;
    }

    // Closes the SQLite handle after the jobs already posted; later jobs fail
    // with the closed error.
    QFuture<void> close();
    void markClosed() { _closed.store(true); }

private:
    void enqueue(std::function<void()> job);
    void loop();

    const QString _path;
    std::atomic<bool> _closed{false};
    std::unique_ptr<SqlDatabase> _db; // touched only on _thread
    std::mutex _mutex;
    std::condition_variable _cv;
    std::deque<std::function<void()>> _jobs;
    bool _stop = false;
    std::thread _thread;
};

} // namespace quorvell
