#pragma once

// A shown, active window in virtual time carrying a colour set, with helpers
// that send the pointer and the keyboard to what lies under a point.

#include "design/colors.h"
#include "ui/ui_fixture.h"

#include <QApplication>
#include <QEnterEvent>
#include <QKeyEvent>
#include <QMouseEvent>

namespace quorvell::test {

class DesignFixture : public UiFixture {
protected:
    DesignFixture()
    {
        window.resize(800, 600);
        DColors::carry(DColorSet::builtinDark(), &window);
        QApplication::setActiveWindow(&window);
        drain();
    }
    ~DesignFixture() override
    {
        // Let overlays finish what they queued while the window still exists.
        frames(30);
        drain();
    }

    QWidget* at(QPointF windowPos) { return window.childAt(windowPos.toPoint()); }
    void sendMouse(QEvent::Type type, QPointF windowPos, Qt::MouseButton button)
    {
        QWidget* target = at(windowPos);
        if (target == nullptr) {
            target = &window;
        }
        const QPointF local = target->mapFrom(&window, windowPos);
        const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
        QMouseEvent e(type, local, windowPos, window.mapToGlobal(windowPos), button, buttons, Qt::NoModifier);
        QApplication::sendEvent(target, &e);
    }
    void click(QPointF windowPos, Qt::MouseButton button = Qt::LeftButton)
    {
        sendMouse(QEvent::MouseButtonPress, windowPos, button);
        sendMouse(QEvent::MouseButtonRelease, windowPos, button);
        drain();
    }
    static QPointF centreOf(QWidget* w) { return QPointF(w->mapTo(w->window(), w->rect().center())); }
    void clickOn(QWidget* w) { click(centreOf(w)); }
    static void enter(QWidget* w)
    {
        QEnterEvent e(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
        QApplication::sendEvent(w, &e);
    }
    static void leave(QWidget* w)
    {
        QEvent e(QEvent::Leave);
        QApplication::sendEvent(w, &e);
    }
    void key(int k)
    {
        QWidget* target = QApplication::focusWidget();
        if (target == nullptr) {
            target = &window;
        }
        QKeyEvent press(QEvent::KeyPress, k, Qt::NoModifier);
        QApplication::sendEvent(target, &press);
        drain();
    }
    // Until the route animations and what they queued have settled.
    void settle(int n = 30)
    {
        frames(n);
        drain();
    }
};

} // namespace quorvell::test
