#include "desktop_root/desktop_selector.h"

#include "core/async.h"

#include <algorithm>

namespace quorvell {

DesktopSelectorBase::~DesktopSelectorBase()
{
    if (_hub) {
        _hub->_remove(this);
    }
}

void DesktopSelectorBase::dispose()
{
    if (_disposed) {
        return;
    }
    _disposed = true;
    if (_hub) {
        _hub->_remove(this);
    }
    _hub = nullptr;
}

bool DesktopSelectorBase::follows(const Change& change) const
{
    const QString topic = change.topic();
    return std::any_of(_topics.begin(), _topics.end(), [&](const QString& entry) {
        if (entry.endsWith(QLatin1Char(':'))) {
            return topic.startsWith(entry);
        }
        if (!entry.contains(QLatin1Char(':'))) {
            return change.what == entry;
        }
        return topic == entry;
    });
}

DesktopSelectorHub::DesktopSelectorHub(ChangeHub& changes, Scheduler& scheduler, QObject* parent)
    : QObject(parent)
    , _changes(&changes)
    , _scheduler(scheduler)
    , _timer(scheduler)
{
}

DesktopSelectorHub::~DesktopSelectorHub()
{
    dispose();
}

void DesktopSelectorHub::start()
{
    if (_disposed || _sub || !_changes) {
        return;
    }
    _sub = connect(_changes, &ChangeHub::changed, this, &DesktopSelectorHub::_onChanges);
}

void DesktopSelectorHub::_register(DesktopSelectorBase* selector, QStringList topics)
{
    selector->_topics = std::move(topics);
    if (_disposed) {
        selector->_disposed = true;
        return;
    }
    selector->_hub = this;
    _selectors.emplace_back(selector);
}

void DesktopSelectorHub::_remove(DesktopSelectorBase* selector)
{
    _selectors.erase(std::remove_if(_selectors.begin(), _selectors.end(),
                         [selector](const QPointer<DesktopSelectorBase>& s) { return s.isNull() || s == selector; }),
        _selectors.end());
}

void DesktopSelectorHub::_startRefresh(DesktopSelectorBase* selector)
{
    detach(selector->refresh(), nullptr, "desktop_selector_refresh");
}

void DesktopSelectorHub::_onChanges(const QList<Change>& changes)
{
    if (_disposed) {
        return;
    }
    // Kept while paused too: the pass on showing is a full one anyway, and a
    // pass owed from before the pause still finds them.
    for (const Change& change : changes) {
        if (!_seenTopics.contains(change.topic())) {
            _seenTopics.insert(change.topic());
            _seen.append(change);
        }
    }
    if (_paused) {
        return;
    }
    if (!_burstThrottleMs) {
        _schedule(kCoalesceMs);
        return;
    }
    if (_timer.isActive()) {
        return;
    }
    const int64_t due = _lastRefreshMs + *_burstThrottleMs - _scheduler.nowMs();
    _schedule(due <= kCoalesceMs ? kCoalesceMs : due);
}

void DesktopSelectorHub::_schedule(int64_t delayMs)
{
    _timer.startSingleShot(delayMs, [this] {
        _lastRefreshMs = _scheduler.nowMs();
        _refreshAll(false);
    });
}

void DesktopSelectorHub::setBurstThrottle(std::optional<int64_t> throttleMs)
{
    if (_disposed || throttleMs == _burstThrottleMs) {
        return;
    }
    const bool released = _burstThrottleMs.has_value() && !throttleMs.has_value();
    _burstThrottleMs = throttleMs;
    if (released && !_paused) {
        _schedule(kCoalesceMs);
    }
}

void DesktopSelectorHub::setPaused(bool paused)
{
    if (_disposed || paused == _paused) {
        return;
    }
    _paused = paused;
    _timer.cancel();
    if (!paused) {
        _lastRefreshMs = _scheduler.nowMs();
        _refreshAll(true);
    }
}

void DesktopSelectorHub::_tick()
{
    ++_ticks;
    Q_EMIT ticksChanged(_ticks);
}

void DesktopSelectorHub::_refreshAll(bool full)
{
    if (_disposed || _paused) {
        return;
    }
    const QList<Change> seen = std::exchange(_seen, {});
    _seenTopics.clear();
    _tick();
    // A copy: a refresh may register or dispose selectors.
    const std::vector<QPointer<DesktopSelectorBase>> selectors = _selectors;
    for (const QPointer<DesktopSelectorBase>& selector : selectors) {
        if (!selector || selector->_disposed) {
            continue;
        }
        const bool wanted = full || selector->_topics.isEmpty()
            || std::any_of(seen.begin(), seen.end(), [&](const Change& c) { return selector->follows(c); });
        if (wanted) {
            _startRefresh(selector);
        }
    }
}

QCoro::Task<void> DesktopSelectorHub::refreshNow()
{
    if (_disposed) {
        co_return;
    }
    _tick();
    std::vector<QCoro::Task<void>> running;
    const std::vector<QPointer<DesktopSelectorBase>> selectors = _selectors;
    running.reserve(selectors.size());
    for (const QPointer<DesktopSelectorBase>& selector : selectors) {
        if (selector && !selector->_disposed) {
            running.push_back(selector->refresh());
        }
    }
    for (QCoro::Task<void>& task : running) {
        co_await std::move(task);
    }
}

void DesktopSelectorHub::dispose()
{
    if (_disposed) {
        return;
    }
    _disposed = true;
    _timer.cancel();
    disconnect(_sub);
    _sub = {};
    const std::vector<QPointer<DesktopSelectorBase>> selectors = std::exchange(_selectors, {});
    for (const QPointer<DesktopSelectorBase>& selector : selectors) {
        if (selector && !selector->_disposed) {
            selector->_disposed = true;
            selector->_hub = nullptr;
        }
    }
    _seen.clear();
    _seenTopics.clear();
}

} // namespace quorvell
