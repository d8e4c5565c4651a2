#include "ui/gesture_detector.h"

#include "ui/ui_environment.h"

#include <QEnterEvent>
#include <QMouseEvent>

namespace quorvell {

GestureDetector::GestureDetector(QWidget* target, GestureSettings settings)
    : QObject(target)
    , _target(target)
    , _settings(settings)
{
    target->setMouseTracking(true);
    target->setAttribute(Qt::WA_Hover);
    target->installEventFilter(this);
}

GestureDetector::~GestureDetector()
{
    if (_target) {
        _cancelTimer(_longPressTimer);
        _cancelTimer(_tapTimer);
    }
}

Scheduler& GestureDetector::_scheduler() const
{
    return *UiEnvironment::of(_target).scheduler;
}

void GestureDetector::_cancelTimer(std::optional<Scheduler::TimerId>& timer)
{
    if (timer) {
        _scheduler().cancel(*timer);
        timer.reset();
    }
}

void GestureDetector::_setHovered(bool on)
{
    if (on != _hovered) {
        _hovered = on;
        Q_EMIT hoverChanged(on);
    }
}

bool GestureDetector::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != _target) {
        return false;
    }
    switch (event->type()) {
    case QEvent::Enter:
        _setHovered(true);
        break;
    case QEvent::Leave:
        _setHovered(false);
        break;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: { // Qt's double click stands for a second press
        auto* e = static_cast<QMouseEvent*>(event);
        if (e->button() != Qt::LeftButton) {
            break;
        }
        _pressed = true;
        _dragging = false;
        _longPressed = false;
        _downPos = _lastPos = e->position().toPoint();
        _cancelTimer(_longPressTimer);
        _longPressTimer = _scheduler().singleShot(_settings.longPressMs, [this] {
            _longPressTimer.reset();
            if (_pressed && !_dragging) {
                _longPressed = true;
                _cancelTimer(_tapTimer);
                Q_EMIT longPress(_downPos);
            }
        });
        break;
    }
    case QEvent::MouseMove: {
        auto* e = static_cast<QMouseEvent*>(event);
        const QPoint pos = e->position().toPoint();
        if (!_pressed) {
            _setHovered(true);
            Q_EMIT hoverMove(pos);
            break;
        }
        if (!_dragging && (pos - _downPos).manhattanLength() >= _settings.dragThresholdPx && !_longPressed) {
            _dragging = true;
            _cancelTimer(_longPressTimer);
            Q_EMIT dragStart(_downPos);
        }
        if (_dragging) {
            const QPoint delta = pos - _lastPos;
            _lastPos = pos;
            Q_EMIT dragUpdate(pos, delta);
        }
        break;
    }
    case QEvent::MouseButtonRelease: {
        auto* e = static_cast<QMouseEvent*>(event);
        if (e->button() != Qt::LeftButton || !_pressed) {
            break;
        }
        _pressed = false;
        _cancelTimer(_longPressTimer);
        const QPoint pos = e->position().toPoint();
        if (_dragging) {
            _dragging = false;
            Q_EMIT dragEnd(pos);
        } else if (_longPressed) {
            _longPressed = false;
        } else if (!_doubleTapEnabled) {
            Q_EMIT tap(pos);
        } else if (_tapTimer && (pos - _firstTapPos).manhattanLength() <= _settings.doubleTapSlopPx) {
            _cancelTimer(_tapTimer);
            Q_EMIT doubleTap(pos);
        } else {
            if (_tapTimer) { // a second tap too far away: the first stands alone
                _cancelTimer(_tapTimer);
                Q_EMIT tap(_firstTapPos);
            }
            _firstTapPos = pos;
            _tapTimer = _scheduler().singleShot(_settings.doubleTapMs, [this] {
                _tapTimer.reset();
                Q_EMIT tap(_firstTapPos);
            });
        }
        break;
    }
    default:
        break;
    }
    return false;
}

} // namespace quorvell
