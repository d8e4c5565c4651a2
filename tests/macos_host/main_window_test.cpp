#include "main_window.h"
#include "support/coro_test.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

using quorvell::test::spinUntil;

// What the host waits for before it starts the controller: told once, after
// the first frame, and never for a window that was not painted.
TEST(MainWindowFirstPaint, ToldOnceAfterTheFirstFrame)
{
    MainWindow window;
    QSignalSpy painted(&window, &MainWindow::firstPainted);
    window.resize(400, 300);
    EXPECT_FALSE(window.hasPainted());
    EXPECT_EQ(painted.count(), 0);

    window.QWidget::show();
    ASSERT_TRUE(spinUntil([&] { return painted.count() == 1; }, 5000));
    EXPECT_TRUE(window.hasPainted());

    // Later frames are not first frames.
    window.repaint();
    window.update();
    window.resize(500, 300);
    window.repaint();
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(painted.count(), 1);
}
