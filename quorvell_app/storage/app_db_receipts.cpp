// Room message receipts.
#include "storage/app_db_receipts.h"

#include <algorithm>

namespace quorvell {

namespace {

constexpr const char* kReceiptGet
    = "SELECT status, updated_at_ms FROM room_message_receipts WHERE payload_event_id = ? AND reader_profile_id = ?;";
constexpr const char* kReceiptPut
    = "INSERT OR REPLACE INTO room_message_receipts(payload_event_id, reader_profile_id, reader_device_id, status, "
      "updated_at_ms) VALUES(?, ?, ?, ?, ?);";

int receiptRank(const QString& status)
{
    if (status == QLatin1String("read")) {
        return 2;
    }
    if (status == QLatin1String("delivered")) {
        return 1;
    }
    return 0;
}

} // namespace

QCoro::Task<void> AppDbReceipts::roomMessageReceiptUpsert(QString payloadEventId, std::optional<QString> readerDeviceId,
    QString readerProfileId, QString status, int64_t atMs)
{
    const auto alive = guard(); // this area may go while we wait
    const QString payload = payloadEventId.trimmed();
    const QString reader = readerProfileId.trimmed();
    if (payload.isEmpty() || reader.isEmpty()) {
        co_return;
    }
    const QString normalized = status.trimmed().toLower();
    if (normalized != QLatin1String("delivered") && normalized != QLatin1String("read")) {
        co_return;
    }
    std::optional<QString> device;
    if (readerDeviceId && !readerDeviceId->trimmed().isEmpty()) {
        device = readerDeviceId->trimmed();
    }
    auto upsert = run("room_receipt_upsert", [=](SqlDatabase& db) {
        auto st = db.prepare(kReceiptGet);
        st.bindAll(payload, reader);
        std::optional<QString> storedStatus;
        int64_t storedAt = 0;
        if (st.step()) {
            storedStatus = st.text(0);
            storedAt = st.int64(1);
        }
        QString writeStatus = normalized;
        int64_t writeAt = atMs;
        if (storedStatus) {
            if (receiptRank(normalized) < receiptRank(*storedStatus)) {
                writeStatus = *storedStatus;
            }
            writeAt = std::max(storedAt, atMs);
        }
        db.exec(kReceiptPut, payload, reader, device, writeStatus, writeAt);
        return !storedStatus || *storedStatus != writeStatus;
    });
    const bool changed = co_await std::move(upsert);
    if (changed && alive) {
        noteRoomReceiptChange();
    }
}

} // namespace quorvell
