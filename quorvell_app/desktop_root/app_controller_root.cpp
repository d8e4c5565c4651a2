#include "desktop_root/app_controller_root.h"

#include "app/app_controller.h"

namespace quorvell {

AppControllerRoot::AppControllerRoot(RuntimeContext& ctx)
    : _controller(std::make_unique<AppController>(ctx))
{
    AppController* c = _controller.get();
    connect(c, &AppController::restartRequested, this, &DesktopRootController::restartRequested);
    connect(c, &AppController::relayConnectionChanged, this, &DesktopRootController::relayConnectionChanged);
    connect(c, &AppController::catchUpPendingChanged, this, &DesktopRootController::catchUpPendingChanged);
    connect(&c->security(), &AppSecurityManager::changed, this, &DesktopRootController::lockChanged);
}

AppControllerRoot::~AppControllerRoot() = default;

QCoro::Task<void> AppControllerRoot::init()
{
    return _controller->init();
}

QCoro::Task<void> AppControllerRoot::dispose()
{
    return _controller->dispose();
}

bool AppControllerRoot::relayOnline() const
{
    return _controller->relayOnline();
}

qint64 AppControllerRoot::inboxCatchUpRemaining() const
{
    return _controller->catchUpPending();
}

ChangeHub& AppControllerRoot::changes()
{
    return _controller->changes();
}

void AppControllerRoot::setForeground(bool foreground)
{
    _controller->setAppInForeground(foreground);
}

QCoro::Task<std::optional<QString>> AppControllerRoot::localValueGet(QString key)
{
    return _controller->localValueGet(std::move(key));
}

QCoro::Task<void> AppControllerRoot::localValueSet(QString key, QString value)
{
    return _controller->localValueSet(std::move(key), std::move(value));
}

} // namespace quorvell
