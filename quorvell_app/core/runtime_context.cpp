#include "core/runtime_context.h"

#include "core/diag_log.h"
#include "core/path_provider.h"
#include "core/preferences_store.h"
#include "core/scheduler.h"

namespace quorvell {

RuntimeContext::RuntimeContext(std::shared_ptr<Clock> clock)
    : _clock(clock ? std::move(clock) : systemClock())
    , _diag(std::make_unique<DiagLog>(*_clock))
    , _paths(std::make_shared<StandardPathProvider>())
{
}

RuntimeContext::~RuntimeContext() = default;

Scheduler& RuntimeContext::scheduler()
{
    if (!_scheduler) {
        _scheduler = std::make_shared<SystemScheduler>(_clock);
    }
    return *_scheduler;
}

void RuntimeContext::setScheduler(std::shared_ptr<Scheduler> scheduler)
{
    _scheduler = std::move(scheduler);
}

const PathProvider& RuntimeContext::paths() const
{
    std::lock_guard lock(_pathsMutex);
    return *_paths;
}

std::shared_ptr<PathProvider> RuntimeContext::sharedPaths() const
{
    std::lock_guard lock(_pathsMutex);
    return _paths;
}

void RuntimeContext::setPathProvider(std::shared_ptr<PathProvider> provider)
{
    std::lock_guard lock(_pathsMutex);
    if (provider) {
        _paths = std::move(provider);
    }
}

} // namespace quorvell
