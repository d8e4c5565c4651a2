#pragma once

#include "core/scheduler.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <cstdint>
#include <mutex>
#include <optional>

namespace quorvell {

// One thing that changed: its topic (a name its owner defines, such as
// "local_state" or "settings") and which item (a conversation id, a setting's
// key, or empty when the topic has one item).
struct Change {
    QString what;
    QString id;
    bool operator==(const Change& other) const { return what == other.what && id == other.id; }
    // "what:id", or "what" alone for a topic without items.
    QString topic() const { return id.isEmpty() ? what : what + QLatin1Char(':') + id; }
};

// The one way state changes reach the interface, one per runtime. Every
// change is named. The changes added during one turn of the event loop, on
// any thread, reach the listeners as exactly one changed() on a later turn,
// on the thread the hub belongs to (the interface thread), each distinct
// change listed once; a change made on another thread is posted there, never
// delivered where it was made. An add() made by a listener while it handles
// changed() gives another event on a later turn. Listeners re-read what
// their topics name: they must not assume one event per change.
class ChangeHub : public QObject {
    Q_OBJECT
public:
    explicit ChangeHub(QObject* parent = nullptr);
    ~ChangeHub() override;

    // Names one change for this turn's event, which lists each distinct
    // change once, in the order they were first added. Any thread; never
    // throws; nothing after close(). A change without a topic names nothing
    // a listener could follow: it is dropped, never read as "anything
    // changed".
    void add(const QString& what, const QString& id = QString());

    bool isClosed() const;
    // Ends delivery: later add() calls and an event already scheduled deliver nothing.
    void close();

Q_SIGNALS:
    void changed(const QList<quorvell::Change>& changes);

private:
    void _add(const Change& change);
    void _deliver();

    mutable std::mutex _mutex;
    bool _closed = false;
    bool _pending = false;
    QList<Change> _changes;
    QSet<QString> _seen;
};

// Raises a change on the hub a fixed time after the first request of a
// window; requests while that timer runs ride on it, and the first request
// after it fired starts a new window. The change still goes through
// ChangeHub::add(), so it merges with the other changes of its turn. For
// bursts of background changes; the changes requested in a window are
// raised together when it ends. Use on the scheduler's thread.
class DelayedChange {
public:
    DelayedChange(Scheduler& scheduler, ChangeHub& hub, int64_t delayMs);
    ~DelayedChange();
    DelayedChange(const DelayedChange&) = delete;
    DelayedChange& operator=(const DelayedChange&) = delete;

    void request(const QString& what, const QString& id = QString());
    // True while a window's timer has not fired yet.
    bool isActive() const { return _timer.has_value(); }
    // Drops the pending change (the owner's dispose does this first).
    void cancel();

private:
    void _start();
    void _fire();

    Scheduler& _scheduler;
    QPointer<ChangeHub> _hub;
    int64_t _delayMs;
    std::optional<Scheduler::TimerId> _timer;
    QList<Change> _pending;
};

} // namespace quorvell
