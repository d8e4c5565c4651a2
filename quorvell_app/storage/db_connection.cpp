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
    }
    _cv.notify_one();
}

void DbConnection::loop()
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(_mutex);
            _cv.wait(lock, [this] { return _stop || !_jobs.empty(); });
            if (_jobs.empty()) {
                break; // stopping and drained
            }
            job = std::move(_jobs.front());
            _jobs.pop_front();
        }
        job();
    }
    _db.reset();
}

QFuture<void> DbConnection::close()
{
    _closed.store(true);
    return post([](std::unique_ptr<SqlDatabase>& db) { db.reset(); });
}

} // namespace quorvell
