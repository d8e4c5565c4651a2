#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/scheduler.h"

namespace quorvell {

class Ticker;

// Drives animation frames at about 60 Hz on the runtime's scheduler, only
// while at least one ticker is running and not muted; in virtual time a
// test steps it frame by frame by moving the scheduler.
class FrameClock : public QObject {
    Q_OBJECT
public:
    static constexpr int64_t kFrameIntervalMs = 16;

    explicit FrameClock(Scheduler& scheduler, int64_t intervalMs = kFrameIntervalMs, QObject* parent = nullptr);
    ~FrameClock() override;

    Scheduler& scheduler() const { return _scheduler; }
    int64_t nowMs() const { return _scheduler.nowMs(); }
    int64_t intervalMs() const { return _intervalMs; }
    bool isRunning() const { return _timer.has_value(); }
    // Frames delivered so far.
    int64_t frameCount() const { return _frames; }

Q_SIGNALS:
    // After every ticker of the frame ran.
    void frame(int64_t nowMs);

private:
    friend class Ticker;
    void _add(Ticker* ticker);
    void _remove(Ticker* ticker);
    void _update();
    void _frame();

    Scheduler& _scheduler;
    int64_t _intervalMs;
    std::vector<Ticker*> _tickers;
    std::optional<Scheduler::TimerId> _timer;
    int64_t _frames = 0;
};

// Calls onTick once per frame with the time since start() while running.
// Muted (frames skipped, time still passing) while its owner widget is not
// visible or a scope above it turned kTickerMode off, so hidden and covered
// subtrees cost nothing; a muted ticker picks up where time has got to.
class Ticker : public QObject {
    Q_OBJECT
public:
    Ticker(FrameClock& clock, QWidget* owner, std::function<void(int64_t elapsedMs)> onTick);
    ~Ticker() override;

    void start();
    void stop();
    bool isActive() const { return _startMs.has_value(); }
    bool isMuted() const;
    int64_t elapsedMs() const { return _startMs ? _clock.nowMs() - *_startMs : 0; }
    FrameClock& clock() const { return _clock; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend class FrameClock;
    FrameClock& _clock;
    QPointer<QWidget> _owner;
    QPointer<QObject> _modeWatch; // a child of the owner
    bool _hadOwner;
    std::function<void(int64_t)> _onTick;
    std::optional<int64_t> _startMs;
};

} // namespace quorvell
