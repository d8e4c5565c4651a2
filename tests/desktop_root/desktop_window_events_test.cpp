#include "desktop_root/desktop_activity.h"
#include "desktop_root/desktop_root_controller.h"
#include "desktop_root/desktop_root_seams.h"
#include "desktop_root/desktop_root_state.h"
#include "desktop_root/desktop_ui_prefs.h"
#include "desktop_root/desktop_window_events.h"
#include "desktop_root/desktop_window_state.h"

#include "core/preferences_store.h"
#include "support/test_runtime.h"

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

class FakeWindow final : public DesktopWindowHost {
public:
    bool preventClose() const override { return prevent; }
    bool isVisible() const override { return visible; }
    QRectF bounds() const override { return rect; }
    void hide() override
    {
        visible = false;
        calls << QStringLiteral("hide");
    }
    void showAndFocus() override
    {
        visible = true;
        calls << QStringLiteral("show");
    }
    void destroy() override { calls << QStringLiteral("destroy"); }

    bool prevent = true;
    bool visible = true;
    QRectF rect{10, 20, 1200, 800};
    QStringList calls;
};

struct WindowFixture {
    WindowFixture()
        : prefs(rt.installPrefs())
        , ui(DesktopUiPrefs::of(rt.ctx))
        , activity(DesktopActivity::of(rt.ctx))
        , events(rt.ctx.scheduler(), window, activity, ui, &prefs)
    {
        ui.load(&prefs);
        events.setTrayInstalled(true);
        events.setQuitSteps({[this] { log << QStringLiteral("cleanup"); },
            [this]() -> QCoro::Task<void> {
                log << QStringLiteral("shutdown");
                co_await rt.ctx.scheduler().sleep(shutdownMs);
            },
            [this] { window.destroy(); }, [this](int code) { log << QStringLiteral("exit %1").arg(code); }});
    }
    TestRuntime rt;
    PreferencesStore& prefs;
    DesktopUiPrefs& ui;
    DesktopActivity& activity;
    FakeWindow window;
    DesktopWindowEvents events;
    QStringList log;
    int64_t shutdownMs = 100;
};

TEST(DesktopWindowEvents, CloseHidesToTheTrayOrQuits)
{
    struct Case {
        const char* name;
        bool prevent;
        bool visible;
        bool tray;
        bool closeToTray;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"hides", true, true, true, true, "hide"},
        {"preference off: quits", true, true, true, false, "destroy"},
        {"no tray: quits", true, true, false, true, "destroy"},
        {"already hidden: quits", true, false, true, true, "destroy"},
        {"not held: the window closes by itself", false, true, true, true, ""},
    };
    for (const Case& c : cases) {
        WindowFixture f;
        f.window.prevent = c.prevent;
        f.window.visible = c.visible;
        f.events.setTrayInstalled(c.tray);
        f.ui.setCloseToTray(c.closeToTray);
        f.events.onWindowClose();
        f.rt.advanceMs(5'000);
        EXPECT_EQ(f.window.calls.join(QLatin1Char(',')), QString::fromLatin1(c.expected)) << c.name;
        if (QString::fromLatin1(c.expected) == QLatin1String("hide")) {
            EXPECT_FALSE(f.activity.visible()) << c.name;
        }
    }
}

TEST(DesktopWindowEvents, QuitRunsOnceShutsDownFirstAndHasABackstop)
{
    WindowFixture f;
    auto first = startTask(f.events.quit());
    auto second = startTask(f.events.quit());
    EXPECT_TRUE(second.done());
    f.rt.advanceMs(100);
    ASSERT_TRUE(first.done());
    EXPECT_EQ(f.log, (QStringList{QStringLiteral("cleanup"), QStringLiteral("shutdown")}));
    EXPECT_EQ(f.window.calls, QStringList{QStringLiteral("destroy")});
    f.rt.advanceMs(10'000);
    EXPECT_FALSE(f.log.contains(QStringLiteral("exit 0"))) << "the backstop was cancelled";

    WindowFixture hanging;
    hanging.shutdownMs = 60'000;
    auto stuck = startTask(hanging.events.quit());
    hanging.rt.advanceMs(3'000);
    EXPECT_TRUE(hanging.log.contains(QStringLiteral("exit 0"))) << "a shutdown that hangs ends at 3 s";
    hanging.rt.advanceMs(60'000);
}

TEST(DesktopWindowEvents, TheFrameIsSavedOnceTheWindowRestsAndMinimisingKeepsTheFocus)
{
    WindowFixture f;
    for (int i = 0; i < 10; ++i) {
        f.window.rect.translate(3, 0);
        f.events.onWindowMovedOrResized();
        f.rt.advanceMs(100);
        EXPECT_FALSE(f.prefs.getDouble(DesktopWindowState::kX).has_value());
    }
    f.rt.advanceMs(500);
    EXPECT_EQ(f.prefs.getDouble(DesktopWindowState::kX), std::optional<double>(40));

    f.events.onWindowMinimize();
    EXPECT_FALSE(f.activity.visible());
    EXPECT_TRUE(f.activity.focused()) << "minimising does not change the focus";
    f.events.onWindowRestore();
    EXPECT_TRUE(f.activity.visible());
    const int64_t epoch = f.events.focusEpoch();
    f.events.onWindowBlur();
    f.events.onWindowFocus();
    EXPECT_EQ(f.events.focusEpoch(), epoch + 2);
}

class QuitController final : public DesktopRootController {
public:
    explicit QuitController(RuntimeContext& ctx, QStringList* log)
        : _ctx(ctx)
        , _log(log)
    {
    }
    QCoro::Task<void> init() override { co_return; }
    QCoro::Task<void> dispose() override
    {
        _log->append(QStringLiteral("controller.dispose"));
        co_return;
    }
    bool relayOnline() const override { return true; }
    qint64 inboxCatchUpRemaining() const override { return 0; }
    ChangeHub& changes() override { return _ctx.changes(); }
    void setForeground(bool) override { }
    QCoro::Task<std::optional<QString>> localValueGet(QString) override { co_return std::nullopt; }
    QCoro::Task<void> localValueSet(QString, QString) override { co_return; }

private:
    RuntimeContext& _ctx;
    QStringList* _log;
};

class DraftSeams final : public DesktopRootSeams {
public:
    explicit DraftSeams(QStringList* log)
        : _log(log)
    {
    }
    QCoro::Task<void> detachDrafts() override
    {
        _log->append(QStringLiteral("drafts.flushed"));
        co_return;
    }

private:
    QStringList* _log;
};

TEST(DesktopWindowEvents, QuittingFlushesDraftsAndDisposesTheControllerBeforeTheWindowGoes)
{
    WindowFixture f;
    QStringList order;
    DesktopRootState root(
        f.rt.ctx,
        [&]() -> std::shared_ptr<DesktopRootController> { return std::make_shared<QuitController>(f.rt.ctx, &order); },
        std::make_shared<DraftSeams>(&order));
    root.start();
    f.rt.advanceMs(10);
    ASSERT_TRUE(root.ready());
    f.events.setQuitSteps({{}, [&]() -> QCoro::Task<void> { co_await root.shutdown(); },
        [&] { order << QStringLiteral("window.destroy"); }, [&](int) { order << QStringLiteral("exit"); }});
    f.rt.drive(f.events.quit());
    EXPECT_EQ(order,
        (QStringList{
            QStringLiteral("drafts.flushed"), QStringLiteral("controller.dispose"), QStringLiteral("window.destroy")}));
    EXPECT_TRUE(root.isDisposed());
}

} // namespace
} // namespace quorvell::test
