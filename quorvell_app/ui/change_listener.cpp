#include "ui/change_listener.h"

#include <QEvent>

#include <utility>

namespace quorvell {

ChangeListener::ChangeListener(ChangeHub& hub, QWidget* widget, QStringList whats, Handler onChanges)
    : QObject(widget)
    , _widget(widget)
    , _whats(std::move(whats))
    , _onChanges(std::move(onChanges))
{
    connect(&hub, &ChangeHub::changed, this, &ChangeListener::_onChanged);
    widget->installEventFilter(this);
}

void ChangeListener::_onChanged(const QList<Change>& changes)
{
    for (const Change& c : changes) {
        if (!_whats.isEmpty() && !_whats.contains(c.what)) {
            continue;
        }
        const QString key = c.what + QChar(0x1f) + c.id;
        if (!_pendingKeys.contains(key)) {
            _pendingKeys.insert(key);
            _pending.append(c);
        }
    }
    // isVisible() is false while any ancestor is hidden: the Show event of
    // the widget itself comes when the whole chain shows again.
    if (_widget->isVisible()) {
        _deliver();
    }
}

void ChangeListener::_deliver()
{
    if (!hasPending()) {
        return;
    }
    const QList<Change> changes = std::exchange(_pending, {});
    _pendingKeys.clear();
    // The handler may delete the widget and this listener with it: it runs
    // from a copy, and nothing of this object is touched after the call.
    const Handler handler = _onChanges;
    handler(changes);
}

bool ChangeListener::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == _widget && event->type() == QEvent::Show && _widget->isVisible()) {
        _deliver();
    }
    return false;
}

} // namespace quorvell
