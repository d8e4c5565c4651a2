#pragma once

// In-memory state of the controller's receiving side (delivery handler,
// application frame, failure verdict, dispatcher) and of its conversation
// families (list, history, read marking, stored-event text).

#include "app/conversation_records.h"
#include "core/async.h"
#include "messaging/decrypt_failure_verdict.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <map>
#include <optional>

namespace quorvell {

struct InboundReceiveState {
    using Times = QHash<QString, int64_t>;
    using Counts = QHash<QString, int64_t>;

    // Failure verdict, per sender device.
    Counts decryptFailuresByDevice;
    Counts replayDecryptFailuresByDevice;
    Times forcedResetAtMsByDevice;
    Counts forcedResetStepByDevice;
    Times lastResetPingAtMsByDevice;
    EpochAheadStreakClock epochAhead;

    // Application frame.
    Times profileLookupAtMsByDevice;
    Times lastInboundAtMsByPeer;
    Times deviceRefreshAtMsByPeer;
    Times deviceRefreshOkAtMsByPeer;
    bool backgroundMode = false;

    // Dispatcher: peer device learning, per peer profile.
    Times peerDeviceLearnAtMs;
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
