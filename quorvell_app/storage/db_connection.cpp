#include "storage/db_connection.h"

namespace quorvell {

DbConnection::DbConnection(QString path)
    : _path(std::move(path))
{
    _thread = std::thread([this] { loop(); });
}

DbConnection::~DbConnection()
{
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

DbReply<void> DbConnection::close()
{
    _closed.store(true);
    return post([](std::unique_ptr<SqlDatabase>& db) { db.reset(); });
}

} // namespace quorvell
