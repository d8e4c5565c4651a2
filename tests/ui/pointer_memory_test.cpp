#include "ui/pointer_memory.h"

#include <QCoreApplication>
#include <QMouseEvent>
#include <QWidget>

#include <gtest/gtest.h>

using namespace quorvell;

namespace {

class Pressable : public QWidget {
public:
    int presses = 0;

protected:
    void mousePressEvent(QMouseEvent*) override { ++presses; }
};

void press(QWidget* w, QPoint pos)
{
    QMouseEvent e(QEvent::MouseButtonPress, pos, w->mapToGlobal(pos), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &e);
}

} // namespace

// Remembers the global position of the last press anywhere, only once
// installed, and never takes the press from its receiver.
TEST(PointerMemory, RemembersTheLastPressInGlobalCoordinates)
{
    Pressable window;
    window.setGeometry(100, 50, 200, 150);
    window.show();
    auto* child = new Pressable;
    child->setParent(&window);
    child->setGeometry(40, 40, 100, 80);
    child->show();

    DPointerMemory memory;
    press(&window, {10, 10});
    EXPECT_EQ(memory.lastPointerDown(), std::nullopt);

    memory.install();
    memory.install(); // later calls do nothing
    EXPECT_TRUE(memory.isInstalled());
    press(&window, {20, 30});
    EXPECT_EQ(memory.lastPointerDown(), window.mapToGlobal(QPoint(20, 30)));
    press(child, {5, 6});
    EXPECT_EQ(memory.lastPointerDown(), child->mapToGlobal(QPoint(5, 6)));
    EXPECT_EQ(window.presses, 2);
    EXPECT_EQ(child->presses, 1);
}
