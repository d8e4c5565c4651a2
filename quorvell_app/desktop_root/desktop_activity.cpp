#include "desktop_root/desktop_activity.h"

#include "core/runtime_context.h"
#include "core/scheduler.h"

namespace quorvell {

DesktopActivity& DesktopActivity::of(RuntimeContext& ctx)
{
    DesktopActivity& activity = ctx.slot<DesktopActivity>();
    if (activity._scheduler == nullptr) {
        activity._scheduler = &ctx.scheduler();
    }
    return activity;
}

DesktopActivity::~DesktopActivity()
{
    // A runtime's slots go before its scheduler: the timer can still be
    // cancelled here.
    if (_idleTimer && _scheduler != nullptr) {
        _scheduler->cancel(*_idleTimer);
    }
}

void DesktopActivity::_setVisible(bool visible)
{
    if (_visible == visible) {
        return;
    }
    _visible = visible;
    Q_EMIT visibleChanged(visible);
}

void DesktopActivity::onFocused()
{
    const bool was = motionAllowed();
    if (!_focused) {
        _focused = true;
        Q_EMIT focusedChanged(true);
    }
    _gates(was);
    poke();
}

void DesktopActivity::onBlurred()
{
    const bool was = motionAllowed();
    if (_focused) {
        _focused = false;
        Q_EMIT focusedChanged(false);
    }
    _gates(was);
}

void DesktopActivity::_setAwake(bool awake)
{
    const bool was = motionAllowed();
    _awake = awake;
    _gates(was);
}

void DesktopActivity::_gates(bool wasAllowed)
{
    if (motionAllowed() != wasAllowed) {
        Q_EMIT motionAllowedChanged(motionAllowed());
    }
}

void DesktopActivity::poke()
{
    if (_scheduler == nullptr) {
        return;
    }
    const int64_t now = _scheduler->nowMs();
    if (_awake && _idleTimer && now - _lastPokeMs <= kPokeSpacingMs) {
        return;
    }
    _lastPokeMs = now;
    if (_idleTimer) {
        _scheduler->cancel(*_idleTimer);
    }
    _idleTimer = _scheduler->singleShot(kAwakeMs, [this] {
        _idleTimer.reset();
        _setAwake(false);
    });
    _setAwake(true);
}

} // namespace quorvell
