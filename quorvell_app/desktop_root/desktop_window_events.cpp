#include "desktop_root/desktop_window_events.h"

#include "core/async.h"
#include "core/scheduler.h"
#include "desktop_root/desktop_activity.h"
#include "desktop_root/desktop_app_lock.h"
#include "desktop_root/desktop_ui_prefs.h"
#include "desktop_root/desktop_window_state.h"

namespace quorvell {

DesktopWindowEvents::DesktopWindowEvents(Scheduler& scheduler, DesktopWindowHost& window, DesktopActivity& activity,
    DesktopUiPrefs& prefs, PreferencesStore* store, QObject* parent)
    : QObject(parent)
    , _scheduler(scheduler)
    , _window(window)
    , _activity(activity)
    , _prefs(prefs)
    , _store(store)
    , _geometryTimer(scheduler)
{
}

void DesktopWindowEvents::_focusToServices(bool focused)
{
    if (_notificationFocus) {
        _notificationFocus(focused);
    }
    if (_deviceLock != nullptr) {
        _deviceLock->setWindowFocused(focused);
    }
}

void DesktopWindowEvents::onWindowFocus()
{
    ++_focusEpoch;
    _activity.poke();
    _focusToServices(true);
    _activity.onShown();
    _activity.onFocused();
}

void DesktopWindowEvents::onWindowBlur()
{
    ++_focusEpoch;
    _focusToServices(false);
    _activity.onBlurred();
}

void DesktopWindowEvents::onWindowMinimize()
{
    _focusToServices(false);
    _activity.onHidden();
}

void DesktopWindowEvents::onWindowRestore()
{
    _focusToServices(true);
    _activity.onShown();
}

void DesktopWindowEvents::onWindowMovedOrResized()
{
    _geometryTimer.startSingleShot(kGeometrySaveMs, [this] { DesktopWindowState::save(_store, _window.bounds()); });
}

void DesktopWindowEvents::onWindowClose()
{
    if (!_window.preventClose()) {
        return;
    }
    if (_window.isVisible() && _trayInstalled && _prefs.closeToTray()) {
        hideToTray();
        return;
    }
    detach(quit(), nullptr, "desktop_quit");
}

void DesktopWindowEvents::hideToTray()
{
    _window.hide();
    _focusToServices(false);
    _activity.onHidden();
}

void DesktopWindowEvents::showFromTray()
{
    _window.showAndFocus();
    _activity.onShown();
}

QCoro::Task<void> DesktopWindowEvents::quit()
{
    if (_quitting) {
        co_return;
    }
    _quitting = true;
    const DesktopQuitSteps steps = _quit;
    if (steps.cleanup) {
        try {
            steps.cleanup();
        } catch (...) {
            // Leftover copies are swept at the next start.
        }
    }
    const auto exitProcess = steps.exitProcess;
    const Scheduler::TimerId backstop = _scheduler.singleShot(steps.backstopMs, [exitProcess] {
        if (exitProcess) {
            exitProcess(0);
        }
    });
    Scheduler* scheduler = &_scheduler;
    const LifetimeToken schedulerAlive = _scheduler.lifetime();
    try {
        if (steps.shutdown) {
            co_await steps.shutdown();
        }
        if (steps.destroy) {
            steps.destroy();
        }
    } catch (...) {
        if (schedulerAlive) {
            scheduler->cancel(backstop);
        }
        if (exitProcess) {
            exitProcess(0);
        }
        co_return;
    }
    if (schedulerAlive) {
        scheduler->cancel(backstop);
    }
}

} // namespace quorvell
