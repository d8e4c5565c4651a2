#pragma once

// The outbox row of one sealed copy for one device, as every send of the
// delivery service writes it; callers add what their kind of send carries.

#include "core/base64.h"
#include "storage/app_db_delivery_records.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace quorvell::delivery_rows {

inline OutboxUpsert sealedOutboxRow(QString msgId, QString toDeviceId, const QByteArray& wire, int64_t ttlSeconds,
    int64_t nextRetryAtMs, int64_t createdAtMs)
{
    OutboxUpsert out;
    out.msgId = std::move(msgId);
    out.toDeviceId = std::move(toDeviceId);
    out.ciphertextB64 = QString::fromLatin1(b64Encode(wire));
    out.ttlSeconds = ttlSeconds;
    out.nextRetryAtMs = nextRetryAtMs;
    out.createdAtMs = createdAtMs;
    return out;
}

} // namespace quorvell::delivery_rows
