#pragma once

#include "storage/app_db_records.h"
#include "storage/store_transactions.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <optional>

namespace quorvell {

// What the room sender-key manager needs of the store: this device's send
// chain per room with its member snapshot and confirmations, and the receive
// chains of other senders with their skipped message keys. A rotation runs
// in one runInTransaction with the room keys area's static operations on the
// Txn. Database errors reach the caller.
class RoomKeyStore : public StoreTransactions {
public:
    virtual QCoro::Task<std::optional<RoomSendKeyRow>> roomSendKeyGet(QString roomId) = 0;
    // False when the room has no row or its epoch moved on.
    virtual QCoro::Task<bool> roomSendKeyAdvance(
        QString roomId, int64_t epoch, QByteArray nextChainKey, int64_t nextCounter)
        = 0;
    virtual QCoro::Task<QStringList> roomMemberSnapshotGet(QString roomId) = 0;
    virtual QCoro::Task<std::optional<int64_t>> roomKeyConfirmedEpoch(QString roomId, QString memberDeviceId) = 0;

    virtual QCoro::Task<std::optional<RoomRecvKeyRow>> roomRecvKeyGet(
        QString roomId, QString senderDeviceId, int64_t epoch)
        = 0;
    virtual QCoro::Task<void> roomRecvKeyPut(QString roomId, QString senderDeviceId, int64_t epoch, QByteArray chainKey,
        int64_t counter, int64_t updatedAtMs, std::optional<QByteArray> signingPub)
        = 0;
    virtual QCoro::Task<void> roomRecvKeyAdvance(QString roomId, QString senderDeviceId, int64_t epoch,
        QByteArray nextChainKey, int64_t nextCounter, int64_t updatedAtMs)
        = 0;
    virtual QCoro::Task<void> roomSkippedKeyPut(QString roomId, QString senderDeviceId, int64_t epoch, int64_t counter,
        QByteArray messageKey, int64_t createdAtMs)
        = 0;
    virtual QCoro::Task<std::optional<QByteArray>> roomSkippedKeyGet(
        QString roomId, QString senderDeviceId, int64_t epoch, int64_t counter)
        = 0;
    virtual QCoro::Task<void> roomSkippedKeyDelete(
        QString roomId, QString senderDeviceId, int64_t epoch, int64_t counter)
        = 0;
};

} // namespace quorvell
