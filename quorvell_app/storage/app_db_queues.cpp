// Durable queues: relay acknowledgements, call signals, payloads waiting for
// a device, pending uploads.
#include "storage/app_db_queues.h"

#include "core/base64.h"

namespace quorvell {

namespace {

constexpr const char* kAckUpsert = "INSERT OR IGNORE INTO pending_acks(msg_id, seq, created_at_ms) VALUES(?, ?, ?);";
constexpr const char* kAckList
    = "SELECT msg_id, seq, created_at_ms FROM pending_acks ORDER BY created_at_ms ASC LIMIT 500;";
constexpr const char* kAckDelete = "DELETE FROM pending_acks WHERE msg_id = ?;";
constexpr const char* kAckDeleteBelow = "DELETE FROM pending_acks WHERE seq < ?;";
constexpr const char* kSignalPut
    = "INSERT OR REPLACE INTO pending_call_signals(signal_id, call_id, call_attempt_id, action, from_profile_id, "
      "from_device_id, payload_json, created_at_ms, stored_at_ms) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?);";
constexpr const char* kSignalPrune = "DELETE FROM pending_call_signals WHERE stored_at_ms < ?;";
constexpr const char* kSignalList
    = "SELECT signal_id, call_id, call_attempt_id, action, from_profile_id, from_device_id, payload_json, "
      "created_at_ms, stored_at_ms FROM pending_call_signals ORDER BY stored_at_ms ASC, rowid ASC;";
constexpr const char* kSignalDelete = "DELETE FROM pending_call_signals WHERE signal_id = ?;";
constexpr const char* kNoDevicePut
    = "INSERT OR REPLACE INTO pending_no_device_send(local_event_id, profile_id, payload_b64, transport_meta_json, "
      "created_at_ms) VALUES(?, ?, ?, ?, ?);";
constexpr const char* kNoDeviceDelete = "DELETE FROM pending_no_device_send WHERE local_event_id = ?;";
constexpr const char* kNoDeviceList
    = "SELECT local_event_id, profile_id, payload_b64, transport_meta_json, created_at_ms FROM pending_no_device_send "
      "ORDER BY created_at_ms ASC, local_event_id ASC;";
constexpr const char* kUploadsClear = "DELETE FROM pending_uploads WHERE convo_id = ?;";
constexpr const char* kUploadPut
    = "INSERT OR REPLACE INTO pending_uploads(id, kind, convo_id, spec_cipher_b64, created_at_ms, updated_at_ms) "
      "VALUES(?, ?, ?, ?, ?, ?);";
constexpr const char* kUploadsAll = "SELECT id, kind, convo_id, spec_cipher_b64, created_at_ms, updated_at_ms FROM "
                                    "pending_uploads ORDER BY created_at_ms ASC;";

} // namespace

QCoro::Task<void> AppDbQueues::pendingAckUpsert(QString msgId, int64_t nowMs, int64_t seq)
{
    return run("pending_ack_upsert", [=](SqlDatabase& db) { db.exec(kAckUpsert, msgId, seq, nowMs); });
}

void AppDbQueues::pendingAckUpsert(const QString& msgId, int64_t nowMs, int64_t seq, Txn& txn)
{
    txn.db().exec(kAckUpsert, msgId, seq, nowMs);
}

QCoro::Task<std::vector<PendingAckRow>> AppDbQueues::pendingAckList()
{
    return run("pending_ack_list", [](SqlDatabase& db) {
        auto st = db.prepare(kAckList);
        std::vector<PendingAckRow> out;
        while (st.step()) {
            out.push_back(PendingAckRow{st.text(0), st.int64(1), st.int64(2)});
        }
        return out;
    });
}

QCoro::Task<void> AppDbQueues::pendingAckDelete(QString msgId)
{
    return run("pending_ack_delete", [msgId](SqlDatabase& db) { db.exec(kAckDelete, msgId); });
}

QCoro::Task<int64_t> AppDbQueues::pendingAckDeleteBelowSeq(int64_t seq)
{
    return run("pending_ack_delete_below", [seq](SqlDatabase& db) { return db.exec(kAckDeleteBelow, seq); });
}

QCoro::Task<void> AppDbQueues::pendingCallSignalUpsert(QString action, QString callAttemptId, QString callId,
    int64_t createdAtMs, std::optional<QString> fromDeviceId, QString fromProfileId, int64_t nowMs, QString payloadJson,
    QString signalId)
{
    const QString id = signalId.trimmed();
    if (id.isEmpty()) {
        co_return;
    }
    std::optional<QString> device;
    if (fromDeviceId && !fromDeviceId->trimmed().isEmpty()) {
        device = fromDeviceId->trimmed();
    }
    auto job = run("pending_call_signal_upsert", [=](SqlDatabase& db) {
        db.exec(kSignalPut, id, callId.trimmed(), callAttemptId.trimmed(), action.trimmed(), fromProfileId.trimmed(),
            device, payloadJson, createdAtMs, nowMs);
    });
    co_await std::move(job);
}

QCoro::Task<void> AppDbQueues::pendingCallSignalsPrune(int64_t beforeMs)
{
    return run("pending_call_signals_prune", [beforeMs](SqlDatabase& db) { db.exec(kSignalPrune, beforeMs); });
}

QCoro::Task<std::vector<PendingCallSignal>> AppDbQueues::pendingCallSignalsDrain()
{
    return transact("pending_call_signals_drain", [](Txn& txn) {
        auto& db = txn.db();
        std::vector<PendingCallSignal> out;
        {
            auto st = db.prepare(kSignalList);
            while (st.step()) {
                out.push_back(PendingCallSignal{st.text(0), st.text(1), st.text(2), st.text(3), st.text(4),
                    st.optText(5), st.text(6), st.int64(7), st.int64(8)});
            }
        }
        if (!out.empty()) {
            auto del = db.prepare(kSignalDelete);
            for (const auto& s : out) {
                del.reset();
                del.bindAll(s.signalId);
                del.run();
            }
        }
        return out;
    });
}

QCoro::Task<void> AppDbQueues::pendingNoDeviceSendUpsert(int64_t createdAtMs, QString localEventId, QByteArray payload,
    QString profileId, std::optional<QString> transportMetaJson)
{
    const QString payloadB64 = QString::fromLatin1(b64Encode(payload, B64::standard));
    return run("pending_no_device_send_upsert", [=](SqlDatabase& db) {
        db.exec(kNoDevicePut, localEventId, profileId, payloadB64, transportMetaJson, createdAtMs);
    });
}

QCoro::Task<void> AppDbQueues::pendingNoDeviceSendDelete(QString localEventId)
{
    return run(
        "pending_no_device_send_delete", [localEventId](SqlDatabase& db) { db.exec(kNoDeviceDelete, localEventId); });
}

QCoro::Task<std::vector<PendingNoDeviceSend>> AppDbQueues::pendingNoDeviceSendListAll()
{
    return run("pending_no_device_send_list", [](SqlDatabase& db) {
        auto st = db.prepare(kNoDeviceList);
        std::vector<PendingNoDeviceSend> out;
        while (st.step()) {
            out.push_back(PendingNoDeviceSend{st.text(0), st.text(1), st.text(2), st.optText(3), st.int64(4)});
        }
        return out;
    });
}

QCoro::Task<void> AppDbQueues::pendingUploadsReplaceForConvo(QString convoId, std::vector<PendingUpload> uploads)
{
    const int64_t now = clock()->nowMs(); // one time for every row
    return transact("pending_uploads_replace", [convoId, uploads, now](Txn& txn) {
        auto& db = txn.db();
        db.exec(kUploadsClear, convoId);
        for (const auto& u : uploads) {
            db.exec(kUploadPut, u.id, u.kind, convoId, u.specCipherB64, u.createdAtMs.value_or(now), now);
        }
    });
}

QCoro::Task<std::vector<PendingUpload>> AppDbQueues::pendingUploadsAll()
{
    return run("pending_uploads_all", [](SqlDatabase& db) {
        auto st = db.prepare(kUploadsAll);
        std::vector<PendingUpload> out;
        while (st.step()) {
            out.push_back(PendingUpload{st.text(0), st.text(1), st.text(2), st.text(3), st.int64(4), st.int64(5)});
        }
        return out;
    });
}

} // namespace quorvell
