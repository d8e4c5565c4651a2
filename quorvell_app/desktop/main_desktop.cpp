#include "desktop/main_desktop.h"

#include "core/diag_log.h"
#include "core/runtime_context.h"
#include "core/scheduler.h"
#include "desktop/desktop_error_guard.h"
#include "desktop/single_instance.h"
#include "ui/pointer_memory.h"
#include "version/app_locale.h"

#include <QLocale>
#include <QPixmapCache>
#include <QWidget>

namespace quorvell {

namespace {

// Fills every hook the caller left empty with the behaviour the application
// has before the desktop services that own it are in place.
void fillDefaults(DesktopEntryServices& s, RuntimeContext& ctx)
{
    if (!s.captureEarlyDiagnostics) {
        s.captureEarlyDiagnostics = [] {};
    }
    if (!s.installCrashLog) {
        s.installCrashLog = [] {};
    }
    if (!s.stackTop) {
        s.stackTop = [](const QString& stack) { return stack.section(QLatin1Char('\n'), 0, 0).trimmed(); };
    }
    if (!s.installPointerMemory) {
        RuntimeContext* runtime = &ctx;
        s.installPointerMemory = [runtime] { runtime->slot<DPointerMemory>().install(); };
    }
    if (!s.loadEmojiFont) {
        // The system's colour emoji font is used as it is.
        s.loadEmojiFont = [] { return SharedTask<bool>([]() -> QCoro::Task<bool> { co_return true; }()); };
    }
    if (!s.emojiFontSelftest) {
        s.emojiFontSelftest = [](SharedTask<bool> font) -> QCoro::Task<int> {
            const bool ok = co_await font;
            co_return ok ? 0 : 1;
        };
    }
    if (!s.startDiagFileLog) {
        s.startDiagFileLog = []() -> QCoro::Task<void> { co_return; };
    }
    if (!s.loadWindowBounds) {
        s.loadWindowBounds = []() -> QCoro::Task<std::optional<QRect>> { co_return std::nullopt; };
    }
    if (!s.isReachable) {
        s.isReachable = [](const QRect&) { return false; };
    }
    if (!s.installTray) {
        // No menu-bar item yet: a hidden start must still show the window.
        s.installTray = [](DesktopTrayActions, QString) -> QCoro::Task<bool> { co_return false; };
    }
    if (!s.mountRootView) {
        s.mountRootView = [](QWidget* host) -> QWidget* {
            auto* root = new QWidget(host);
            root->setObjectName(QStringLiteral("quorvellRootView"));
            root->setAutoFillBackground(false);
            return root;
        };
    }
    if (!s.singleInstance) {
        DiagLog* log = &ctx.diag();
        s.singleInstance = [log]() { return SingleInstance::forApp(log); };
    }
}

} // namespace

QString startupLanguageCode(const QString& systemLocaleName)
{
    const QString lang = systemLocaleName.section(QLatin1Char('_'), 0, 0).section(QLatin1Char('-'), 0, 0).toLower();
    return supportedAppLanguageCodes().contains(lang) ? lang : QStringLiteral("en");
}

QCoro::Task<DesktopEntryResult> desktopMain(
    QStringList arguments, RuntimeContext& ctx, WindowManager& window, DesktopEntryServices services)
{
    fillDefaults(services, ctx);
    auto& values = ctx.slot<DesktopProcessValues>();
    DiagLog& log = ctx.diag();
    DesktopEntryResult result;

    // Process-wide settings of the interface toolkit.
    values.imageCacheLimitBytes = DesktopProcessValues::kImageCacheLimitBytes;
    QPixmapCache::setCacheLimit(static_cast<int>(values.imageCacheLimitBytes / 1024));
    values.decorationTickIntervalMs = DesktopProcessValues::kDecorationTickMs;

    services.captureEarlyDiagnostics();
    services.installCrashLog();

    values.errorGuard = std::make_shared<DesktopErrorGuard>(log, DesktopErrorGuard::showWidgetErrorsFromEnvironment());
    values.errorGuard->install();

    values.defaultWallpaperDark = QStringLiteral("assets/Background/wallpaper_dark_graphite.jpg");
    values.defaultWallpaperLight = QStringLiteral("assets/Background/improved_light/wallpaper_light_sky.jpg");

    services.installPointerMemory();

    registerThirdPartyLicenses(values.licenses);
    registerDesktopFfmpegLicense(values.licenses);

    SharedTask<bool> emojiFont = services.loadEmojiFont();

    if (arguments.contains(QLatin1String(kArgEmojiFontSelftest))) {
        result.outcome = DesktopEntryResult::Outcome::exitProcess;
        result.exitCode = co_await services.emojiFontSelftest(emojiFont);
        co_return result;
    }

    // A second copy hands over to the first and leaves before touching the window.
    std::unique_ptr<SingleInstance> guard = co_await services.singleInstance();
    WindowManager* wm = &window;
    // Named before the co_await (GCC 12 destroys a lambda written inside it twice).
    auto bringToFront = [wm]() -> QCoro::Task<void> {
        co_await wm->show();
        co_await wm->focus();
    };
    const bool primary = co_await guard->becomePrimary(std::move(bringToFront));
    if (!primary) {
        co_await guard->sendFocus();
        log.event(QStringLiteral("startup"), QStringLiteral("second_instance_exit"));
        result.outcome = DesktopEntryResult::Outcome::exitProcess;
        result.exitCode = 0;
        co_return result;
    }
    result.guard = std::move(guard);

    co_await services.startDiagFileLog();

    co_await window.ensureInitialized();
    std::optional<QRect> saved;
    try {
        saved = co_await services.loadWindowBounds();
    } catch (...) {
        saved.reset();
    }
    std::optional<QRect> restorable;
    if (saved && services.isReachable(*saved)) {
        restorable = saved;
    }
    WindowOptions options;
    if (saved && saved->isValid()) {
        options.size = saved->size().expandedTo(options.minimumSize);
    }
    options.center = !restorable.has_value();
    const bool minimized = arguments.contains(QLatin1String(kArgMinimized));
    co_await window.waitUntilReadyToShow(options);
    if (restorable) {
        window.setBounds(*restorable);
    }
    window.setPreventClose(true);
    if (!minimized) {
        co_await window.show();
        co_await window.focus();
    }

    DesktopTrayActions actions;
    DiagLog* logp = &log;
    actions.open = [wm, logp] {
        detach(
            [](WindowManager* w) -> QCoro::Task<void> {
                co_await w->show();
                co_await w->focus();
            }(wm),
            logp, "tray_open");
    };
    actions.hide = [wm, logp, &values] {
        if (values.desktopHideToTrayHook) {
            values.desktopHideToTrayHook();
        } else {
            detach(wm->hide(), logp, "tray_hide");
        }
    };
    actions.quit = services.quitDesktopApp ? services.quitDesktopApp : [] {};
    bool trayReady = false;
    try {
        trayReady = co_await services.installTray(actions, startupLanguageCode(QLocale::system().name()));
    } catch (...) {
        trayReady = false;
    }
    values.desktopTrayReady = trayReady;

    if (minimized) {
        if (trayReady) {
            values.desktopLaunchedHidden = true;
        } else {
            co_await window.show();
            co_await window.focus();
        }
    }

    for (const auto& load : services.storeLoads) {
        load();
    }

    // The first frame waits at most 300 ms for the emoji font.
    co_await awaitWithTimeout(ctx.scheduler(), emojiFont, 300);

    result.rootView = services.mountRootView(window.contentHost());

    if (arguments.contains(QLatin1String(kArgChildWindowSelftest)) && services.childWindowSelftest) {
        ctx.scheduler().singleShot(0, [fn = services.childWindowSelftest] { fn(); });
    }

    log.event(QStringLiteral("startup"), QStringLiteral("root_mounted"),
        {{QStringLiteral("hidden"), values.desktopLaunchedHidden}, {QStringLiteral("tray"), trayReady}});
    co_return result;
}

} // namespace quorvell
