// The host program: owns the application object and the main window, starts
// the application logic's entry routine, then the application controller,
// and disposes the controller when the event loop ends.
#include "main_window.h"

#include "app/app_controller.h"
#include "channels/channel_bus.h"
#include "core/async.h"
#include "core/diag_log.h"
#include "core/runtime_context.h"
#include "core/scheduler.h"
#include "desktop/main_desktop.h"
#include "desktop/single_instance.h"
#include "transport/transport_core.h"

#include <QApplication>
#include <QPointer>

#include <qcoro/qcorosignal.h>

#include <chrono>

#include <memory>

namespace {

// How long the controller's teardown may hold the exit.
constexpr int64_t kDisposeBoundMs = 5'000;
// How long the controller waits for the window's first frame (a platform that
// never exposes the window must not keep it from starting).
constexpr int kFirstPaintBoundMs = 2'000;

QCoro::Task<void> startController(quorvell::AppController& controller, quorvell::RuntimeContext& ctx)
{
    try {
        co_await controller.init();
    } catch (const std::exception& e) {
        // The window stays; the controller shows its warning state.
        ctx.diag().event(QStringLiteral("startup"), QStringLiteral("controller_init_failed"),
            {{QStringLiteral("err"), QString::fromUtf8(e.what())}});
    }
}

QCoro::Task<void> start(QStringList arguments, quorvell::RuntimeContext& ctx, MainWindow& window,
    std::unique_ptr<quorvell::SingleInstance>& guard, std::unique_ptr<quorvell::AppController>& controller)
{
    try {
        auto result = co_await quorvell::desktopMain(arguments, ctx, window, {});
        if (result.outcome == quorvell::DesktopEntryResult::Outcome::exitProcess) {
            QCoreApplication::exit(result.exitCode);
            co_return;
        }
        guard = std::move(result.guard);
        // The controller's construction and the local phase of its start
        // (store, keys, the transport proxy) are not needed for the first
        // frame: they follow it, in the same order as before.
        if (window.isVisible() && !window.hasPainted()) {
            const QPointer<MainWindow> shown(&window);
            co_await qCoro(&window, &MainWindow::firstPainted, std::chrono::milliseconds(kFirstPaintBoundMs));
            if (!shown) {
                co_return;
            }
        }
        ctx.diag().event(QStringLiteral("startup"), QStringLiteral("first_paint"),
            {{QStringLiteral("painted"), window.hasPainted()}});
        const auto transport = quorvell::TransportCore::tryLoad();
        ctx.diag().event(QStringLiteral("startup"), QStringLiteral("transport_library"),
            {{QStringLiteral("version"), transport ? transport->version() : QStringLiteral("missing")}});
        controller = std::make_unique<quorvell::AppController>(ctx);
        ctx.diag().event(QStringLiteral("startup"), QStringLiteral("controller_created"));
        // The controller is in the foreground while the window can be seen.
        window.setVisibilityHandler([c = controller.get()](bool visible) { c->setAppInForeground(visible); });
        detach(startController(*controller, ctx), &ctx.diag(), "controller_init");
        window.finishBridgeSetUp();
    } catch (const std::exception& e) {
        ctx.diag().event(QStringLiteral("startup"), QStringLiteral("entry_failed"),
            {{QStringLiteral("err"), QString::fromUtf8(e.what())}});
        QCoreApplication::exit(1);
    }
}

// Runs the controller's teardown on a loop of its own after the main loop
// ended, bounded so that a stuck step cannot hold the exit.
void disposeController(quorvell::AppController& controller, quorvell::RuntimeContext& ctx)
{
    auto dispose = [](quorvell::AppController& c, quorvell::RuntimeContext& context) -> QCoro::Task<void> {
        try {
            QCoro::Task<void> teardown = c.dispose();
            const bool finished
                = co_await quorvell::awaitWithTimeout(context.scheduler(), std::move(teardown), kDisposeBoundMs);
            if (!finished) {
                context.diag().event(QStringLiteral("lifecycle"), QStringLiteral("dispose_timeout"));
            }
        } catch (const std::exception& e) {
            context.diag().event(QStringLiteral("lifecycle"), QStringLiteral("dispose_error"),
                {{QStringLiteral("err"), QString::fromUtf8(e.what())}});
        }
    };
    QCoro::waitFor(dispose(controller, ctx));
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quorvell"));
    QApplication::setOrganizationName(QStringLiteral("Quorvell"));

    quorvell::RuntimeContext ctx;
    MainWindow window;
    window.attachBridges(ctx.slot<quorvell::ChannelBus>(), ctx.scheduler());
    std::unique_ptr<quorvell::SingleInstance> guard;
    std::unique_ptr<quorvell::AppController> controller;

    ctx.scheduler().singleShot(
        0, [&] { detach(start(QApplication::arguments(), ctx, window, guard, controller), &ctx.diag(), "startup"); });
    const int code = app.exec();
    window.setVisibilityHandler(nullptr);
    if (controller) {
        disposeController(*controller, ctx);
        controller.reset();
    }
    return code;
}
