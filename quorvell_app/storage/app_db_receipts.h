#pragma once

#include "storage/app_db_area.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace quorvell {

// Receipts: which room member received or read which of this device's room
// messages.
class AppDbReceipts : public AppDbArea {
public:
    explicit AppDbReceipts(AppDb& db)
        : AppDbArea(db)
    {
    }

    // Records a "delivered" or "read" receipt (other statuses and empty ids
    // do nothing); a stored status never moves back and a stored later time
    // stays. Raises the store's roomReceiptSeq when a row is made or its
    // status changes.
    QCoro::Task<void> roomMessageReceiptUpsert(QString payloadEventId, std::optional<QString> readerDeviceId,
        QString readerProfileId, QString status, int64_t atMs);
};

} // namespace quorvell
