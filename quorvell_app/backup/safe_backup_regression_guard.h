#pragma once

#include "core/json_fwd.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace quorvell {

// The refusals of the automatic backup when it would replace a backup that
// holds clearly more messages than this device, or a server copy made with
// another password. Never fails.
class SafeBackupRegressionGuard {
public:
    // The length of the snapshot's "events" list; none without one.
    static std::optional<int64_t> eventsInSnapshot(const Json* snapshot);
    static std::optional<QString> refusalReason(int64_t currentEvents, int64_t lastBackupEvents);
    static std::optional<QString> firstOverwriteRefusal(int64_t localEvents, bool serverOpenedWithCurrentPassword,
        std::optional<int64_t> serverEvents, bool serverHasCopy);
};

} // namespace quorvell
