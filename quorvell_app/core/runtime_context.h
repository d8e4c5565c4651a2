#pragma once

#include "core/clock.h"

#include <any>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace quorvell {

class DiagLog;
class PathProvider;
class PreferencesStore;
class Scheduler;

// State that must exist once per application runtime ("isolate"): the
// diagnostic log's rate buckets, the store's state-change hook and the like.
// Two runtimes in one process (two devices in a test) each have their own.
class RuntimeContext {
public:
    explicit RuntimeContext(std::shared_ptr<Clock> clock = systemClock());
    ~RuntimeContext();
    RuntimeContext(const RuntimeContext&) = delete;
    RuntimeContext& operator=(const RuntimeContext&) = delete;

    const Clock& clock() const { return *_clock; }
    std::shared_ptr<Clock> sharedClock() const { return _clock; }
    DiagLog& diag() { return *_diag; }

    // The runtime's scheduler; a SystemScheduler unless one was installed.
    Scheduler& scheduler();
    void setScheduler(std::shared_ptr<Scheduler> scheduler);

    // The directory provider in force; StandardPathProvider until replaced.
    const PathProvider& paths() const;
    std::shared_ptr<PathProvider> sharedPaths() const;
    void setPathProvider(std::shared_ptr<PathProvider> provider);

    // The runtime's preferences store; nullptr until installed by start-up.
    PreferencesStore* preferences() const { return _prefs.get(); }
    std::shared_ptr<PreferencesStore> sharedPreferences() const { return _prefs; }
    void setPreferences(std::shared_ptr<PreferencesStore> prefs) { _prefs = std::move(prefs); }

    // Per-runtime slot for a subsystem's own state, created on first use with
    // T's default constructor. Thread-safe lookup; T itself guards its data.
    template <class T> T& slot()
    {
        std::lock_guard lock(_slotsMutex);
        auto it = _slots.find(std::type_index(typeid(T)));
        if (it == _slots.end()) {
            it = _slots.emplace(std::type_index(typeid(T)), std::make_shared<T>()).first;
        }
        return *std::any_cast<std::shared_ptr<T>&>(it->second);
    }

private:
    std::shared_ptr<Clock> _clock;
    std::unique_ptr<DiagLog> _diag;
    std::shared_ptr<Scheduler> _scheduler;
    mutable std::mutex _pathsMutex;
    std::shared_ptr<PathProvider> _paths;
    std::shared_ptr<PreferencesStore> _prefs;
    std::mutex _slotsMutex;
    std::unordered_map<std::type_index, std::any> _slots;
};

} // namespace quorvell
