#pragma once

// A short local history of the moments this computer's identity changed or
// was lost: one JSON object per line in "quorvell_identity_journal.jsonl" in
// the application documents directory, outside the encrypted store, at most
// 40 lines, oldest first. Identifiers are cut to 8 characters. Nothing here
// ever fails towards its caller.

#include "core/json.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace quorvell {

class PathProvider;

class IdentityJournal {
public:
    static constexpr const char* kFileName = "quorvell_identity_journal.jsonl";
    static constexpr int kMaxLines = 40;

    // Appends one event: "at_ms", "reason", then "prev_profile" and
    // "prev_device" (first 8 characters of the trimmed ids, left out when
    // absent or blank), then the detail entries in their order (an entry
    // named like one of the keys before replaces that value in place).
    static QCoro::Task<void> record(const PathProvider& paths, int64_t atMs, std::optional<QString> previousDeviceId,
        std::optional<QString> previousProfileId, QString reason, Json detail = Json::object());
    // record() with reason "profile_id_cleared" and the detail "by" and
    // "device_id_cleared_too".
    static QCoro::Task<void> recordProfileIdCleared(const PathProvider& paths, QString by, bool deviceIdClearedToo,
        int64_t atMs, std::optional<QString> previousDeviceId, std::optional<QString> previousProfileId);
    // The stored events that are JSON objects, oldest first.
    static QCoro::Task<std::vector<Json>> read(const PathProvider& paths);
    // "identity_journal=empty", or a header line and one line per event.
    static QCoro::Task<QString> summarize(const PathProvider& paths);

    static QString _prefix(const QString& id);
    static QString _filePath(const PathProvider& paths);
    // The text of summarize() for a list of events.
    static QString _summaryOf(const std::vector<Json>& events);
};

} // namespace quorvell
