#include "desktop_root/desktop_root_state.h"

#include "core/async.h"
#include "core/runtime_context.h"
#include "desktop_root/desktop_activity.h"
#include "desktop_root/desktop_root_controller.h"
#include "desktop_root/desktop_root_seams.h"
#include "desktop_root/desktop_view_model.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <typeinfo>

namespace quorvell {

namespace {

QString rootErrorTypeName(const std::type_info& type)
{
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    const QString name = QString::fromUtf8(status == 0 && demangled ? demangled : type.name());
    std::free(demangled);
    return name;
}

// The text the splash shows for what a boot step threw, and the name of its
// type: the trimmed message, or the type's name when the message is blank.
std::pair<QString, QString> rootErrorOf(std::exception_ptr error)
{
    try {
        std::rethrow_exception(std::move(error));
    } catch (const std::exception& e) {
        return {QString::fromUtf8(e.what()).trimmed(), rootErrorTypeName(typeid(e))};
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        return {QString(), type ? rootErrorTypeName(*type) : QStringLiteral("unknown")};
    }
}

} // namespace

DesktopRootState::DesktopRootState(
    RuntimeContext& ctx, ControllerFactory factory, std::shared_ptr<DesktopRootSeams> seams, QObject* parent)
    : QObject(parent)
    , _ctx(ctx)
    , _factory(std::move(factory))
    , _seams(seams ? std::move(seams) : std::make_shared<DesktopRootSeams>())
    , _activity(DesktopActivity::of(ctx))
    , _controller(_factory())
    , _watchdog(ctx.scheduler())
{
}

DesktopRootState::~DesktopRootState()
{
    dispose();
}

DesktopRootState::Phase DesktopRootState::phase() const
{
    if (_ready) {
        return Phase::ready;
    }
    if (!_bootError.isEmpty()) {
        return Phase::failed;
    }
    return _bootSlow ? Phase::slow : Phase::booting;
}

void DesktopRootState::start(bool startedHidden)
{
    if (_disposed) {
        return;
    }
    if (startedHidden) {
        // Before the boot, so the view model it makes starts paused.
        _activity.onHidden();
    }
    _activity.poke();
    _windowSubs << connect(&_activity, &DesktopActivity::visibleChanged, this, [this](bool visible) {
        if (_ready && _controller) {
            _controller->setForeground(visible);
        }
    });
    _windowSubs << connect(&_chatsSelection, &DesktopChatSelectionStore::changed, this,
        [this] { _recordVisit(DesktopSection::chats, _chatsSelection); });
    _windowSubs << connect(&_roomsSelection, &DesktopChatSelectionStore::changed, this,
        [this] { _recordVisit(DesktopSection::rooms, _roomsSelection); });
    detach(_boot(), &_ctx.diag(), "desktop_root_boot");
}

void DesktopRootState::_recordVisit(DesktopSection section, const DesktopChatSelectionStore& store)
{
    const QString id = store.conversationId();
    if (!_applyingHistory && store.conversation()) {
        _navHistory.visit(DesktopNavEntry{section, *store.conversation()});
    }
    if (!id.isEmpty() && id != _lastOpenedConvoId) {
        _lastOpenedConvoId = id;
        _seams->dismissNotificationsFor(id);
    }
}

QCoro::Task<void> DesktopRootState::_boot()
{
    const int64_t g = ++_bootGeneration;
    auto alive = _lifetime.token();
    auto stale = [this, &alive, g] { return !alive || _disposed || _bootGeneration != g; };
    // The boot keeps its controller alive: a restart may replace it while a
    // step of this boot still runs inside it.
    const std::shared_ptr<DesktopRootController> controller = _controller;
    const std::shared_ptr<DesktopRootSeams> seams = _seams;
    _watchdog.startSingleShot(kSlowBootMs, [this, g] {
        if (_disposed || _bootGeneration != g || _ready || !_bootError.isEmpty()) {
            return;
        }
        _bootSlow = true;
        Q_EMIT stateChanged();
    });
    std::exception_ptr failure;
    try {
        co_await seams->startDiagFile();
        if (stale()) {
            co_return;
        }
        co_await seams->initDeviceLock();
        if (stale()) {
            co_return;
        }
        co_await controller->init();
        if (stale()) {
            co_return;
        }
        if (_syncStatus) {
            _syncStatus->dispose();
        }
        _syncStatus = std::make_unique<DesktopSyncStatusController>(_ctx.scheduler(), controller->relayOnline());
        if (_viewModel) {
            _viewModel->dispose();
        }
        _viewModel = std::make_unique<DesktopAppViewModel>(*controller, _activity, _ctx.scheduler());
        seams->startAbsence();
        seams->loadDeletedChats(*controller);
        seams->refreshAfterBoot(*controller);
        seams->startHistoryCatchUp(*controller);
        _wireListeners();
        seams->createCallManagers(*controller);
        co_await seams->initNotifications(*controller);
        if (stale()) {
            co_return;
        }
        seams->wireDeepLinks();
        seams->checkOfflineLock();
        seams->attachDrafts(*controller);
        seams->loadWallpapers();
        _watchdog.cancel();
        _ready = true;
        _bootSlow = false;
        _connection = _syncStatus ? _syncStatus->connection() : ChromeConnection::connecting;
        Q_EMIT stateChanged();
        if (stale()) {
            co_return;
        }
        if (!_activity.visible()) {
            // Started hidden: no visibility event will tell the controller.
            controller->setForeground(false);
        }
        afterLockChange();
        if (_pendingLink && !_lockEngaged) {
            _postLink(*std::exchange(_pendingLink, std::nullopt));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && !stale()) {
        const auto [text, type] = rootErrorOf(failure);
        seams->writeDiag(QStringLiteral("boot.failed ") + type + QStringLiteral(": ") + text);
        _bootFailed(text.isEmpty() ? type : text);
        Q_EMIT stateChanged();
    }
}

void DesktopRootState::_bootFailed(const QString& text)
{
    _watchdog.cancel();
    _ready = false;
    _bootSlow = false;
    _bootError = text;
}

void DesktopRootState::_wireListeners()
{
    _unwireListeners();
    DesktopRootController* controller = _controller.get();
    _controllerSubs << connect(controller, &DesktopRootController::restartRequested, this,
        [this] { detach(restart(), &_ctx.diag(), "desktop_root_restart"); });
    _controllerSubs << connect(controller, &DesktopRootController::lockChanged, this, [this] {
        Q_EMIT stateChanged();
        afterLockChange();
    });
    _controllerSubs << connect(controller, &DesktopRootController::relayConnectionChanged, _syncStatus.get(),
        &DesktopSyncStatusController::onRelayConnection);
    _syncSub = connect(_syncStatus.get(), &DesktopSyncStatusController::statusChanged, this, [this] {
        if (_syncStatus && _syncStatus->connection() != _connection) {
            _connection = _syncStatus->connection();
            Q_EMIT stateChanged();
        }
    });
}

void DesktopRootState::_unwireListeners()
{
    for (const QMetaObject::Connection& c : std::as_const(_controllerSubs)) {
        disconnect(c);
    }
    _controllerSubs.clear();
    disconnect(_syncSub);
    _syncSub = {};
}

QCoro::Task<void> DesktopRootState::restart()
{
    if (_restarting || _disposed) {
        co_return;
    }
    _restarting = true;
    auto alive = _lifetime.token();
    std::exception_ptr failure;
    try {
        co_await _restartTeardownSteps();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive) {
        co_return;
    }
    _restarting = false;
    if (failure) {
        // Not "Loading…" for ever: the failure shows with Retry.
        const auto [text, type] = rootErrorOf(failure);
        _seams->writeDiag(QStringLiteral("restart.failed ") + type + QStringLiteral(": ") + text);
        _bootFailed(text.isEmpty() ? type : text);
        Q_EMIT stateChanged();
        co_return;
    }
    co_await _boot();
}

void DesktopRootState::retryBoot()
{
    detach(restart(), &_ctx.diag(), "desktop_root_restart");
}

QCoro::Task<void> DesktopRootState::_restartTeardownSteps()
{
    auto alive = _lifetime.token();
    const std::shared_ptr<DesktopRootSeams> seams = _seams;
    _ready = false;
    _bootError.clear();
    _bootSlow = false;
    Q_EMIT stateChanged();
    _navHistory.clear();
    _chatsSelection.clear();
    _roomsSelection.clear();
    _lastOpenedConvoId.clear();
    co_await seams->disposeNotifications();
    if (!alive) {
        co_return;
    }
    seams->disposeCallManagers();
    seams->stopHistoryCatchUp();
    _unwireListeners();
    if (_viewModel) {
        _viewModel->dispose();
        _viewModel.reset();
    }
    seams->clearBadge();
    co_await seams->detachDrafts();
    if (!alive) {
        co_return;
    }
    const std::shared_ptr<DesktopRootController> old = _controller;
    try {
        co_await old->dispose();
    } catch (...) {
        // A controller that fails to end is still replaced.
    }
    if (!alive) {
        co_return;
    }
    _controller = _factory();
}

void DesktopRootState::afterLockChange()
{
    const bool engaged = _seams->anyLockEngaged();
    if (engaged == _lockEngaged) {
        return;
    }
    _lockEngaged = engaged;
    if (engaged) {
        _seams->onLockEngaged();
        return;
    }
    if (_pendingLink && _ready) {
        _postLink(*std::exchange(_pendingLink, std::nullopt));
    }
}

void DesktopRootState::openLink(const QString& link)
{
    if (_disposed) {
        return;
    }
    if (!_ready || _lockEngaged) {
        _pendingLink = link;
        return;
    }
    _seams->handleDeepLink(link);
}

void DesktopRootState::_postLink(QString link)
{
    // After the frame that shows the ready interface.
    QPointer<DesktopRootState> self(this);
    _ctx.scheduler().post([self, link = std::move(link)] {
        if (self && !self->_disposed) {
            self->_seams->handleDeepLink(link);
        }
    });
}

void DesktopRootState::applyHistoryEntry(
    const DesktopNavEntry& entry, const std::function<void(DesktopSection)>& selectSection)
{
    _applyingHistory = true;
    try {
        if (selectSection) {
            selectSection(entry.section);
        }
        (entry.section == DesktopSection::rooms ? _roomsSelection : _chatsSelection).select(entry.conversation);
    } catch (...) {
        _applyingHistory = false;
        throw;
    }
    _applyingHistory = false;
}

QCoro::Task<void> DesktopRootState::shutdown()
{
    if (_disposed) {
        co_return;
    }
    auto alive = _lifetime.token();
    const std::shared_ptr<DesktopRootSeams> seams = _seams;
    const std::shared_ptr<DesktopRootController> controller = _controller;
    co_await seams->detachDrafts();
    if (controller) {
        try {
            co_await controller->dispose();
        } catch (...) {
            // Quitting goes on.
        }
    }
    if (alive) {
        _controller.reset(); // disposed already
        dispose();
    }
}

void DesktopRootState::dispose()
{
    if (_disposed) {
        return;
    }
    _disposed = true;
    _watchdog.cancel();
    for (const QMetaObject::Connection& c : std::as_const(_windowSubs)) {
        disconnect(c);
    }
    _windowSubs.clear();
    detach(_seams->disposeNotifications(), &_ctx.diag(), "desktop_root_notifications");
    _seams->disposeCallManagers();
    _unwireListeners();
    _navHistory.clear();
    _chatsSelection.clear();
    _roomsSelection.clear();
    if (_syncStatus) {
        _syncStatus->dispose();
        _syncStatus.reset();
    }
    if (_viewModel) {
        _viewModel->dispose();
        _viewModel.reset();
    }
    _seams->clearBadge();
    _seams->stopHistoryCatchUp();
    if (_controller) {
        // Ends on its own; the task keeps the controller alive until then.
        auto disposeController
            = [](std::shared_ptr<DesktopRootController> c) -> QCoro::Task<void> { co_await c->dispose(); };
        detach(disposeController(std::move(_controller)), &_ctx.diag(), "desktop_root_controller_dispose");
    }
    _seams->stopAbsence();
}

} // namespace quorvell
