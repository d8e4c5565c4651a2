#include "window_visibility_bridge.h"

#include <QEvent>

WindowVisibilityBridge::WindowVisibilityBridge(QWidget& window, QObject* parent)
    : QObject(parent)
    , _window(&window)
{
    window.installEventFilter(this);
}

WindowVisibilityBridge::~WindowVisibilityBridge()
{
    if (_window) {
        _window->removeEventFilter(this);
    }
}

void WindowVisibilityBridge::setHandler(std::function<void(bool)> handler)
{
    _handler = std::move(handler);
    // A new receiver starts from a visible window.
    _reported = true;
    report();
}

bool WindowVisibilityBridge::windowVisible() const
{
    return _window && _window->isVisible() && !_window->isMinimized();
}

bool WindowVisibilityBridge::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == _window) {
        switch (event->type()) {
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::WindowStateChange:
        case QEvent::ActivationChange:
            report();
            break;
        default:
            break;
        }
    }
    return QObject::eventFilter(watched, event);
}

void WindowVisibilityBridge::report()
{
    const bool visible = windowVisible();
    if (visible == _reported || !_handler) {
        return;
    }
    _reported = visible;
    // A copy: the handler may replace itself.
    const auto handler = _handler;
    handler(visible);
}
