// What every control builds on: hover, press and tap, the painted base,
// secondary clicks and the accessibility of painted controls.

#include "design/controls.h"

#include "design/motion.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEnterEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

namespace quorvell {

// ---- hover listener

HoverListener::HoverListener(QWidget* target)
    : QObject(target)
    , _target(target)
{
    target->setAttribute(Qt::WA_Hover);
    target->installEventFilter(this);
}

void HoverListener::setOnTap(std::function<void()> onTap)
{
    _onTap = std::move(onTap);
    if (auto* control = qobject_cast<DControl*>(_target.data())) {
        control->syncFocusPolicy(static_cast<bool>(_onTap));
    }
    if (!_onTap && _pressed) {
        _set(_hovered, false);
    }
}

void HoverListener::activate()
{
    if (_onTap) {
        auto tap = _onTap; // the handler may delete the control
        tap();
    }
}

void HoverListener::_set(bool hovered, bool pressed)
{
    if (hovered == _hovered && pressed == _pressed) {
        return;
    }
    _hovered = hovered;
    _pressed = pressed;
    Q_EMIT changed();
}

bool HoverListener::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != _target) {
        return false;
    }
    switch (event->type()) {
    case QEvent::Enter:
        _set(true, _pressed);
        break;
    case QEvent::Leave:
        _set(false, false);
        break;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
        auto* e = static_cast<QMouseEvent*>(event);
        if (e->button() == Qt::RightButton && _onSecondary) {
            _onSecondary(_target->mapTo(_target->window(), e->position()));
            return true;
        }
        if (e->button() == Qt::LeftButton && _onTap) {
            _set(true, true);
            return true;
        }
        break;
    }
    case QEvent::MouseButtonRelease: {
        auto* e = static_cast<QMouseEvent*>(event);
        if (e->button() == Qt::LeftButton && _pressed) {
            const bool inside = _target->rect().contains(e->position().toPoint());
            _set(inside, false);
            if (inside && _onTap) {
                auto tap = _onTap; // the handler may delete the control
                tap();
            }
            return true;
        }
        break;
    }
    default:
        break;
    }
    return false;
}

// ---- base

DControl::DControl(QWidget* parent)
    : QWidget(parent)
    , _hover(new HoverListener(this))
{
    DColors::follow(this, [this] { update(); });
    setFocusPolicy(Qt::NoFocus);
}

void DControl::syncFocusPolicy(bool interactive)
{
    setFocusPolicy(interactive ? Qt::TabFocus : Qt::NoFocus);
    if (!interactive && hasFocus()) {
        clearFocus();
    }
}

void DControl::focusInEvent(QFocusEvent* event)
{
    const Qt::FocusReason r = event->reason();
    _keyboardFocus = r == Qt::TabFocusReason || r == Qt::BacktabFocusReason || r == Qt::ShortcutFocusReason;
    update();
    QWidget::focusInEvent(event);
}

void DControl::focusOutEvent(QFocusEvent* event)
{
    _keyboardFocus = false;
    update();
    QWidget::focusOutEvent(event);
}

void DControl::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Space:
    case Qt::Key_Enter:
    case Qt::Key_Return:
        if (event->modifiers() & ~Qt::KeypadModifier) {
            break;
        }
        if (_hover->hasTap()) {
            _keyboardFocus = true;
            if (!event->isAutoRepeat()) {
                _hover->activate();
            }
            event->accept();
            return;
        }
        break;
    default:
        break;
    }
    QWidget::keyPressEvent(event);
}

void DControl::paintFocusRing(QPainter& p, const QRectF& shape, double radius) const
{
    if (!showsFocusRing()) {
        return;
    }
    const auto& c = colors();
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(Qt::NoBrush);
    const QRectF outer = shape.adjusted(1, 1, -1, -1);
    p.setPen(QPen(qc(c.accentPrimary), 2));
    p.drawRoundedRect(outer, std::max(0.0, radius - 1), std::max(0.0, radius - 1));
    const QRectF gap = shape.adjusted(2.5, 2.5, -2.5, -2.5);
    p.setPen(QPen(qc(c.bg), 1.2));
    p.drawRoundedRect(gap, std::max(0.0, radius - 2.5), std::max(0.0, radius - 2.5));
    p.restore();
}

// ---- secondary click

SecondaryClickArea::SecondaryClickArea(QWidget* child, std::function<void(QPointF)> onSecondaryClick)
    : QObject(child)
    , _child(child)
    , _onClick(std::move(onSecondaryClick))
{
    if (_onClick) {
        child->installEventFilter(this);
    }
}

bool SecondaryClickArea::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == _child && event->type() == QEvent::MouseButtonPress) {
        auto* e = static_cast<QMouseEvent*>(event);
        if (e->button() == Qt::RightButton) {
            // Claimed at the press, so it wins over the row's own gestures.
            const QPointF pos = _child->mapTo(_child->window(), e->position());
            auto cb = _onClick;
            cb(pos);
            return true;
        }
    }
    return false;
}

// ---- accessibility

namespace {

class DAccessibleControl : public QAccessibleWidget {
public:
    DAccessibleControl(QWidget* w, QAccessible::Role role)
        : QAccessibleWidget(w, role)
    {
    }
    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        if (auto* sw = qobject_cast<DesktopSwitch*>(widget())) {
            s.checkable = true;
            s.checked = sw->value();
            s.disabled = !sw->hover().hasTap();
        } else if (auto* b = qobject_cast<DControl*>(widget())) {
            s.disabled = !b->hover().hasTap();
        }
        return s;
    }
};

QAccessibleInterface* designAccessibleFactory(const QString& className, QObject* object)
{
    auto* w = qobject_cast<QWidget*>(object);
    if (w == nullptr) {
        return nullptr;
    }
    if (className == QLatin1String("quorvell::DesktopSwitch")) {
        return new DAccessibleControl(w, QAccessible::CheckBox);
    }
    if (className == QLatin1String("quorvell::DesktopButton")
        || className == QLatin1String("quorvell::DesktopIconButton")
        || className == QLatin1String("quorvell::IslandIconButton")) {
        return new DAccessibleControl(w, QAccessible::Button);
    }
    return nullptr;
}

} // namespace

void installDesignAccessibility()
{
    static bool installed = false;
    if (!installed) {
        installed = true;
        QAccessible::installFactory(designAccessibleFactory);
    }
}

} // namespace quorvell
