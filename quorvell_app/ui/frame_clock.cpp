#include "ui/frame_clock.h"

#include "ui/scoped_value.h"

#include <QEvent>

#include <algorithm>

namespace quorvell {

FrameClock::FrameClock(Scheduler& scheduler, int64_t intervalMs, QObject* parent)
    : QObject(parent)
    , _scheduler(scheduler)
    , _intervalMs(intervalMs)
{
}

FrameClock::~FrameClock()
{
    if (_timer) {
        _scheduler.cancel(*_timer);
    }
}

void FrameClock::_add(Ticker* ticker)
{
    if (std::find(_tickers.begin(), _tickers.end(), ticker) == _tickers.end()) {
        _tickers.push_back(ticker);
    }
    _update();
}

void FrameClock::_remove(Ticker* ticker)
{
    _tickers.erase(std::remove(_tickers.begin(), _tickers.end(), ticker), _tickers.end());
    _update();
}

void FrameClock::_update()
{
    const bool needed = std::any_of(_tickers.begin(), _tickers.end(), [](Ticker* t) { return !t->isMuted(); });
    if (needed && !_timer) {
        _timer = _scheduler.periodic(_intervalMs, [this] { _frame(); });
    } else if (!needed && _timer) {
        _scheduler.cancel(*_timer);
        _timer.reset();
    }
}

void FrameClock::_frame()
{
    ++_frames;
    const auto tickers = _tickers; // a tick may start or stop tickers
    for (Ticker* t : tickers) {
        if (std::find(_tickers.begin(), _tickers.end(), t) != _tickers.end() && t->isActive() && !t->isMuted()) {
            t->_onTick(t->elapsedMs());
        }
    }
    Q_EMIT frame(nowMs());
    _update();
}

Ticker::Ticker(FrameClock& clock, QWidget* owner, std::function<void(int64_t)> onTick)
    : _clock(clock)
    , _owner(owner)
    , _hadOwner(owner != nullptr)
    , _onTick(std::move(onTick))
{
    if (owner != nullptr) {
        owner->installEventFilter(this);
        _modeWatch = scope::watch<bool>(owner, kTickerMode, [this](const std::optional<bool>&) {
            if (isActive()) {
                _clock._update();
            }
        });
    }
}

Ticker::~Ticker()
{
    stop();
    delete _modeWatch.data();
}

void Ticker::start()
{
    _startMs = _clock.nowMs();
    _clock._add(this);
}

void Ticker::stop()
{
    if (_startMs) {
        _startMs.reset();
        _clock._remove(this);
    }
}

bool Ticker::isMuted() const
{
    if (!_hadOwner) {
        return false;
    }
    if (!_owner || !_owner->isVisible()) {
        return true;
    }
    return !scope::of(_owner.data(), kTickerMode, true);
}

bool Ticker::eventFilter(QObject*, QEvent* event)
{
    if (isActive() && (event->type() == QEvent::Show || event->type() == QEvent::Hide)) {
        _clock._update();
    }
    return false;
}

} // namespace quorvell
