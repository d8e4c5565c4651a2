#include "ui/animation_controller.h"

#include <algorithm>
#include <cmath>

namespace quorvell {

AnimationController::AnimationController(
    FrameClock& clock, QWidget* owner, int64_t durationMs, std::optional<int64_t> reverseDurationMs, QObject* parent)
    : QObject(parent)
    , _ticker(std::make_unique<Ticker>(clock, owner, [this](int64_t ms) { _tick(ms); }))
    , _durationMs(durationMs)
    , _reverseDurationMs(reverseDurationMs)
{
}

AnimationController::~AnimationController() = default;

void AnimationController::setBounds(double lower, double upper)
{
    _lower = lower;
    _upper = upper;
    _setValue(_value);
}

double AnimationController::_clamp(double v) const
{
    return std::clamp(v, _lower, _upper);
}

void AnimationController::setValue(double v)
{
    stop();
    _setValue(v);
    if (_value == _upper) {
        _setStatus(AnimationStatus::completed);
    } else if (_value == _lower) {
        _setStatus(AnimationStatus::dismissed);
    }
}

void AnimationController::forward(std::optional<double> from)
{
    if (from) {
        _setValue(*from);
    }
    _tween(_upper, _durationMs, curves::linear(), AnimationStatus::forward);
}

void AnimationController::reverse(std::optional<double> from)
{
    if (from) {
        _setValue(*from);
    }
    _tween(_lower, _reverseDurationMs.value_or(_durationMs), curves::linear(), AnimationStatus::reverse);
}

void AnimationController::animateTo(double target, std::optional<int64_t> durationMs, Curve curve)
{
    const auto direction = target >= _value ? AnimationStatus::forward : AnimationStatus::reverse;
    _tween(target, durationMs.value_or(_durationMs), std::move(curve), direction);
}

void AnimationController::_tween(double target, int64_t fullMs, Curve curve, AnimationStatus direction)
{
    target = _clamp(target);
    const double from = _value;
    // A partly travelled way takes the matching part of the full duration.
    const double range = _upper - _lower;
    double ms = static_cast<double>(fullMs);
    if (std::isfinite(range) && range > 0) {
        ms = fullMs * std::abs(target - from) / range;
    }
    const AnimationStatus end
        = direction == AnimationStatus::forward ? AnimationStatus::completed : AnimationStatus::dismissed;
    if (ms <= 0) {
        stop();
        _setStatus(direction);
        _setValue(target);
        _setStatus(end);
        return;
    }
    const double seconds = ms / 1000.0;
    _start({[from, target, seconds, curve](
                double t) { return from + (target - from) * curve(std::min(1.0, t / seconds)); },
               [seconds](double t) { return t >= seconds; }, target, end},
        direction);
}

void AnimationController::repeat(bool reverse)
{
    const double period = _durationMs / 1000.0;
    if (period <= 0) {
        setValue(_upper);
        return;
    }
    const double lo = _lower;
    const double hi = _upper;
    _start({[=](double t) {
                const double cycles = t / period;
                double phase = cycles - std::floor(cycles);
                if (reverse && static_cast<int64_t>(std::floor(cycles)) % 2 == 1) {
                    phase = 1 - phase;
                }
                return lo + (hi - lo) * phase;
            },
               [](double) { return false; }, hi, AnimationStatus::completed},
        AnimationStatus::forward);
}

void AnimationController::animateWith(const SpringSimulation& simulation)
{
    const auto direction = simulation.end() >= _value ? AnimationStatus::forward : AnimationStatus::reverse;
    const auto end = direction == AnimationStatus::forward ? AnimationStatus::completed : AnimationStatus::dismissed;
    _start({[simulation](double t) { return simulation.x(t); }, [simulation](double t) { return simulation.isDone(t); },
               simulation.end(), end},
        direction);
}

void AnimationController::_start(Run run, AnimationStatus direction)
{
    _ticker->stop();
    _run = std::move(run);
    _setStatus(direction);
    _ticker->start();
}

void AnimationController::stop()
{
    _ticker->stop();
    _run.reset();
}

void AnimationController::_tick(int64_t elapsedMs)
{
    if (!_run) {
        return;
    }
    const double t = elapsedMs / 1000.0;
    if (_run->done(t)) {
        Run run = *_run;
        stop();
        _setValue(run.finalValue);
        _setStatus(run.endStatus);
        return;
    }
    _setValue(_run->x(t));
}

void AnimationController::_setValue(double v)
{
    v = _clamp(v);
    if (v != _value) {
        _value = v;
        Q_EMIT valueChanged(v);
    }
}

void AnimationController::_setStatus(AnimationStatus s)
{
    if (s != _status) {
        _status = s;
        Q_EMIT statusChanged(s);
    }
}

} // namespace quorvell
