#pragma once

#include "core/clock.h"

#include <QObject>
#include <QTimer>

#include <coroutine>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include <qcoro/qcorotask.h>

namespace quorvell {

// Timers come from an injected scheduler so tests run them in virtual time.
// All calls happen on the owner's (interface) thread.
class Scheduler {
public:
    using TimerId = uint64_t;
    virtual ~Scheduler() = default;
    virtual const Clock& clock() const = 0;
    int64_t nowMs() const { return clock().nowMs(); }
    // Runs fn once after delayMs; returns an id for cancel().
    virtual TimerId singleShot(int64_t delayMs, std::function<void()> fn) = 0;
    // Runs fn every periodMs until cancelled.
    virtual TimerId periodic(int64_t periodMs, std::function<void()> fn) = 0;
    virtual void cancel(TimerId id) = 0;
    // Awaitable delay on this scheduler's time.
    QCoro::Task<void> sleep(int64_t delayMs);
};

// Real timers on the Qt event loop.
class SystemScheduler final : public Scheduler {
public:
    explicit SystemScheduler(std::shared_ptr<Clock> clock = systemClock());
    ~SystemScheduler() override;
    const Clock& clock() const override { return *_clock; }
    TimerId singleShot(int64_t delayMs, std::function<void()> fn) override;
    TimerId periodic(int64_t periodMs, std::function<void()> fn) override;
    void cancel(TimerId id) override;

private:
    std::shared_ptr<Clock> _clock;
    std::unique_ptr<QObject> _owner;
    std::map<TimerId, QTimer*> _timers;
    TimerId _next = 1;
};

// Virtual time: nothing fires until advanceMs() moves the clock past it.
class ManualScheduler final : public Scheduler {
public:
    explicit ManualScheduler(int64_t startMs = 1'700'000'000'000);
    const Clock& clock() const override { return *_clock; }
    ManualClock& manualClock() { return *_clock; }
    TimerId singleShot(int64_t delayMs, std::function<void()> fn) override;
    TimerId periodic(int64_t periodMs, std::function<void()> fn) override;
    void cancel(TimerId id) override;
    // Moves time forward, firing due timers in time order.
    void advanceMs(int64_t ms);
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
