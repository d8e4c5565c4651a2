#pragma once

// Whether the conversation list built last is still good. Change events drop
// it, at most once per 100 ms: a change within 100 ms of the last drop is
// served by one delayed drop at the end of that window, which also raises
// "conversations" so the interface re-reads the list. That change of its own
// drops nothing more when it comes back, unless other changes ride on the
// same event. The rows themselves stay with their owner, told by onDrop.
// Use on the scheduler's thread.

#include "core/change_hub.h"
#include "core/scheduler.h"
#include "session/session_service.h"

#include <QList>

#include <cstdint>
#include <functional>
#include <optional>

namespace quorvell {

class ConversationListCache final : public SessionService {
public:
    static constexpr int64_t kInvalidateSpacingMs = 100;
    // The change a delayed drop raises.
    static constexpr const char* kConversationsChange = "conversations";

    ConversationListCache(Scheduler& scheduler, ChangeHub& hub, std::function<void()> onDrop);
    ~ConversationListCache() override;
    ConversationListCache(const ConversationListCache&) = delete;
    ConversationListCache& operator=(const ConversationListCache&) = delete;

    // A list was just built and is kept by the owner.
    void noteCached();
    bool isCached() const { return _cached; }
    int64_t cachedAtMs() const { return _cachedAtMs; }
    // Drops the list now (onDrop runs) without pacing.
    void drop();
    // One change event of the hub: drops the list, paced as above.
    void onChanges(const QList<Change>& changes);
    // True while a delayed drop waits.
    bool dropPending() const { return _timer.has_value(); }
    // Stops the delayed drop and forgets its change (the owner's dispose).
    void cancel();

    // As a service of the account's session: stopping cancels the delayed drop.
    const char* serviceName() const override { return "conversation_list_cache"; }
    void stop() override { cancel(); }

private:
    void _delayedDrop();

    Scheduler& _scheduler;
    QPointer<ChangeHub> _hub;
    std::function<void()> _onDrop;
    bool _cached = false;
    int64_t _cachedAtMs = 0;
    int64_t _invalidatedAtMs = 0;
    bool _ownChangePending = false;
    std::optional<Scheduler::TimerId> _timer;
};

} // namespace quorvell
