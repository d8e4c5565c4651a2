#pragma once

#include "storage/app_db_area.h"
#include "storage/app_db_records.h"
#include "storage/room_key_store.h"

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace quorvell {

// This device's room send chains, the receive chains of other senders, which
// member devices got and confirmed which epoch, the member snapshot a send
// key was made for, and the sealed wires kept for re-delivery. Database
// errors reach the caller, except where said.
class AppDbRoomKeys : public AppDbArea, public RoomKeyStore {
public:
    explicit AppDbRoomKeys(AppDb& db)
        : AppDbArea(db)
    {
    }

    QCoro::Task<std::optional<RoomSendKeyRow>> roomSendKeyGet(QString roomId) override;
    static std::optional<RoomSendKeyRow> roomSendKeyGet(const QString& roomId, Txn& txn);
    // Inserts or replaces the room's row with counter 0.
    static void roomSendKeyPut(const QString& roomId, int64_t epoch, const QByteArray& chainKey, int64_t createdAtMs,
        const QByteArray& signingSeed, Txn& txn);
    // False when the room has no row or its epoch moved on.
    QCoro::Task<bool> roomSendKeyAdvance(
        QString roomId, int64_t epoch, QByteArray nextChainKey, int64_t nextCounter) override;
    QCoro::Task<std::optional<RoomRecvKeyRow>> roomRecvKeyGet(
        QString roomId, QString senderDeviceId, int64_t epoch) override;
    // Inserts or replaces the receive chain of (room, sender device, epoch).
    QCoro::Task<void> roomRecvKeyPut(QString roomId, QString senderDeviceId, int64_t epoch, QByteArray chainKey,
        int64_t counter, int64_t updatedAtMs, std::optional<QByteArray> signingPub) override;
    // Moves an existing chain on; its signing key stays. No row, no effect.
    QCoro::Task<void> roomRecvKeyAdvance(QString roomId, QString senderDeviceId, int64_t epoch, QByteArray nextChainKey,
        int64_t nextCounter, int64_t updatedAtMs) override;
    // A key already stored for the position keeps its first value.
    QCoro::Task<void> roomSkippedKeyPut(QString roomId, QString senderDeviceId, int64_t epoch, int64_t counter,
        QByteArray messageKey, int64_t createdAtMs) override;
    QCoro::Task<std::optional<QByteArray>> roomSkippedKeyGet(
        QString roomId, QString senderDeviceId, int64_t epoch, int64_t counter) override;
    QCoro::Task<void> roomSkippedKeyDelete(
        QString roomId, QString senderDeviceId, int64_t epoch, int64_t counter) override;

    // The delivered and confirmed epochs only rise.
    QCoro::Task<void> roomKeyDeliveryMark(QString roomId, QString memberDeviceId, int64_t epoch, int64_t deliveredAtMs);
    static void roomKeyDeliveryClear(const QString& roomId, Txn& txn);
    QCoro::Task<std::optional<int64_t>> roomKeyConfirmedEpoch(QString roomId, QString memberDeviceId) override;
    // Never fails: an empty set on failure.
    QCoro::Task<QSet<QString>> roomKeyRawReadyDevices(QString roomId, int64_t epoch);
    QCoro::Task<void> roomKeyDeliveryConfirm(
        QString roomId, QString memberDeviceId, int64_t epoch, int64_t confirmedAtMs);
    // Never fails.
    QCoro::Task<void> roomKeyRawConfirm(QString roomId, QString memberDeviceId, int64_t epoch);

    // One row per own send chain, by room id, at most 20: its epoch and
    // counter, and how many member devices got and confirmed that epoch.
    struct SenderKeyDiagnostics {
        QString roomId;
        int64_t epoch = 0;
        int64_t counter = 0;
        int64_t delivered = 0;
        int64_t confirmed = 0;
    };
    static constexpr int kSenderKeyDiagnosticsLimit = 20;
    QCoro::Task<std::vector<SenderKeyDiagnostics>> roomSenderKeyDiagnostics();

    static void roomMemberSnapshotPut(
        const QString& roomId, const QStringList& memberDeviceIds, int64_t updatedAtMs, Txn& txn);
    QCoro::Task<QStringList> roomMemberSnapshotGet(QString roomId) override;

    QCoro::Task<void> roomOutboundWirePut(
        QString roomId, QString payloadEventId, int64_t epoch, QString wireB64, int64_t createdAtMs);
    // Deletes the wires and their resend marks. Never fails.
    QCoro::Task<void> roomOutboundWiresDelete(QStringList payloadEventIds);

private:
    QCoro::Task<void> inTransaction(std::function<void(Txn&)> body) override;
};

} // namespace quorvell
