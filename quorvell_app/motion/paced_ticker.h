#pragma once

#include "ui/frame_clock.h"

#include <QPointer>

#include <functional>
#include <memory>

namespace quorvell {

// The time shift every elapsed time of a paced ticker passes through; it
// is neutral here, and start() resets it.
class SleepShift {
public:
    int64_t apply(int64_t elapsedMs) const { return elapsedMs; }
    void reset() { }
};

// The frame ticker of decorative animations (covers, frames, typing dots,
// badges, animated emoji): an ordinary ticker whose elapsed time passes
// through its shift. Muted, like every ticker, while its widget is hidden or
// a ticker-mode scope above it is off; the time keeps running meanwhile.
class PacedTicker : public Ticker {
    Q_OBJECT
public:
    PacedTicker(FrameClock& clock, QWidget* owner, std::function<void(int64_t elapsedMs)> onTick);
    void start();

private:
    PacedTicker(
        FrameClock& clock, QWidget* owner, std::function<void(int64_t)> onTick, std::shared_ptr<SleepShift> shift);
    std::shared_ptr<SleepShift> _shift;
};

// Hands a view its paced ticker. The view stops and deletes the ticker it
// asked for; the ticker follows the ticker mode of wherever the view is in
// the tree, so moving the view moves what mutes it.
class PacedTickerProvider {
public:
    explicit PacedTickerProvider(QWidget* view);
    // A new ticker, replacing the one remembered before.
    std::unique_ptr<PacedTicker> createTicker(std::function<void(int64_t elapsedMs)> onTick);
    PacedTicker* lastTicker() const { return _last.data(); }

private:
    QPointer<QWidget> _view;
    QPointer<PacedTicker> _last;
};

} // namespace quorvell
