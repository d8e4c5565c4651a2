#include "ui/pointer_memory.h"

#include <QCoreApplication>
#include <QMouseEvent>
#include <QTabletEvent>
#include <QTouchEvent>

namespace quorvell {

void DPointerMemory::install()
{
    if (_installed || QCoreApplication::instance() == nullptr) {
        return;
    }
    QCoreApplication::instance()->installEventFilter(this);
    _installed = true;
}

bool DPointerMemory::eventFilter(QObject*, QEvent* event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::TabletPress:
    case QEvent::TouchBegin: {
        const auto* pointer = static_cast<const QPointerEvent*>(event);
        if (!pointer->points().isEmpty()) {
            _last = pointer->points().first().globalPosition().toPoint();
        }
        break;
    }
    default:
        break;
    }
    return false;
}

} // namespace quorvell
