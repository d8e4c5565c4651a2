#pragma once

#include "storage/app_db_area.h"
#include "storage/app_db_delivery_records.h"

#include <QString>

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace quorvell {

// Read-only counts and lists for the diagnostics screen and its report:
// send attempts and state changes of a message, messages in flight, queue
// sizes, outbox states, handshake verdicts, pinned identity keys, failed
// rows and safety-number notices. Database errors reach the caller, except
// where said.
class AppDbDeliveryDiag : public AppDbArea {
public:
    explicit AppDbDeliveryDiag(AppDb& db)
        : AppDbArea(db)
    {
    }

    // Rows matching either non-blank id (every row with neither), newest
    // first, at most 10.
    QCoro::Task<std::vector<MessageAttempt>> messageAttemptLogList(
        std::optional<QString> correlationId, std::optional<QString> localEventId);
    QCoro::Task<std::vector<MessageStateChange>> messageStateLogList(
        std::optional<QString> correlationId, std::optional<QString> localEventId);
    // Snapshots of messages still in flight or failed, or with rows still
    // in flight, newest first, at most 8.
    QCoro::Task<std::vector<MessageDiagSnapshot>> messageDiagSnapshots();
    QCoro::Task<int64_t> pendingReceiptCount();
    QCoro::Task<std::map<QString, int64_t>> outboxStateCounts();
    // The ten verdicts in their order; each counter falls back to 0 on its
    // own.
    QCoro::Task<std::vector<std::pair<QString, int64_t>>> handshakeAuthCounters();
    QCoro::Task<AccountIdentityReadiness> accountIdentityReadinessStats();
    // Newest first, at most 30.
    QCoro::Task<std::vector<OutboxFailedRow>> outboxFailedWithEventState();
    QCoro::Task<SafetyNumberNoticeStats> safetyNumberNoticeStats(int64_t nowMs, int64_t windowMs);
};

} // namespace quorvell
