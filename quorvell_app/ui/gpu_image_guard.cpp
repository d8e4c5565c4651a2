// Resets of picture caches after the background, and pictures released only
// after the frames that may still draw them.

#include "ui/gpu_image_guard.h"

#include "ui/frame_clock.h"

#include <QGuiApplication>

namespace quorvell {

GpuImageGuard::GpuImageGuard(FrameClock* clock, QObject* parent)
    : QObject(parent)
    , _clock(clock)
{
    if (_clock != nullptr) {
        connect(_clock, &FrameClock::frame, this, [this](int64_t) { _frameEnded(); });
        // Runs only while pictures wait, so the clock delivers frames.
        _frames = std::make_unique<Ticker>(*_clock, nullptr, [](int64_t) {});
    }
}

GpuImageGuard::~GpuImageGuard() = default;

void GpuImageGuard::registerReset(std::function<void()> reset)
{
    _install();
    _resets.push_back(std::move(reset));
}

void GpuImageGuard::_install()
{
    if (_installed || qGuiApp == nullptr) {
        return; // a later registration tries again
    }
    _installed = true;
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
        [this](Qt::ApplicationState state) { onApplicationState(state); });
}

void GpuImageGuard::onApplicationState(Qt::ApplicationState state)
{
    switch (state) {
    case Qt::ApplicationHidden:
    case Qt::ApplicationSuspended:
        _away = true;
        break;
    case Qt::ApplicationInactive:
        break; // a system dialog in front is not a trip to the background
    case Qt::ApplicationActive:
        if (_away) {
            _away = false;
            _resetAll();
        }
        break;
    }
}

void GpuImageGuard::_resetAll()
{
    // Resets registered while these run wait for the next return.
    const auto resets = _resets;
    for (const auto& reset : resets) {
        reset();
    }
}

void GpuImageGuard::disposeAfterFrames(std::shared_ptr<const void> image)
{
    if (!image) {
        return;
    }
    if (_clock == nullptr) {
        return; // released here, when the last reference goes
    }
    _pending.push_back({std::move(image), 0});
    if (!_frames->isActive()) {
        _frames->start();
    }
}

void GpuImageGuard::_frameEnded()
{
    if (_pending.empty()) {
        return;
    }
    // Taken out first: releasing a picture may run code that disposes another.
    std::vector<Pending> done;
    for (auto it = _pending.begin(); it != _pending.end();) {
        if (++it->framesSeen >= kFramesBeforeRelease) {
            done.push_back(std::move(*it));
            it = _pending.erase(it);
        } else {
            ++it;
        }
    }
    if (_pending.empty()) {
        _frames->stop();
    }
    done.clear();
}

} // namespace quorvell
