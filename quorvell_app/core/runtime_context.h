#pragma once

#include "core/clock.h"

#include <any>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace quorvell {

class ChangeHub;
class DiagLog;
class PathProvider;
class PreferencesStore;
class Scheduler;

// State that must exist once per application runtime ("isolate"): the
// diagnostic log's rate buckets, the change hub and the like. Two runtimes in
// one process (two devices in a test) each have their own. Made on the
// interface thread, which its scheduler and change hub belong to.
class RuntimeContext {
public:
    // A SystemScheduler unless one is given (tests give a ManualScheduler).
    explicit RuntimeContext(std::shared_ptr<Scheduler> scheduler = nullptr);
    ~RuntimeContext();
    RuntimeContext(const RuntimeContext&) = delete;
    RuntimeContext& operator=(const RuntimeContext&) = delete;

    // The runtime's one source of time: its clock is the scheduler's clock.
    Scheduler& scheduler() const { return *_scheduler; }
    const Clock& clock() const;
    std::shared_ptr<Clock> sharedClock() const;
    DiagLog& diag() { return *_diag; }
    // Where state changes meet on their way to the interface.
    ChangeHub& changes() const { return *_changes; }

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
    std::shared_ptr<Scheduler> _scheduler;
    std::unique_ptr<DiagLog> _diag;
    std::unique_ptr<ChangeHub> _changes;
    mutable std::mutex _pathsMutex;
    std::shared_ptr<PathProvider> _paths;
    std::shared_ptr<PreferencesStore> _prefs;
    std::mutex _slotsMutex;
    std::unordered_map<std::type_index, std::any> _slots;
};

} // namespace quorvell
