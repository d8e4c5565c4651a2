#include "conversations/conversation_list_cache.h"

namespace quorvell {

ConversationListCache::ConversationListCache(Scheduler& scheduler, ChangeHub& hub, std::function<void()> onDrop)
    : _scheduler(scheduler)
    , _hub(&hub)
    , _onDrop(std::move(onDrop))
{
}

ConversationListCache::~ConversationListCache()
{
    cancel();
}

void ConversationListCache::noteCached()
{
    _cached = true;
    _cachedAtMs = _scheduler.nowMs();
}

void ConversationListCache::drop()
{
    _cached = false;
    _cachedAtMs = 0;
    if (_onDrop) {
        _onDrop();
    }
}

void ConversationListCache::onChanges(const QList<Change>& changes)
{
    if (_ownChangePending) {
        _ownChangePending = false;
        // The event that carries the delayed drop's own change: the list was
        // dropped with it. Anything else on the same event still counts.
        const Change own{QString::fromLatin1(kConversationsChange), QString()};
        const bool onlyOwn = changes.size() == 1 && changes.front() == own;
        if (onlyOwn) {
            return;
        }
    }
    if (!_cached) {
        return;
    }
    const int64_t now = _scheduler.nowMs();
    const int64_t since = now - _invalidatedAtMs;
    if (since >= kInvalidateSpacingMs || since < 0) {
        cancel();
        _invalidatedAtMs = now;
        drop();
        return;
    }
    if (_timer) {
        return;
    }
    _timer = _scheduler.singleShot(kInvalidateSpacingMs - since, [this] { _delayedDrop(); });
}

void ConversationListCache::_delayedDrop()
{
    _timer.reset();
    drop();
    _invalidatedAtMs = _scheduler.nowMs();
    if (_hub && !_hub->isClosed()) {
        _ownChangePending = true;
        _hub->add(QString::fromLatin1(kConversationsChange));
    }
}

void ConversationListCache::cancel()
{
    if (_timer) {
        _scheduler.cancel(*_timer);
        _timer.reset();
    }
    _ownChangePending = false;
}

} // namespace quorvell
