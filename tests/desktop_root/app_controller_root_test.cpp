#include "desktop_root/app_controller_root.h"
#include "desktop_root/desktop_root_state.h"
#include "desktop_root/desktop_view_model.h"

#include "app/app_controller.h"
#include "support/test_runtime.h"

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

// The real controller behind the root: a fresh installation boots to ready
// (no account yet, so nothing reaches for a server), a restart replaces the
// controller, and its relay state reaches the root's sync phase.
TEST(AppControllerRoot, TheRootBootsAndRestartsTheRealController)
{
    TestRuntime rt;
    rt.installPrefs();
    std::vector<AppControllerRoot*> made;
    DesktopRootState root(
        rt.ctx,
        [&]() -> std::shared_ptr<DesktopRootController> {
            auto c = std::make_shared<AppControllerRoot>(rt.ctx);
            made.push_back(c.get());
            return c;
        },
        nullptr);
    root.start();
    // The store opens on its own thread: real time for its answers, virtual
    // time for the timers.
    for (int i = 0; i < 100 && !root.ready() && root.bootError().isEmpty(); ++i) {
        spinUntil([&] { return root.ready(); }, 100);
        rt.advanceMs(50);
    }
    ASSERT_TRUE(root.ready()) << root.bootError().toStdString();
    ASSERT_NE(root.viewModel(), nullptr);
    EXPECT_EQ(root.syncStatus()->status().phase, DesktopSyncPhase::connecting);
    Q_EMIT made[0]->controller().relayConnectionChanged(true);
    EXPECT_EQ(root.syncStatus()->status().phase, DesktopSyncPhase::syncing);

    rt.drive(root.restart());
    EXPECT_EQ(made.size(), 2u);
    EXPECT_TRUE(root.ready()) << root.bootError().toStdString();
    EXPECT_EQ(root.controller(), made[1]);
    rt.drive(dynamic_cast<AppControllerRoot*>(root.controller())->controller().dispose());
}

} // namespace
} // namespace quorvell::test
