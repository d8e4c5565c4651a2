#include "storage/db_connection.h"

#include <utility>

namespace quorvell {

DbConnection::DbConnection(QString path)
    : _path(std::move(path))
{
    _thread = std::thread([this] { loop(); });
}

namespace {

// What afterCurrentJob deferred during the job running on this thread (the
// store thread); null between jobs and on every other thread.
thread_local std::vector<std::function<void()>>* tDeferredAfterStoreJob = nullptr;

} // namespace

DbConnection::AfterJobScope::AfterJobScope()
    : _outer(std::exchange(tDeferredAfterStoreJob, &_deferred))
{
}

DbConnection::AfterJobScope::~AfterJobScope()
{
    tDeferredAfterStoreJob = _outer;
    for (auto& fn : _deferred) {
        try {
            fn();
        } catch (...) {
            // A notice that failed must not fail the job that already ended.
        }
    }
}

void DbConnection::afterCurrentJob(std::function<void()> fn)
{
    if (tDeferredAfterStoreJob) {
        tDeferredAfterStoreJob->push_back(std::move(fn));
        return;
    }
    fn();
}

DbConnection::~DbConnection()
{
    // The reader goes first: the writer, closing last, folds the WAL back
    // into the file.
    dropReader();
    {
        std::lock_guard lock(_mutex);
        _stop = true;
    }
    _cv.notify_all();
    if (_thread.get_id() == std::this_thread::get_id()) {
        // Never join ourselves; the loop ends on its own once _stop is seen.
        _thread.detach();
    } else if (_thread.joinable()) {
        _thread.join();
    }
}

void DbConnection::enqueue(std::function<void()> job)
{
    {
        std::lock_guard lock(_mutex);
        _jobs.push_back(std::move(job));
        _queued.store(_jobs.size(), std::memory_order_release);
    }
    _cv.notify_one();
}

void DbConnection::loop()
{
    for (;;) {
        std::function<void()> job;
        // Linger briefly for the next job before sleeping (see
        // kLingerBeforeSleep); yielding leaves the core to others meanwhile.
        const auto lingerUntil = std::chrono::steady_clock::now() + kLingerBeforeSleep;
        while (_queued.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < lingerUntil) {
            std::this_thread::yield();
        }
        {
            std::unique_lock lock(_mutex);
            _cv.wait(lock, [this] { return _stop || !_jobs.empty(); });
            if (_jobs.empty()) {
                break; // stopping and drained
            }
            job = std::move(_jobs.front());
            _jobs.pop_front();
            _queued.store(_jobs.size(), std::memory_order_release);
        }
        job();
    }
    _db.reset();
}

void DbConnection::setReader(std::unique_ptr<SqlDatabase> reader)
{
    std::unique_ptr<SqlDatabase> old;
    {
        std::lock_guard lock(_readerMutex);
        if (_closed.load()) {
            old = std::move(reader);
        } else {
            old = std::exchange(_reader, std::move(reader));
        }
    }
}

bool DbConnection::hasReader() const
{
    std::lock_guard lock(_readerMutex);
    return _reader != nullptr;
}

void DbConnection::dropReader()
{
    std::unique_ptr<SqlDatabase> old;
    std::lock_guard lock(_readerMutex);
    old = std::move(_reader);
}

void DbConnection::markClosed()
{
    _closed.store(true);
    dropReader();
}

DbReply<void> DbConnection::close()
{
    _closed.store(true);
    dropReader();
    return post([](std::unique_ptr<SqlDatabase>& db) { db.reset(); });
}

} // namespace quorvell
