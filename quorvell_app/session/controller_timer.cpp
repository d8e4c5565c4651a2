#include "session/controller_timer.h"

namespace quorvell {

void ControllerTimer::startPeriodic(int64_t periodMs, std::function<void()> fn)
{
    cancel();
    _periodMs = periodMs;
    _id = _scheduler.periodic(periodMs, std::move(fn));
}

void ControllerTimer::startSingleShot(int64_t delayMs, std::function<void()> fn)
{
    cancel();
    _periodMs = 0;
    // The timer is cancelled with its owner, so the callback never outlives it.
    auto id = std::make_shared<Scheduler::TimerId>(0);
    *id = _scheduler.singleShot(delayMs, [this, id, fn = std::move(fn)] {
        if (_id == *id) {
            _id.reset();
        }
        fn();
    });
    _id = *id;
}

void ControllerTimer::cancel()
{
    if (_id) {
        _scheduler.cancel(*_id);
        _id.reset();
    }
    _periodMs = 0;
}

} // namespace quorvell
