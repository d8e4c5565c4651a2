#pragma once

// The last conversation openings from notification taps, for diagnostics:
// preference "diag_notif_open_v1", a list of at most 12 entries, oldest first,
// each "<wall-clock ms>|emit_buffered|<conversation id prefix>".

#include <QString>

#include <qcoro/qcorotask.h>

namespace quorvell {

class RuntimeContext;

class NotifTapTrail {
public:
    static constexpr const char* kPreferenceKey = "diag_notif_open_v1";
    static constexpr int kMaxEntries = 12;

    // Appends one entry for the conversation id. Never fails.
    static QCoro::Task<void> add(RuntimeContext& ctx, QString conversationId);
    // The entry for an id at a time: the id's first 8 characters after every
    // "-" is removed.
    static QString entryFor(int64_t nowMs, const QString& conversationId);
};

} // namespace quorvell
