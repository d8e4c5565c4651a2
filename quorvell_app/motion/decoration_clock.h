#pragma once

#include "core/scheduler.h"
#include "ui/observable.h"
#include "ui/scoped_value.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace quorvell {

class Clock;
class DiagLog;

// One periodic timer shared by every animated decoration on screen, so that
// any number of live frames step together on one wake-up. Off while nobody
// subscribes or while no period is set (then decorations tick themselves).
class DecorationClock {
public:
    static constexpr int64_t kDesktopPeriodMs = 33;

    explicit DecorationClock(Scheduler& scheduler, DiagLog* log = nullptr);
    ~DecorationClock();
    DecorationClock(const DecorationClock&) = delete;
    DecorationClock& operator=(const DecorationClock&) = delete;

    // Set once at start-up, before any view is built; absent, the clock is off.
    std::optional<int64_t> period;

    // A subscriber is identified by its owner: the same view subscribing
    // twice is one entry (the later callback replaces the earlier one).
    void subscribe(const void* owner, std::function<void()> callback);
    void unsubscribe(const void* owner);
    bool isRunning() const { return _timer.has_value(); }
    size_t subscriberCount() const { return _subscribers.size(); }

    // Calls every subscriber once, in subscription order. One that throws is
    // logged and skipped; the others of the tick still run. One removed
    // during the tick is not called again (its owner may be gone).
    void _tick();

private:
    struct Entry {
        const void* owner;
        std::function<void()> callback;
    };
    Scheduler& _scheduler;
    DiagLog* _log;
    std::vector<Entry> _subscribers;
    std::optional<Scheduler::TimerId> _timer;
};

// Holds decorations still while a list flings and for a moment after, so
// their steps do not compete with the scroll.
class CosmeticMotionGate {
public:
    static constexpr int64_t kHoldMs = 120;

    explicit CosmeticMotionGate(const Clock& clock);
    // Every scroll frame that no drag drives (a fling, an animated scroll).
    void noteBallisticScroll();
    // True within 120 ms after the last stamp. The clock is the wall clock:
    // when it is set back, a stamp later than now ends the hold instead of
    // holding every decoration until the clock catches up.
    bool holdAnimations() const;

private:
    int64_t _now() const;
    const Clock& _clock;
    int64_t _lastBallistic = -kHoldMs;
};

// Whether the decorations of a subtree may animate (a screen turns them off
// for its content); absent or without a flag, they may.
inline const ScopeKey<std::optional<bool>> kCosmeticAnimation{"cosmetic_animation"};
bool cosmeticAnimationOf(const QWidget* widget);

// Marks the avatar and cover showcase of a profile header.
inline const ScopeKey<bool> kCosmeticShowcase{"cosmetic_showcase"};

// Whether the device lets effects run; decorations read it before they step.
// Process-wide per runtime (ctx.slot<ThermalGuard>()); nothing here sets it.
struct ThermalGuard {
    Observable<bool> effectsAllowed{true};
};

} // namespace quorvell
