// The shared decoration clock, the fling hold and the decoration scopes.

#include "motion/decoration_clock.h"

#include "core/clock.h"
#include "core/diag_log.h"

#include <algorithm>
#include <exception>

namespace quorvell {

DecorationClock::DecorationClock(Scheduler& scheduler, DiagLog* log)
    : _scheduler(scheduler)
    , _log(log)
{
}

DecorationClock::~DecorationClock()
{
    if (_timer) {
        _scheduler.cancel(*_timer);
    }
}

void DecorationClock::subscribe(const void* owner, std::function<void()> callback)
{
    if (!period || *period <= 0) {
        return;
    }
    auto it = std::find_if(_subscribers.begin(), _subscribers.end(), [&](const Entry& e) { return e.owner == owner; });
    if (it != _subscribers.end()) {
        it->callback = std::move(callback);
    } else {
        _subscribers.push_back({owner, std::move(callback)});
    }
    if (!_timer) {
        _timer = _scheduler.periodic(*period, [this] { _tick(); });
    }
}

void DecorationClock::unsubscribe(const void* owner)
{
    std::erase_if(_subscribers, [&](const Entry& e) { return e.owner == owner; });
    if (_subscribers.empty() && _timer) {
        _scheduler.cancel(*_timer);
        _timer.reset();
    }
}

void DecorationClock::_tick()
{
    std::vector<const void*> order;
    order.reserve(_subscribers.size());
    for (const auto& e : _subscribers) {
        order.push_back(e.owner);
    }
    for (const void* owner : order) {
        auto it
            = std::find_if(_subscribers.begin(), _subscribers.end(), [&](const Entry& e) { return e.owner == owner; });
        if (it == _subscribers.end()) {
            continue;
        }
        auto callback = it->callback; // the callback may unsubscribe itself
        try {
            callback();
        } catch (const std::exception& e) {
            if (_log != nullptr) {
                _log->event(QStringLiteral("decorations"), QStringLiteral("subscriber_failed"),
                    {{QStringLiteral("error"), QString::fromUtf8(e.what())}});
            }
        } catch (...) {
            if (_log != nullptr) {
                _log->event(QStringLiteral("decorations"), QStringLiteral("subscriber_failed"),
                    {{QStringLiteral("error"), QStringLiteral("unknown")}});
            }
        }
    }
}

CosmeticMotionGate::CosmeticMotionGate(const Clock& clock)
    : _clock(clock)
{
}

int64_t CosmeticMotionGate::_now() const
{
    return _clock.nowMs();
}

void CosmeticMotionGate::noteBallisticScroll()
{
    _lastBallistic = _now();
}

bool CosmeticMotionGate::holdAnimations() const
{
    const int64_t since = _now() - _lastBallistic;
    return since >= 0 && since < kHoldMs;
}

bool cosmeticAnimationOf(const QWidget* widget)
{
    return scope::lookup(widget, kCosmeticAnimation).value_or(std::nullopt).value_or(true);
}

} // namespace quorvell
