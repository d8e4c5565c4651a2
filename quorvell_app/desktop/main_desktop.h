#pragma once

#include "core/async.h"
#include "desktop/license_registry.h"
#include "desktop/window_manager.h"

#include <QRect>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QWidget;

namespace quorvell {

class DesktopErrorGuard;
class RuntimeContext;
class SingleInstance;

inline constexpr const char* kArgMinimized = "--minimized";
inline constexpr const char* kArgEmojiFontSelftest = "--emoji-font-selftest";
inline constexpr const char* kArgChildWindowSelftest = "--child-window-selftest";

// Values the entry routine sets once per process and the desktop reads.
struct DesktopProcessValues {
    static constexpr int64_t kImageCacheLimitBytes = 157'286'400;
    static constexpr int kDecorationTickMs = 33;
    int64_t imageCacheLimitBytes = 0;
    int decorationTickIntervalMs = 0; // 0: the decoration clock does not run
    QString defaultWallpaperDark;
    QString defaultWallpaperLight;
    bool desktopTrayReady = false;
    bool desktopLaunchedHidden = false;
    std::function<void()> desktopHideToTrayHook;
    LicenseRegistry licenses;
    std::shared_ptr<DesktopErrorGuard> errorGuard;
};

struct DesktopTrayActions {
    std::function<void()> open;
    std::function<void()> hide;
    std::function<void()> quit;
};

// What the entry routine needs of the desktop services. Each member has a
// working default; the desktop root and its services replace them as they
// come (early capture, crash log, emoji font, window state, tray, stores,
// root view, self-tests).
struct DesktopEntryServices {
    std::function<void()> captureEarlyDiagnostics;
    std::function<void()> installCrashLog;
    std::function<QString(const QString& stack)> stackTop;
    std::function<void()> installPointerMemory;
    // Starts loading the emoji font; the result says whether it loaded.
    std::function<SharedTask<bool>()> loadEmojiFont;
    // Runs the emoji font self-test; answers the process exit code.
    std::function<QCoro::Task<int>(SharedTask<bool> font)> emojiFontSelftest;
    std::function<QCoro::Task<void>()> startDiagFileLog;
    std::function<QCoro::Task<std::optional<QRect>>()> loadWindowBounds;
    std::function<bool(const QRect&)> isReachable;
    std::function<QCoro::Task<bool>(DesktopTrayActions, QString languageCode)> installTray;
    std::function<void()> quitDesktopApp;
    // Interface stores, started in this order and not awaited.
    std::vector<std::function<void()>> storeLoads;
    // Mounts the root view into the window's content host.
    std::function<QWidget*(QWidget* host)> mountRootView;
    std::function<void()> childWindowSelftest;
    // The single-instance guard; the standard one for this user when empty.
    std::function<QCoro::Task<std::unique_ptr<SingleInstance>>()> singleInstance;
};

struct DesktopEntryResult {
    enum class Outcome { mounted, exitProcess };
    Outcome outcome = Outcome::mounted;
    int exitCode = 0;
    QWidget* rootView = nullptr;
    // The primary's guard; keep it for the life of the process.
    std::unique_ptr<SingleInstance> guard;
};

// The language code of the interface texts for the system locale: the
// locale's language when the interface has texts for it, English otherwise.
QString startupLanguageCode(const QString& systemLocaleName);

// The application logic's entry routine. Completes when the root view is
// mounted, or tells the host to end the process (second instance, self-test).
QCoro::Task<DesktopEntryResult> desktopMain(
    QStringList arguments, RuntimeContext& ctx, WindowManager& window, DesktopEntryServices services);

} // namespace quorvell
