#pragma once

#include "core/scheduler.h"

#include <cstdint>
#include <functional>
#include <optional>

namespace quorvell {

// One timer of a service (or the controller) on the runtime's scheduler: periodic or
// one-shot, restartable, cancelled with its owner. A one-shot timer is no
// longer active once it has fired. Use on the scheduler's thread.
class ControllerTimer {
public:
    explicit ControllerTimer(Scheduler& scheduler)
        : _scheduler(scheduler)
    {
    }
    ~ControllerTimer() { cancel(); }
    ControllerTimer(const ControllerTimer&) = delete;
    ControllerTimer& operator=(const ControllerTimer&) = delete;

    // Replaces whatever ran before.
    void startPeriodic(int64_t periodMs, std::function<void()> fn);
    void startSingleShot(int64_t delayMs, std::function<void()> fn);
    void cancel();
    bool isActive() const { return _id.has_value(); }
    // The period of a running periodic timer, 0 otherwise.
    int64_t periodMs() const { return _id ? _periodMs : 0; }

private:
    Scheduler& _scheduler;
    std::optional<Scheduler::TimerId> _id;
    int64_t _periodMs = 0;
};

} // namespace quorvell
