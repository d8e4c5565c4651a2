#pragma once

#include "storage/app_db_area.h"

#include <QString>

#include <cstdint>

namespace quorvell {

// Resend budgets, kept in local_kv: how often one message may be sealed
// again for one device, per ratchet epoch of that device (5 plus up to 3
// bonus grants) and in all (12). A resend counts once the relay accepted
// it. None of these operations fails to its caller.
class AppDbResendBudget : public AppDbArea {
public:
    static constexpr int64_t kPerEpoch = 5;
    static constexpr int64_t kMaxBonus = 3;
    static constexpr int64_t kTotal = 12;

    explicit AppDbResendBudget(AppDb& db)
        : AppDbArea(db)
    {
    }

    // False for blank ids and on failure.
    QCoro::Task<bool> resendBudgetHasRoom(QString deviceId, int64_t epoch, QString eventId);
    // Remembers the resend under its relay message id until it is accepted.
    QCoro::Task<void> resendPendingMark(QString deviceId, int64_t epoch, QString eventId, QString msgId);
    // Charges the resend remembered under msgId and forgets it, in one
    // transaction: a resend accepted twice is charged once. True when one
    // was charged.
    QCoro::Task<bool> resendBudgetConsumeForAcceptedMsg(QString msgId, int64_t nowMs);
    // Charges one resend to the epoch and the total, together.
    QCoro::Task<void> resendBudgetConsume(QString deviceId, int64_t epoch, QString eventId, int64_t nowMs);
    QCoro::Task<void> resendBudgetGrantBonus(QString deviceId, int64_t epoch, QString eventId, int64_t nowMs);
    // True for the first claim only, also across connections.
    QCoro::Task<bool> resendHeldZeroClaimOnce(QString deviceId, int64_t epoch, QString eventId);
    // Drops budgets whose first charge (or grant) is older than the bound.
    QCoro::Task<void> resendBudgetPrune(int64_t beforeMs);
};

} // namespace quorvell
