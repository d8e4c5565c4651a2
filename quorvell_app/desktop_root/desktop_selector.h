#pragma once

#include "core/change_hub.h"
#include "session/controller_timer.h"

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace quorvell {

class DesktopSelectorHub;

// An observable value filled by an asynchronous query of the controller. A
// screen's model sits on selectors, never on the store: the hub re-runs the
// query after the changes it follows, and the selector tells its listeners
// only when the result's signature differs from the last one it published.
class DesktopSelectorBase : public QObject {
    Q_OBJECT
public:
    ~DesktopSelectorBase() override;

    // Runs the query again. While one runs, only marks the selector dirty:
    // the running refresh repeats the query once when it ends. A query that
    // fails keeps the value and drops a refresh asked for meanwhile.
    virtual QCoro::Task<void> refresh() = 0;

    // Unregisters the selector; a query still running publishes nothing.
    void dispose();
    bool isDisposed() const { return _disposed; }
    // Whether a query result was published.
    bool isLoaded() const { return _hasSignature; }
    // The topics the selector follows: a change's topic equal to an entry,
    // starting with an entry that ends in ":", or whose kind equals an entry
    // without ":". None: every pass refreshes it.
    const QStringList& topics() const { return _topics; }
    bool follows(const Change& change) const;

Q_SIGNALS:
    void changed();

protected:
    friend class DesktopSelectorHub;
    DesktopSelectorBase() = default;

    QPointer<DesktopSelectorHub> _hub;
    QStringList _topics;
    bool _disposed = false;
    bool _running = false;
    bool _dirty = false;
    bool _hasSignature = false;
};

template <class T> class DesktopSelector final : public DesktopSelectorBase {
public:
    using Query = std::function<QCoro::Task<T>()>;
    // A cheap comparable text of a result; without one the result itself is
    // compared.
    using Signature = std::function<QString(const T&)>;

    DesktopSelector(T initial, Query query, Signature signature)
        : _value(std::move(initial))
        , _query(std::move(query))
        , _signature(std::move(signature))
    {
        if (_signature) {
            _lastSignature = _signature(_value);
        }
    }

    const T& value() const { return _value; }

    QCoro::Task<void> refresh() override
    {
        if (_disposed) {
            co_return;
        }
        if (_running) {
            _dirty = true;
            co_return;
        }
        _running = true;
        QPointer<DesktopSelectorBase> self(this);
        // The query is copied: the selector may go while it runs.
        Query query = _query;
        Signature signature = _signature;
        for (;;) {
            _dirty = false;
            std::optional<T> result;
            try {
                result.emplace(co_await query());
            } catch (...) {
                if (self) {
                    _running = false;
                }
                co_return;
            }
            if (!self) {
                co_return;
            }
            if (_disposed) {
                _running = false;
                co_return;
            }
            _publish(std::move(*result), signature);
            if (!self) {
                co_return;
            }
            if (!_dirty || _disposed) {
                _running = false;
                co_return;
            }
        }
    }

private:
    void _publish(T result, const Signature& signature)
    {
        if (signature) {
            QString s = signature(result);
            if (_hasSignature && s == _lastSignature) {
                return;
            }
            _lastSignature = std::move(s);
        } else if (_hasSignature && result == _value) {
            return;
        }
        _hasSignature = true;
        _value = std::move(result);
        Q_EMIT changed();
    }

    T _value;
    Query _query;
    Signature _signature;
    QString _lastSignature;
};

// Re-runs the registered selectors after the runtime's named changes: one
// pass 150 ms after the last change of a burst (at least the burst throttle
// apart while one is set, as while a large inbox backlog is caught up),
// nothing while paused (the window hidden) and a full pass when it shows
// again. A pass refreshes the selectors without topics and those whose
// topics met a change since the previous pass.
class DesktopSelectorHub : public QObject {
    Q_OBJECT
public:
    static constexpr int64_t kCoalesceMs = 150;

    DesktopSelectorHub(ChangeHub& changes, Scheduler& scheduler, QObject* parent = nullptr);
    ~DesktopSelectorHub() override;

    // Follows the change hub (once).
    void start();

    // Registers a selector and starts its first query at once. The caller
    // owns it and disposes it; disposing the hub disposes what is left.
    template <class T>
    std::shared_ptr<DesktopSelector<T>> select(T initial, typename DesktopSelector<T>::Query query,
        typename DesktopSelector<T>::Signature signature = {}, QStringList topics = {})
    {
        auto selector
            = std::make_shared<DesktopSelector<T>>(std::move(initial), std::move(query), std::move(signature));
        _register(selector.get(), std::move(topics));
        _startRefresh(selector.get());
        return selector;
    }

    // Minimum spacing of passes while set; clearing it brings a held pass
    // forward to 150 ms from now.
    void setBurstThrottle(std::optional<int64_t> throttleMs);
    std::optional<int64_t> burstThrottle() const { return _burstThrottleMs; }
    // Paused: no pass; unpausing runs a full pass at once.
    void setPaused(bool paused);
    bool isPaused() const { return _paused; }
    // Refreshes every selector whatever the pause or throttle, and completes
    // when each refresh it started has returned.
    QCoro::Task<void> refreshNow();
    void dispose();
    bool isDisposed() const { return _disposed; }

    // Passes so far (each pass and refreshNow count one).
    int64_t ticks() const { return _ticks; }
    bool hasPendingPass() const { return _timer.isActive(); }
    size_t selectorCount() const { return _selectors.size(); }

Q_SIGNALS:
    void ticksChanged(qint64 ticks);

private:
    friend class DesktopSelectorBase;
    void _register(DesktopSelectorBase* selector, QStringList topics);
    void _remove(DesktopSelectorBase* selector);
    void _startRefresh(DesktopSelectorBase* selector);
    void _onChanges(const QList<Change>& changes);
    void _schedule(int64_t delayMs);
    void _refreshAll(bool full);
    void _tick();

    QPointer<ChangeHub> _changes;
    Scheduler& _scheduler;
    ControllerTimer _timer;
    std::vector<QPointer<DesktopSelectorBase>> _selectors;
    QList<Change> _seen;
    QSet<QString> _seenTopics;
    QMetaObject::Connection _sub;
    std::optional<int64_t> _burstThrottleMs;
    int64_t _lastRefreshMs = 0;
    int64_t _ticks = 0;
    bool _paused = false;
    bool _disposed = false;
    bool _fullPassOwed = false;
};

} // namespace quorvell
