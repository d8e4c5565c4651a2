// The window's visibility as the logic sees it: shown and not minimised,
// each change reported once, a hidden window reported as soon as a handler
// is installed (the receiver starts from a visible one).
#include "window_visibility_bridge.h"

#include <QCoreApplication>
#include <QWidget>

#include <gtest/gtest.h>

#include <vector>

namespace {

class WindowVisibility : public ::testing::Test {
protected:
    WindowVisibility()
    {
        bridge.setHandler([this](bool visible) { reports.push_back(visible); });
    }
    // Delivers what the window system posted (state changes come as events).
    static void settle() { QCoreApplication::processEvents(); }

    QWidget window;
    WindowVisibilityBridge bridge{window};
    std::vector<bool> reports;
};

TEST_F(WindowVisibility, ShowHideAndMinimiseAreReportedOncePerChange)
{
    // Not shown yet: reported hidden at once.
    EXPECT_EQ(reports, std::vector<bool>{false});

    window.show();
    settle();
    window.show(); // already shown: no report
    window.raise();
    window.activateWindow(); // activation alone changes nothing
    settle();
    EXPECT_EQ(reports, (std::vector<bool>{false, true}));

    window.showMinimized();
    settle();
    EXPECT_TRUE(window.isMinimized());
    EXPECT_FALSE(bridge.windowVisible());
    window.showNormal();
    settle();
    window.hide();
    settle();
    window.hide();
    settle();
    EXPECT_EQ(reports, (std::vector<bool>{false, true, false, true, false}));
}

TEST_F(WindowVisibility, ARemovedHandlerHearsNothingAndANewOneStartsFromVisible)
{
    window.show();
    settle();
    ASSERT_EQ(reports, (std::vector<bool>{false, true}));

    bridge.setHandler(nullptr);
    window.hide();
    settle();
    window.show();
    settle();
    EXPECT_EQ(reports.size(), 2u);

    // Installed while the window is shown: nothing to tell yet.
    std::vector<bool> second;
    bridge.setHandler([&](bool visible) { second.push_back(visible); });
    EXPECT_TRUE(second.empty());
    window.hide();
    settle();
    EXPECT_EQ(second, std::vector<bool>{false});
    EXPECT_EQ(reports.size(), 2u);
}

} // namespace
