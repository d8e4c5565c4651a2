#pragma once

#include "ui/curves.h"
#include "ui/frame_clock.h"
#include "ui/spring.h"

#include <QObject>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

namespace quorvell {

enum class AnimationStatus { dismissed, forward, reverse, completed };

// A value between its bounds (0 and 1 unless set) that moves over time:
// forward to the upper bound, in reverse to the lower one, to any target
// along a curve, back and forth without end, or along a spring. Frames come
// from a ticker on the frame clock, muted with its owner widget. A zero
// duration (reduced motion) jumps to the end at once, within the call.
class AnimationController : public QObject {
    Q_OBJECT
public:
    AnimationController(FrameClock& clock, QWidget* owner, int64_t durationMs,
        std::optional<int64_t> reverseDurationMs = std::nullopt, QObject* parent = nullptr);
    ~AnimationController() override;

    double value() const { return _value; }
    AnimationStatus status() const { return _status; }
    bool isAnimating() const { return _ticker->isActive(); }
    // True while running forward or resting at the end (the in-curve applies).
    bool isForwardOrCompleted() const
    {
        return _status == AnimationStatus::forward || _status == AnimationStatus::completed;
    }

    int64_t durationMs() const { return _durationMs; }
    void setDuration(int64_t ms) { _durationMs = ms; }
    void setReverseDuration(std::optional<int64_t> ms) { _reverseDurationMs = ms; }
    // Values are clamped to the bounds; infinite bounds leave a spring free
    // to overshoot.
    void setBounds(double lower, double upper);
    static constexpr double kUnbounded = std::numeric_limits<double>::infinity();

    // Stops and jumps to v.
    void setValue(double v);
    void forward(std::optional<double> from = std::nullopt);
    void reverse(std::optional<double> from = std::nullopt);
    // Moves to target over durationMs (the controller's duration, scaled by
    // the distance left, when not given) along curve.
    void animateTo(double target, std::optional<int64_t> durationMs = std::nullopt, Curve curve = curves::linear());
    // Runs from the lower to the upper bound again and again (back and forth
    // when reverse), until stop().
    void repeat(bool reverse = false);
    void animateWith(const SpringSimulation& simulation);
    void stop();

Q_SIGNALS:
    void valueChanged(double value);
    void statusChanged(quorvell::AnimationStatus status);

private:
    struct Run {
        std::function<double(double seconds)> x;
        std::function<bool(double seconds)> done;
        double finalValue;
        AnimationStatus endStatus;
    };
    void _tween(double target, int64_t durationMs, Curve curve, AnimationStatus direction);
    void _start(Run run, AnimationStatus direction);
    void _tick(int64_t elapsedMs);
    void _setValue(double v);
    void _setStatus(AnimationStatus s);
    double _clamp(double v) const;

    std::unique_ptr<Ticker> _ticker;
    int64_t _durationMs;
    std::optional<int64_t> _reverseDurationMs;
    double _lower = 0;
    double _upper = 1;
    double _value = 0;
    AnimationStatus _status = AnimationStatus::dismissed;
    std::optional<Run> _run;
};

} // namespace quorvell

Q_DECLARE_METATYPE(quorvell::AnimationStatus)
