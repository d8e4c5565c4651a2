#pragma once

#include "core/scheduler.h"

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QWidget>

#include <optional>

namespace quorvell {

struct GestureSettings {
    // A press becomes a drag once the pointer moved this far (pixels).
    int dragThresholdPx = 4;
    // A second tap within this time and distance is a double tap.
    int64_t doubleTapMs = 300;
    int doubleTapSlopPx = 8;
    // A press held this long without moving away is a long press.
    int64_t longPressMs = 500;
};

// Turns the left-button mouse events and hover of one widget into gestures.
// Timers run on the window's scheduler (UiEnvironment), so tests drive them
// in virtual time. While double taps are listened for, a single tap waits
// out the double-tap time before it is reported.
class GestureDetector : public QObject {
    Q_OBJECT
public:
    explicit GestureDetector(QWidget* target, GestureSettings settings = {});
    ~GestureDetector() override;

    void setDoubleTapEnabled(bool on) { _doubleTapEnabled = on; }
    bool isHovered() const { return _hovered; }
    bool isDragging() const { return _dragging; }

Q_SIGNALS:
    void tap(QPoint pos);
    void doubleTap(QPoint pos);
    void longPress(QPoint pos);
    void dragStart(QPoint pos);
    void dragUpdate(QPoint pos, QPoint delta);
    void dragEnd(QPoint pos);
    void hoverChanged(bool hovered);
    void hoverMove(QPoint pos);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    Scheduler& _scheduler() const;
    void _cancelTimer(std::optional<Scheduler::TimerId>& timer);
    void _setHovered(bool on);

    QPointer<QWidget> _target;
    GestureSettings _settings;
    bool _doubleTapEnabled = false;
    bool _pressed = false;
    bool _dragging = false;
    bool _longPressed = false;
    bool _hovered = false;
    QPoint _downPos;
    QPoint _lastPos;
    std::optional<Scheduler::TimerId> _longPressTimer;
    std::optional<Scheduler::TimerId> _tapTimer; // a first tap waiting for a second
    QPoint _firstTapPos;
};

} // namespace quorvell
