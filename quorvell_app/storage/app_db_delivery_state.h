#pragma once

#include "storage/app_db_area.h"
#include "storage/app_db_delivery_records.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace quorvell {

// The delivery state of message events: moves under the promotion rule of
// MessageLocalState, the log of every move, the per-message diagnostic
// snapshot, the send-attempt log and the delivery health counters. Database
// errors reach the caller, except where said.
class AppDbDeliveryState : public AppDbArea {
public:
    explicit AppDbDeliveryState(AppDb& db)
        : AppDbArea(db)
    {
    }

    // Moves the event to localState (written unchanged) when the rule allows
    // it, logs the move with reasonCode, refreshes the snapshot and raises
    // the conversation's local-state change. A missing event or a refused
    // move changes nothing. One transaction.
    QCoro::Task<void> updateEventLocalState(
        QString eventId, QString localState, std::optional<QString> reasonCode = std::nullopt);

    // Appends one attempt and refreshes its event's snapshot.
    QCoro::Task<void> messageAttemptLogAppend(MessageAttempt attempt);

    // In this order: "quarantined", "nacked", "receipts_queued",
    // "outbox_pending", "journal_recovered_total", "hs_auth_ok",
    // "hs_auth_rejected". A count that fails reads 0; a failing counter read
    // fails the call.
    QCoro::Task<std::vector<std::pair<QString, int64_t>>> deliveryHealthCounters();
};

} // namespace quorvell
