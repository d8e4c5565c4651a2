#include "core/runtime_context.h"

#include "core/change_hub.h"
#include "core/diag_log.h"
#include "core/path_provider.h"
#include "core/preferences_store.h"
#include "core/scheduler.h"

namespace quorvell {

RuntimeContext::RuntimeContext(std::shared_ptr<Scheduler> scheduler)
    : _scheduler(scheduler ? std::move(scheduler) : std::make_shared<SystemScheduler>())
    , _diag(std::make_unique<DiagLog>(_scheduler->clock()))
    , _changes(std::make_unique<ChangeHub>())
    , _paths(std::make_shared<StandardPathProvider>())
{
}

RuntimeContext::~RuntimeContext() = default;

const Clock& RuntimeContext::clock() const
{
    return _scheduler->clock();
}

std::shared_ptr<Clock> RuntimeContext::sharedClock() const
{
    return _scheduler->sharedClock();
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
