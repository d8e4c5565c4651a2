#pragma once

#include "session/controller_timer.h"

#include <QObject>
#include <QRectF>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

namespace quorvell {

class DesktopActivity;
class DesktopAppLockService;
class DesktopUiPrefs;
class PreferencesStore;

// What the root needs of the main window.
class DesktopWindowHost {
public:
    virtual ~DesktopWindowHost() = default;
    // Whether closing is held for the program to decide (set when the
    // window is first shown).
    virtual bool preventClose() const = 0;
    virtual bool isVisible() const = 0;
    virtual QRectF bounds() const = 0;
    virtual void hide() = 0;
    virtual void showAndFocus() = 0;
    // Ends the window and with it the event loop.
    virtual void destroy() = 0;
};

// The orderly quit: runs once per process. Drafts are flushed and the
// controller disposed before the window goes; a quit that takes longer than
// the backstop ends the process anyway.
struct DesktopQuitSteps {
    std::function<void()> cleanup;
    std::function<QCoro::Task<void>()> shutdown;
    std::function<void()> destroy;
    std::function<void(int)> exitProcess;
    int64_t backstopMs = 3'000;
};

// The main window's events: focus and blur tell the device lock and the
// notifications, minimise and restore the window's visibility, moves and
// resizes save the frame once the window rests for 600 ms, and closing hides
// to the tray (when there is one and the person wants it) or quits.
class DesktopWindowEvents : public QObject {
    Q_OBJECT
public:
    static constexpr int64_t kGeometrySaveMs = 600;

    DesktopWindowEvents(Scheduler& scheduler, DesktopWindowHost& window, DesktopActivity& activity,
        DesktopUiPrefs& prefs, PreferencesStore* store, QObject* parent = nullptr);

    void setDeviceLock(DesktopAppLockService* lock) { _deviceLock = lock; }
    // The notification service learns of focus through this.
    void setNotificationFocus(std::function<void(bool)> focus) { _notificationFocus = std::move(focus); }
    void setTrayInstalled(bool installed) { _trayInstalled = installed; }
    void setQuitSteps(DesktopQuitSteps steps) { _quit = std::move(steps); }

    void onWindowFocus();
    void onWindowBlur();
    void onWindowMinimize();
    void onWindowRestore();
    void onWindowMovedOrResized();
    void onWindowClose();
    void hideToTray();
    void showFromTray();
    QCoro::Task<void> quit();
    // Focus or blur events so far, for the start-up check.
    int64_t focusEpoch() const { return _focusEpoch; }
    bool quitting() const { return _quitting; }

private:
    void _focusToServices(bool focused);

    Scheduler& _scheduler;
    DesktopWindowHost& _window;
    DesktopActivity& _activity;
    DesktopUiPrefs& _prefs;
    PreferencesStore* _store;
    DesktopAppLockService* _deviceLock = nullptr;
    std::function<void(bool)> _notificationFocus;
    ControllerTimer _geometryTimer;
    DesktopQuitSteps _quit;
    int64_t _focusEpoch = 0;
    bool _trayInstalled = false;
    bool _quitting = false;
};

} // namespace quorvell
