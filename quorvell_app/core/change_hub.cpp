#include "core/change_hub.h"

#include <QMetaObject>

namespace quorvell {

namespace {
QString keyOf(const Change& change)
{
    return change.what + QChar(0x1f) + change.id;
}
} // namespace

ChangeHub::ChangeHub(QObject* parent)
    : QObject(parent)
{
}

ChangeHub::~ChangeHub() = default;

void ChangeHub::add(const QString& what, const QString& id)
{
    _add(Change{what, id});
}

void ChangeHub::_add(const Change& change)
{
    std::lock_guard lock(_mutex);
    if (_closed || change.what.isEmpty()) {
        return;
    }
    // Every named change of the turn is kept for its event: a change that
    // lands while the event is already scheduled rides on it.
    const QString key = keyOf(change);
    if (!_seen.contains(key)) {
        _seen.insert(key);
        _changes.append(change);
    }
    if (_pending) {
        return;
    }
    _pending = true;
    // A queued call runs on a later turn of the hub's thread, whichever
    // thread asked; it is dropped with the hub.
    QMetaObject::invokeMethod(this, &ChangeHub::_deliver, Qt::QueuedConnection);
}

void ChangeHub::_deliver()
{
    QList<Change> changes;
    {
        std::lock_guard lock(_mutex);
        _pending = false;
        if (_closed) {
            return;
        }
        changes.swap(_changes);
        _seen.clear();
    }
    // Outside the lock: a listener's add() schedules the next event.
    Q_EMIT changed(changes);
}

bool ChangeHub::isClosed() const
{
    std::lock_guard lock(_mutex);
    return _closed;
}

void ChangeHub::close()
{
    std::lock_guard lock(_mutex);
    _closed = true;
    _changes.clear();
    _seen.clear();
}

DelayedChange::DelayedChange(Scheduler& scheduler, ChangeHub& hub, int64_t delayMs)
    : _scheduler(scheduler)
    , _hub(&hub)
    , _delayMs(delayMs)
{
}

DelayedChange::~DelayedChange()
{
    cancel();
}

void DelayedChange::request(const QString& what, const QString& id)
{
    const Change change{what, id};
    if (!_pending.contains(change)) {
        _pending.append(change);
    }
    _start();
}

void DelayedChange::_start()
{
    if (_timer) {
        return;
    }
    _timer = _scheduler.singleShot(_delayMs, [this] { _fire(); });
}

void DelayedChange::_fire()
{
    _timer.reset();
    const QList<Change> pending = std::exchange(_pending, {});
    if (!_hub || _hub->isClosed()) {
        return;
    }
    for (const auto& change : pending) {
        _hub->add(change.what, change.id);
    }
}

void DelayedChange::cancel()
{
    if (_timer) {
        _scheduler.cancel(*_timer);
        _timer.reset();
    }
    _pending.clear();
}

} // namespace quorvell
