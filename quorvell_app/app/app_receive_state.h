#pragma once

// In-memory state of the controller's receiving side (delivery handler,
// application frame, failure verdict, dispatcher).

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

} // namespace quorvell
