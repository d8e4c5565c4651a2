#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

namespace quorvell {

class DesktopRootController;

// The services the root starts and stops that belong to other parts of the
// desktop interface. Each does nothing here until its owner fills it in; the
// root calls them in the order its boot, teardown and dispose fix.
class DesktopRootSeams {
public:
    virtual ~DesktopRootSeams() = default;

    // The diagnostics file (desktop services).
    virtual QCoro::Task<void> startDiagFile() { co_return; }
    virtual void writeDiag(const QString& line) { (void)line; }
    // The device-owner lock's first initialisation (lock screens).
    virtual QCoro::Task<void> initDeviceLock() { co_return; }
    // Absence notice and the memory of chats deleted here (chat list).
    virtual void startAbsence() { }
    virtual void stopAbsence() { }
    virtual void loadDeletedChats(DesktopRootController& controller) { (void)controller; }
    // Inbox backfill and configuration refresh at the end of a boot.
    virtual void refreshAfterBoot(DesktopRootController& controller) { (void)controller; }
    // Catching up history from the own devices.
    virtual void startHistoryCatchUp(DesktopRootController& controller) { (void)controller; }
    virtual void stopHistoryCatchUp() { }
    // Call managers (calls).
    virtual void createCallManagers(DesktopRootController& controller) { (void)controller; }
    virtual void disposeCallManagers() { }
    // System notifications (desktop services); dismissing withdraws what is shown.
    virtual QCoro::Task<void> initNotifications(DesktopRootController& controller)
    {
        (void)controller;
        co_return;
    }
    virtual QCoro::Task<void> disposeNotifications() { co_return; }
    // Opening a conversation dismisses its popups.
    virtual void dismissNotificationsFor(const QString& convoId) { (void)convoId; }
    // Links opened from outside (desktop services).
    virtual void wireDeepLinks() { }
    virtual void handleDeepLink(const QString& link) { (void)link; }
    // The offline auto-lock check (lock screens).
    virtual void checkOfflineLock() { }
    // Drafts bound to the encrypted local values; detaching flushes them.
    virtual void attachDrafts(DesktopRootController& controller) { (void)controller; }
    virtual QCoro::Task<void> detachDrafts() { co_return; }
    // Chat wallpapers (shared visuals).
    virtual void loadWallpapers() { }
    // The Dock and tray badge (desktop services).
    virtual void clearBadge() { }
    // Whether the application or device lock covers the window, and what to
    // close when one engages (the media viewer, shown notifications).
    virtual bool anyLockEngaged() const { return false; }
    virtual void onLockEngaged() { }
};

} // namespace quorvell
