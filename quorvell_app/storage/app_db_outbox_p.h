#pragma once

// Reading outbox rows: the column list every "all columns" select uses and
// the reader that matches it.

#include "storage/app_db_delivery_records.h"
#include "storage/sql_database.h"

namespace quorvell::outbox_rows {

#define QUORVELL_OUTBOX_COLUMNS                                                                                        \
    "msg_id, to_device_id, ciphertext_b64, ttl_seconds, state, attempt_count, next_retry_at_ms, created_at_ms, "       \
    "deliver_at_ms, event_id_ref, correlation_id, payload_event_id, convo_id, transport_meta_json, "                   \
    "last_attempt_at_ms, last_error_code, last_error_message_redacted, server_acked_at_ms, device_delivered_at_ms, "   \
    "expires_at_ms, priority, transport_hint, retry_bucket, locked_by_worker, locked_at_ms"

inline OutboxRow read(const SqlStatement& st)
{
    OutboxRow r;
    r.msgId = st.text(0);
    r.toDeviceId = st.text(1);
    r.ciphertextB64 = st.text(2);
    r.ttlSeconds = st.int64(3);
    r.state = st.text(4);
    r.attemptCount = st.int64(5);
    r.nextRetryAtMs = st.int64(6);
    r.createdAtMs = st.int64(7);
    r.deliverAtMs = st.int64(8);
    r.eventIdRef = st.optText(9);
    r.correlationId = st.optText(10);
    r.payloadEventId = st.optText(11);
    r.convoId = st.optText(12);
    r.transportMetaJson = st.optText(13);
    r.lastAttemptAtMs = st.optInt64(14);
    r.lastErrorCode = st.optText(15);
    r.lastErrorMessageRedacted = st.optText(16);
    r.serverAckedAtMs = st.optInt64(17);
    r.deviceDeliveredAtMs = st.optInt64(18);
    r.expiresAtMs = st.optInt64(19);
    r.priority = st.int64(20);
    r.transportHint = st.optText(21);
    r.retryBucket = st.text(22);
    r.lockedByWorker = st.optText(23);
    r.lockedAtMs = st.optInt64(24);
    return r;
}

template <class... A> std::vector<OutboxRow> readAll(SqlDatabase& db, std::string_view sql, const A&... args)
{
    auto st = db.prepare(sql);
    st.bindAll(args...);
    std::vector<OutboxRow> out;
    while (st.step()) {
        out.push_back(read(st));
    }
    return out;
}

} // namespace quorvell::outbox_rows
