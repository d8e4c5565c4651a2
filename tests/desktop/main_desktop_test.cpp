#include "desktop/main_desktop.h"

#include "core/diag_log.h"
#include "core/runtime_context.h"
#include "desktop/desktop_error_guard.h"
#include "desktop/single_instance.h"
#include "support/test_runtime.h"
#include "version/app_locale.h"

#include <QDir>
#include <QFile>
#include <QWidget>

#include <gtest/gtest.h>

using namespace quorvell;
using quorvell::test::runTask;

namespace {

class FakeWindow : public WindowManager {
public:
    QStringList calls;
    WindowOptions options;
    std::optional<QRect> bounds;
    bool visible = false;
    bool failShow = false;
    QWidget host;

    QCoro::Task<void> ensureInitialized() override
    {
        calls << "init";
        co_return;
    }
    QCoro::Task<void> waitUntilReadyToShow(const WindowOptions& o) override
    {
        calls << "ready";
        options = o;
        co_return;
    }
    void setBounds(const QRect& b) override
    {
        calls << "bounds";
        bounds = b;
    }
    void setPreventClose(bool p) override { calls << (p ? "preventClose" : "allowClose"); }
    QCoro::Task<void> show() override
    {
        calls << "show";
        if (failShow) {
            throw std::runtime_error("no display");
        }
        visible = true;
        co_return;
    }
    QCoro::Task<void> focus() override
    {
        calls << "focus";
        co_return;
    }
    QCoro::Task<void> hide() override
    {
        calls << "hide";
        visible = false;
        co_return;
    }
    bool isVisible() const override { return visible; }
    QWidget* contentHost() override { return &host; }
};

class EntryTest : public test::RuntimeTest {
protected:
    FakeWindow window;
    QStringList order;

    QString runDir() const
    {
        const QString d = dir.filePath("run");
        QDir().mkpath(d);
        QFile::setPermissions(d, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        return d;
    }

    DesktopEntryServices services(bool trayOk = false)
    {
        DesktopEntryServices s;
        const QString support = dir.filePath("support");
        const QString run = runDir();
        const QString tmp = dir.path();
        s.singleInstance = [support, run, tmp]() -> QCoro::Task<std::unique_ptr<SingleInstance>> {
            co_return SingleInstance::forApp(support, run, tmp);
        };
        s.captureEarlyDiagnostics = [this] { order << "capture"; };
        s.installCrashLog = [this] { order << "crashlog"; };
        s.startDiagFileLog = [this]() -> QCoro::Task<void> {
            order << "difflog";
            co_return;
        };
        s.installTray = [this, trayOk](DesktopTrayActions, QString) -> QCoro::Task<bool> {
            order << "tray";
            co_return trayOk;
        };
        s.storeLoads = {[this] { order << "store1"; }, [this] { order << "store2"; }};
        s.mountRootView = [this](QWidget* host) -> QWidget* {
            order << "mount";
            return new QWidget(host);
        };
        return s;
    }

    DesktopEntryResult run(QStringList args, DesktopEntryServices s)
    {
        return drive(desktopMain(std::move(args), ctx, window, std::move(s)));
    }
};

} // namespace

TEST_F(EntryTest, NormalStartRunsStepsInOrderAndOpensTheWindow)
{
    auto r = run({}, services());
    EXPECT_EQ(r.outcome, DesktopEntryResult::Outcome::mounted);
    ASSERT_NE(r.rootView, nullptr);
    EXPECT_EQ(r.rootView->parentWidget(), &window.host);
    EXPECT_TRUE(r.guard);
    EXPECT_EQ(order, (QStringList{"capture", "crashlog", "difflog", "tray", "store1", "store2", "mount"}));
    EXPECT_EQ(window.calls, (QStringList{"init", "ready", "preventClose", "show", "focus"}));
    EXPECT_EQ(window.options.size, QSize(1440, 920));
    EXPECT_EQ(window.options.minimumSize, QSize(960, 640));
    EXPECT_EQ(window.options.background.rgba(), 0xFF1A1B1Eu);
    EXPECT_EQ(window.options.title, "Quorvell");
    EXPECT_TRUE(window.options.center);

    const auto& v = ctx.slot<DesktopProcessValues>();
    EXPECT_EQ(v.imageCacheLimitBytes, 157'286'400);
    EXPECT_EQ(v.decorationTickIntervalMs, 33);
    EXPECT_EQ(v.defaultWallpaperDark, "assets/Background/wallpaper_dark_graphite.jpg");
    EXPECT_FALSE(v.desktopTrayReady);
    EXPECT_FALSE(v.desktopLaunchedHidden);
    const auto notices = v.licenses.notices();
    ASSERT_EQ(notices.size(), 3u);
    EXPECT_TRUE(notices[0].packages.contains("Manrope"));
    EXPECT_TRUE(notices[0].text.startsWith("SIL OPEN FONT LICENSE Version 1.1"));
    EXPECT_TRUE(notices[1].text.contains("Apache License"));
    EXPECT_EQ(notices[2].packages, QStringList{"FFmpeg"});
}

TEST_F(EntryTest, MinimizedStartDependsOnTheMenuBarItem)
{
    struct Case {
        bool tray;
        bool shown;
        bool hidden;
    };
    for (const Case c : {Case{true, false, true}, Case{false, true, false}}) {
        test::TestRuntime fresh;
        FakeWindow w;
        auto r = fresh.drive(desktopMain({"--minimized"}, fresh.ctx, w, services(c.tray)));
        EXPECT_EQ(w.visible, c.shown) << c.tray;
        EXPECT_EQ(fresh.ctx.slot<DesktopProcessValues>().desktopLaunchedHidden, c.hidden);
        EXPECT_EQ(fresh.ctx.slot<DesktopProcessValues>().desktopTrayReady, c.tray);
        r.guard.reset();
    }
}

TEST_F(EntryTest, SavedBoundsRestoredOnlyWhenReachable)
{
    for (const bool reachable : {true, false}) {
        test::TestRuntime fresh;
        FakeWindow w;
        auto s = services();
        s.loadWindowBounds = []() -> QCoro::Task<std::optional<QRect>> { co_return QRect(5000, 40, 1200, 800); };
        s.isReachable = [reachable](const QRect&) { return reachable; };
        auto r = fresh.drive(desktopMain({}, fresh.ctx, w, std::move(s)));
        EXPECT_EQ(w.options.size, QSize(1200, 800)) << "the saved size is kept either way";
        EXPECT_EQ(w.options.center, !reachable);
        EXPECT_EQ(w.bounds.has_value(), reachable);
        r.guard.reset();
    }
}

TEST_F(EntryTest, SecondInstanceExitsZeroWithoutTouchingTheWindow)
{
    auto firstGuard = SingleInstance::forApp(dir.filePath("support"), runDir(), dir.path());
    int focus = 0;
    ASSERT_TRUE(runTask(firstGuard->becomePrimary([&]() -> QCoro::Task<void> {
        ++focus;
        co_return;
    })));
    auto r = run({}, services());
    EXPECT_EQ(r.outcome, DesktopEntryResult::Outcome::exitProcess);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(window.calls.isEmpty());
    EXPECT_FALSE(order.contains("mount"));
    EXPECT_TRUE(quorvell::test::spinUntil([&] { return focus >= 1; }));
}

TEST_F(EntryTest, EmojiFontSelftestReplacesTheStart)
{
    auto s = services();
    s.loadEmojiFont = [] { return SharedTask<bool>([]() -> QCoro::Task<bool> { co_return false; }()); };
    auto r = run({"--emoji-font-selftest"}, std::move(s));
    EXPECT_EQ(r.outcome, DesktopEntryResult::Outcome::exitProcess);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_FALSE(r.guard);
    EXPECT_TRUE(window.calls.isEmpty());
}

TEST_F(EntryTest, SlowEmojiFontDoesNotHoldTheRootView)
{
    auto s = services();
    auto fontDone = std::make_shared<bool>(false);
    Scheduler* scheduler = &ctx.scheduler();
    s.loadEmojiFont = [fontDone, scheduler] {
        return SharedTask<bool>([](std::shared_ptr<bool> done, Scheduler* sc) -> QCoro::Task<bool> {
            co_await sc->sleep(2000);
            *done = true;
            co_return true;
        }(fontDone, scheduler));
    };
    auto r = run({}, std::move(s));
    EXPECT_NE(r.rootView, nullptr);
    EXPECT_EQ(lastWaitMs, 300) << "the first frame waits 300 ms for the font";
    EXPECT_FALSE(*fontDone) << "mounted while the font was still loading";
    advanceMs(1700);
    EXPECT_TRUE(*fontDone) << "the font goes on loading";
}

TEST_F(EntryTest, ChildWindowSelftestRunsAfterMount)
{
    auto s = services();
    bool ran = false;
    s.childWindowSelftest = [&] { ran = true; };
    auto r = run({"--child-window-selftest"}, std::move(s));
    EXPECT_FALSE(ran);
    advanceMs(0);
    EXPECT_TRUE(ran);
}

TEST_F(EntryTest, FailingTrayActionsAreLogged)
{
    auto s = services(true);
    DesktopTrayActions actions;
    s.installTray = [&actions](DesktopTrayActions a, QString) -> QCoro::Task<bool> {
        actions = a;
        co_return true;
    };
    auto r = run({"--minimized"}, std::move(s));
    ASSERT_TRUE(actions.open);
    window.failShow = true;
    actions.open();
    EXPECT_TRUE(test::spinUntil([&] { return countLog("what=tray_open") == 1; }));
    EXPECT_EQ(countLog("event=async.detached_failed"), 1);
}

TEST(DesktopErrorGuard, LogsAndHidesFailingParts)
{
    for (const bool show : {false, true}) {
        ManualClock clock;
        DiagLog log(clock);
        QStringList lines;
        log.setSink([&](const QString&, const QString& line) { lines << line; });
        DesktopErrorGuard guard(log, show);
        int previous = 0;
        guard.install([&](const DesktopErrorGuard::WidgetError&) { ++previous; });
        const DesktopErrorGuard::WidgetError err{"widgets", "", "bad layout\nmore", "paint"};
        guard.report(err);
        ASSERT_EQ(lines.size(), 1);
        EXPECT_EQ(lines[0], "event=ui.widget_error lib=widgets ctx=- err=bad_layout at=paint");
        EXPECT_EQ(previous, 1);
        std::unique_ptr<QWidget> panel(guard.buildErrorPanel(err, nullptr));
        EXPECT_EQ(panel->maximumSize().isNull(), !show);
    }
}

TEST(StartupLanguage, SupportedOrEnglish)
{
    const std::vector<std::pair<QString, QString>> cases
        = {{"de_DE", "de"}, {"pt_BR", "pt"}, {"uk_UA", "uk"}, {"ja_JP", "en"}, {"C", "en"}, {"", "en"}, {"fr", "fr"}};
    for (const auto& [locale, code] : cases) {
        EXPECT_EQ(startupLanguageCode(locale), code) << locale.toStdString();
    }
    // The same languages as the interface's locale list.
    for (const QString& language : supportedAppLanguageCodes()) {
        EXPECT_EQ(startupLanguageCode(language + QStringLiteral("_XX")), language);
    }
}
