#pragma once

#include "desktop_root/desktop_root_controller.h"

#include <memory>

namespace quorvell {

class AppController;
class RuntimeContext;

// The application controller as the root sees it.
class AppControllerRoot final : public DesktopRootController {
    Q_OBJECT
public:
    explicit AppControllerRoot(RuntimeContext& ctx);
    ~AppControllerRoot() override;

    AppController& controller() const { return *_controller; }

    QCoro::Task<void> init() override;
    QCoro::Task<void> dispose() override;
    bool relayOnline() const override;
    qint64 inboxCatchUpRemaining() const override;
    ChangeHub& changes() override;
    void setForeground(bool foreground) override;
    QCoro::Task<std::optional<QString>> localValueGet(QString key) override;
    QCoro::Task<void> localValueSet(QString key, QString value) override;

private:
    std::unique_ptr<AppController> _controller;
};

} // namespace quorvell
