// The host program: owns the application object and the main window, and
// starts the application logic's entry routine.
#include "main_window.h"

#include "channels/channel_bus.h"
#include "core/async.h"
#include "core/diag_log.h"
#include "core/runtime_context.h"
#include "core/scheduler.h"
#include "desktop/main_desktop.h"
#include "desktop/single_instance.h"
#include "transport/transport_core.h"

#include <QApplication>

#include <memory>

namespace {

QCoro::Task<void> start(QStringList arguments, quorvell::RuntimeContext& ctx, MainWindow& window,
    std::unique_ptr<quorvell::SingleInstance>& guard)
{
    try {
        auto result = co_await quorvell::desktopMain(arguments, ctx, window, {});
        if (result.outcome == quorvell::DesktopEntryResult::Outcome::exitProcess) {
            QCoreApplication::exit(result.exitCode);
            co_return;
        }
        guard = std::move(result.guard);
        const auto transport = quorvell::TransportCore::tryLoad();
        ctx.diag().event(QStringLiteral("startup"), QStringLiteral("transport_library"),
            {{QStringLiteral("version"), transport ? transport->version() : QStringLiteral("missing")}});
    } catch (const std::exception& e) {
        ctx.diag().event(QStringLiteral("startup"), QStringLiteral("entry_failed"),
            {{QStringLiteral("err"), QString::fromUtf8(e.what())}});
        QCoreApplication::exit(1);
    }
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

    ctx.scheduler().singleShot(
        0, [&] { detach(start(QApplication::arguments(), ctx, window, guard), &ctx.diag(), "startup"); });
    return app.exec();
}
