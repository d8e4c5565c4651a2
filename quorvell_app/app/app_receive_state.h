#pragma once

// In-memory state of the controller's receiving mode and of its conversation
// families (list, history, read marking, stored-event text).

#include "app/conversation_records.h"
#include "core/async.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <map>
#include <optional>

namespace quorvell {

// Whether this controller serves the push-woken background fetch (set by
// bootstrapForBackgroundInbound). The inbound service asks for it through
// its host; the receiving state itself is the inbound service's.
struct InboundRuntimeMode {
    bool backgroundMode = false;
};

struct ConversationListState {
    std::optional<QList<Conversation>> cache;
    int64_t cacheAtMs = 0;
    std::optional<SharedTask<QList<Conversation>>> inFlight;
    QList<Conversation> lastConversations;
    QList<Conversation> conversationsWithTopics;
    int64_t lastMaintenanceAtMs = 0;
};

struct ReadMarkState {
    std::map<QString, SharedTask<void>> inFlight;
    // conversation -> bound (-1: no bound)
    QHash<QString, int64_t> pending;
    // Edited payload ids per conversation, oldest cached first.
    QHash<QString, QSet<QString>> editedCache;
    QStringList editedCacheOrder;
};

} // namespace quorvell
