#pragma once

#include "core/clock.h"
#include "core/lifetime.h"

#include <QObject>
#include <QTimer>

#include <coroutine>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace quorvell {

// The one source of time of a runtime: it owns the clock that stamps times
// and runs every timer and time-out, so a test that moves virtual time moves
// all of it. All calls happen on the thread that made it (the interface
// thread); the clock itself may be read from any thread.
class Scheduler {
public:
    using TimerId = uint64_t;
    Scheduler();
    virtual ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    virtual const Clock& clock() const = 0;
    // The clock for work on other threads that stamps times (the store).
    virtual std::shared_ptr<Clock> sharedClock() const = 0;
    int64_t nowMs() const { return clock().nowMs(); }
    // Runs fn once after delayMs; returns an id for cancel().
    virtual TimerId singleShot(int64_t delayMs, std::function<void()> fn) = 0;
    // Runs fn every periodMs until cancelled.
    virtual TimerId periodic(int64_t periodMs, std::function<void()> fn) = 0;
    virtual void cancel(TimerId id) = 0;
    // Awaitable delay on this scheduler's time.
    QCoro::Task<void> sleep(int64_t delayMs);
    // Runs fn on a later turn of the event loop, never inside the caller. Not
    // a timer: virtual time does not hold it back. Dropped if the scheduler
    // goes first.
    void post(std::function<void()> fn);

    // Expires when the scheduler goes: work that may resume after its
    // runtime ended checks it before touching timers.
    LifetimeToken lifetime() const { return _lifetime.token(); }

private:
    std::unique_ptr<QObject> _loop; // context of posted calls
    LifetimeGuard _lifetime;
};

// Real timers on the Qt event loop.
class SystemScheduler final : public Scheduler {
public:
    explicit SystemScheduler(std::shared_ptr<Clock> clock = systemClock());
    ~SystemScheduler() override;
    const Clock& clock() const override { return *_clock; }
    std::shared_ptr<Clock> sharedClock() const override { return _clock; }
    TimerId singleShot(int64_t delayMs, std::function<void()> fn) override;
    TimerId periodic(int64_t periodMs, std::function<void()> fn) override;
    void cancel(TimerId id) override;

private:
    std::shared_ptr<Clock> _clock;
    std::unique_ptr<QObject> _owner;
    std::map<TimerId, QTimer*> _timers;
    TimerId _next = 1;
};

// Virtual time: the clock stands still and nothing fires until advanceMs()
// moves both forward together.
class ManualScheduler final : public Scheduler {
public:
    static constexpr int64_t kDefaultStartMs = 1'700'000'000'000;
    explicit ManualScheduler(int64_t startMs = kDefaultStartMs);
    const Clock& clock() const override { return *_clock; }
    std::shared_ptr<Clock> sharedClock() const override { return _clock; }
    TimerId singleShot(int64_t delayMs, std::function<void()> fn) override;
    TimerId periodic(int64_t periodMs, std::function<void()> fn) override;
    void cancel(TimerId id) override;
    // Moves time forward, firing due timers in time order (a timer a callback
    // sets within the span fires too).
    void advanceMs(int64_t ms);
    // When the earliest timer is due, if any.
    std::optional<int64_t> nextDueMs() const;
    size_t pendingCount() const { return _entries.size(); }

private:
    struct Entry {
        int64_t dueMs;
        int64_t periodMs;
        std::function<void()> fn;
    };
    std::shared_ptr<ManualClock> _clock;
    std::map<TimerId, Entry> _entries;
    TimerId _next = 1;
};

} // namespace quorvell
