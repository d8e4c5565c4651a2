#pragma once

#include "core/lifetime.h"
#include "desktop_root/desktop_chat_selection.h"
#include "desktop_root/desktop_nav_history.h"
#include "desktop_root/desktop_sync_status.h"
#include "session/controller_timer.h"

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace quorvell {

class DesktopActivity;
class DesktopAppViewModel;
class DesktopRootController;
class DesktopRootSeams;
class RuntimeContext;

// The desktop root's own life: it owns the application controller (a fresh
// one for every restart), boots it behind the splash under a 60 s watchdog,
// tears it down in a fixed order, and keeps the services whose life follows
// the main window. Every continuation of a boot checks that the root is still
// there and that no newer boot started; a stale one changes nothing.
class DesktopRootState : public QObject {
    Q_OBJECT
public:
    using ControllerFactory = std::function<std::shared_ptr<DesktopRootController>()>;
    static constexpr int64_t kSlowBootMs = 60'000;

    enum class Phase { booting, slow, failed, ready };

    DesktopRootState(RuntimeContext& ctx, ControllerFactory factory, std::shared_ptr<DesktopRootSeams> seams,
        QObject* parent = nullptr);
    ~DesktopRootState() override;

    // The listeners of the window, then the first boot.
    void start(bool startedHidden = false);
    // Tears the running controller down and boots a fresh one; a request
    // while one runs is dropped.
    QCoro::Task<void> restart();
    // The splash's Retry.
    void retryBoot();
    void dispose();
    bool isDisposed() const { return _disposed; }
    // For quitting: drafts flushed, the controller disposed (awaited), then
    // everything else as dispose() does.
    QCoro::Task<void> shutdown();

    Phase phase() const;
    bool ready() const { return _ready; }
    const QString& bootError() const { return _bootError; }
    bool bootSlow() const { return _bootSlow; }
    int64_t bootGeneration() const { return _bootGeneration; }
    DesktopRootController* controller() const { return _controller.get(); }
    DesktopSyncStatusController* syncStatus() const { return _syncStatus.get(); }
    DesktopAppViewModel* viewModel() const { return _viewModel.get(); }
    DesktopNavHistory& navHistory() { return _navHistory; }
    DesktopChatSelectionStore& chatsSelection() { return _chatsSelection; }
    DesktopChatSelectionStore& roomsSelection() { return _roomsSelection; }
    ChromeConnection connection() const { return _connection; }
    const std::optional<QString>& pendingLink() const { return _pendingLink; }

    // A link from outside: opened at once when ready and unlocked, else held
    // until the boot ends or the locks release.
    void openLink(const QString& link);
    // Reacts to a change of the combined lock state.
    void afterLockChange();
    // Applies a back or forward step without recording it as a visit.
    void applyHistoryEntry(const DesktopNavEntry& entry, const std::function<void(DesktopSection)>& selectSection);

Q_SIGNALS:
    // What the root shows changed: rebuild.
    void stateChanged();

private:
    QCoro::Task<void> _boot();
    QCoro::Task<void> _restartTeardownSteps();
    void _wireListeners();
    void _unwireListeners();
    void _bootFailed(const QString& text);
    void _recordVisit(DesktopSection section, const DesktopChatSelectionStore& store);
    void _postLink(QString link);

    RuntimeContext& _ctx;
    ControllerFactory _factory;
    std::shared_ptr<DesktopRootSeams> _seams;
    DesktopActivity& _activity;
    std::shared_ptr<DesktopRootController> _controller;
    std::unique_ptr<DesktopSyncStatusController> _syncStatus;
    std::unique_ptr<DesktopAppViewModel> _viewModel;
    DesktopNavHistory _navHistory;
    DesktopChatSelectionStore _chatsSelection;
    DesktopChatSelectionStore _roomsSelection;
    ControllerTimer _watchdog;
    QList<QMetaObject::Connection> _controllerSubs;
    QMetaObject::Connection _syncSub;
    QList<QMetaObject::Connection> _windowSubs;
    std::optional<QString> _pendingLink;
    QString _bootError;
    QString _lastOpenedConvoId;
    ChromeConnection _connection = ChromeConnection::connecting;
    int64_t _bootGeneration = 0;
    bool _ready = false;
    bool _bootSlow = false;
    bool _restarting = false;
    bool _applyingHistory = false;
    bool _lockEngaged = false;
    bool _disposed = false;
    LifetimeGuard _lifetime;
};

} // namespace quorvell
