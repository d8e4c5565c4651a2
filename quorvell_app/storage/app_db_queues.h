#pragma once

#include "storage/app_db_area.h"
#include "storage/app_db_delivery_records.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace quorvell {

// Small durable queues that let work survive a restart or a change of
// runtime: acknowledgements still owed to the relay, call signals waiting
// for the call manager, payloads waiting for a recipient's first device,
// and uploads waiting to be resumed. Database errors reach the caller.
class AppDbQueues : public AppDbArea {
public:
    explicit AppDbQueues(AppDb& db)
        : AppDbArea(db)
    {
    }

    // The first sequence number and time of an id stay.
    QCoro::Task<void> pendingAckUpsert(QString msgId, int64_t nowMs, int64_t seq);
    // The same on the caller's transaction.
    static void pendingAckUpsert(const QString& msgId, int64_t nowMs, int64_t seq, Txn& txn);
    // Oldest first, at most 500.
    QCoro::Task<std::vector<PendingAckRow>> pendingAckList();
    QCoro::Task<void> pendingAckDelete(QString msgId);
    // Deletes rows with a sequence below seq (seq itself stays).
    QCoro::Task<int64_t> pendingAckDeleteBelowSeq(int64_t seq);

    // A blank signal id stores nothing.
    QCoro::Task<void> pendingCallSignalUpsert(QString action, QString callAttemptId, QString callId,
        int64_t createdAtMs, std::optional<QString> fromDeviceId, QString fromProfileId, int64_t nowMs,
        QString payloadJson, QString signalId);
    // Deletes signals stored before the bound.
    QCoro::Task<void> pendingCallSignalsPrune(int64_t beforeMs);
    // Every stored signal, oldest first, and the table emptied of exactly
    // those, in one transaction: a signal stored meanwhile stays for the
    // next drain.
    QCoro::Task<std::vector<PendingCallSignal>> pendingCallSignalsDrain();

    // The payload is stored in standard base64.
    QCoro::Task<void> pendingNoDeviceSendUpsert(int64_t createdAtMs, QString localEventId, QByteArray payload,
        QString profileId, std::optional<QString> transportMetaJson);
    QCoro::Task<void> pendingNoDeviceSendDelete(QString localEventId);
    QCoro::Task<std::vector<PendingNoDeviceSend>> pendingNoDeviceSendListAll();

    // Replaces the conversation's pending uploads in one transaction.
    QCoro::Task<void> pendingUploadsReplaceForConvo(QString convoId, std::vector<PendingUpload> uploads);
    // Oldest first.
    QCoro::Task<std::vector<PendingUpload>> pendingUploadsAll();
};

} // namespace quorvell
