// Paced tickers for decorative animations.

#include "motion/paced_ticker.h"

#include "ui/ui_environment.h"

namespace quorvell {

namespace {

// The shift is made before the ticker so the tick callback can hold it.
std::function<void(int64_t)> shifted(std::shared_ptr<SleepShift> shift, std::function<void(int64_t)> onTick)
{
    return [shift = std::move(shift), onTick = std::move(onTick)](int64_t elapsed) { onTick(shift->apply(elapsed)); };
}

} // namespace

PacedTicker::PacedTicker(FrameClock& clock, QWidget* owner, std::function<void(int64_t)> onTick)
    : PacedTicker(clock, owner, std::move(onTick), std::make_shared<SleepShift>())
{
}

PacedTicker::PacedTicker(
    FrameClock& clock, QWidget* owner, std::function<void(int64_t)> onTick, std::shared_ptr<SleepShift> shift)
    : Ticker(clock, owner, shifted(shift, std::move(onTick)))
    , _shift(std::move(shift))
{
}

void PacedTicker::start()
{
    _shift->reset();
    Ticker::start();
}

PacedTickerProvider::PacedTickerProvider(QWidget* view)
    : _view(view)
{
}

std::unique_ptr<PacedTicker> PacedTickerProvider::createTicker(std::function<void(int64_t)> onTick)
{
    auto ticker = std::make_unique<PacedTicker>(*UiEnvironment::of(_view).frameClock, _view.data(), std::move(onTick));
    _last = ticker.get();
    return ticker;
}

} // namespace quorvell
