#include "core/scheduler.h"

#include <QMetaObject>
#include <QTimer>

#include <algorithm>
#include <memory>

namespace quorvell {

QCoro::Task<void> Scheduler::sleep(int64_t delayMs)
{
    struct Awaiter {
        Scheduler* scheduler;
        int64_t delayMs;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h)
        {
            scheduler->singleShot(delayMs, [h] { h.resume(); });
        }
        void await_resume() const noexcept { }
    };
    co_await Awaiter{this, delayMs};
}

Scheduler::Scheduler()
    : _loop(std::make_unique<QObject>())
{
}

Scheduler::~Scheduler() = default;

void Scheduler::post(std::function<void()> fn)
{
    QMetaObject::invokeMethod(_loop.get(), std::move(fn), Qt::QueuedConnection);
}

SystemScheduler::SystemScheduler(std::shared_ptr<Clock> clock)
    : _clock(std::move(clock))
    , _owner(std::make_unique<QObject>())
{
}

SystemScheduler::~SystemScheduler() = default;

Scheduler::TimerId SystemScheduler::singleShot(int64_t delayMs, std::function<void()> fn)
{
    const TimerId id = _next++;
    auto* timer = new QTimer(_owner.get());
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, _owner.get(), [this, id, fn = std::move(fn)] {
        auto it = _timers.find(id);
        if (it != _timers.end()) {
            it->second->deleteLater();
            _timers.erase(it);
        }
        fn();
    });
    _timers[id] = timer;
    timer->start(static_cast<int>(std::clamp<int64_t>(delayMs, 0, INT32_MAX)));
    return id;
}

Scheduler::TimerId SystemScheduler::periodic(int64_t periodMs, std::function<void()> fn)
{
    const TimerId id = _next++;
    auto* timer = new QTimer(_owner.get());
    QObject::connect(timer, &QTimer::timeout, _owner.get(), std::move(fn));
    _timers[id] = timer;
    timer->start(static_cast<int>(std::clamp<int64_t>(periodMs, 1, INT32_MAX)));
    return id;
}

void SystemScheduler::cancel(TimerId id)
{
    auto it = _timers.find(id);
    if (it == _timers.end()) {
        return;
    }
    it->second->stop();
    it->second->deleteLater();
    _timers.erase(it);
}

ManualScheduler::ManualScheduler(int64_t startMs)
    : _clock(std::make_shared<ManualClock>(startMs))
{
}

Scheduler::TimerId ManualScheduler::singleShot(int64_t delayMs, std::function<void()> fn)
{
    const TimerId id = _next++;
    _entries[id] = Entry{_clock->nowMs() + std::max<int64_t>(0, delayMs), 0, std::move(fn)};
    return id;
}

Scheduler::TimerId ManualScheduler::periodic(int64_t periodMs, std::function<void()> fn)
{
    const TimerId id = _next++;
    const int64_t period = std::max<int64_t>(1, periodMs);
    _entries[id] = Entry{_clock->nowMs() + period, period, std::move(fn)};
    return id;
}

void ManualScheduler::cancel(TimerId id)
{
    _entries.erase(id);
}

std::optional<int64_t> ManualScheduler::nextDueMs() const
{
    std::optional<int64_t> due;
    for (const auto& [id, entry] : _entries) {
        if (!due || entry.dueMs < *due) {
            due = entry.dueMs;
        }
    }
    return due;
}

void ManualScheduler::advanceMs(int64_t ms)
{
    const int64_t target = _clock->nowMs() + std::max<int64_t>(0, ms);
    for (;;) {
        // Earliest due timer at or before the target; ties by creation order.
        auto next = _entries.end();
        for (auto it = _entries.begin(); it != _entries.end(); ++it) {
            if (it->second.dueMs <= target && (next == _entries.end() || it->second.dueMs < next->second.dueMs)) {
                next = it;
            }
        }
        if (next == _entries.end()) {
            break;
        }
        _clock->setMs(std::max(_clock->nowMs(), next->second.dueMs));
        std::function<void()> fn = next->second.fn;
        if (next->second.periodMs > 0) {
            next->second.dueMs += next->second.periodMs;
        } else {
            _entries.erase(next);
        }
        fn();
    }
    _clock->setMs(target);
}

} // namespace quorvell
