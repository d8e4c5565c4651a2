#pragma once

#include "storage/app_db_contacts.h"
#include "storage/app_db_records.h"
#include "storage/store_transactions.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>

namespace quorvell {

// What the pairwise ratchet session manager needs of the store: its session
// rows, the pinned identity keys of peer devices, the marks of devices known
// to sign their handshakes and the handshake-authentication settings and
// counters. Inside runInTransaction it works on the Txn with the static
// operations of the sessions and keys areas, so a session advance and the
// rows that go with it commit together. Database errors reach the caller,
// except where the operation says otherwise.
class RatchetSessionStore : public StoreTransactions {
public:
    virtual QCoro::Task<std::optional<SessionV3Row>> sessionV3Get(QString peerDeviceId) = 0;
    virtual QCoro::Task<void> sessionV3Upsert(QString peerDeviceId, SessionV3State state) = 0;
    // Writes newState only when the stored row still holds expected's state;
    // true when it did.
    virtual QCoro::Task<bool> sessionV3CompareAndSwap(
        QString peerDeviceId, SessionV3State newState, SessionV3Row expected)
        = 0;
    virtual QCoro::Task<void> sessionV3Delete(QString peerDeviceId, bool pruneSkippedKeys) = 0;

    // A changed identity key throws PeerIdentityKeyChanged after the device's
    // sessions were ended.
    virtual QCoro::Task<void> contactDeviceUpsert(ContactDeviceRecord device) = 0;
    virtual QCoro::Task<QStringList> contactDeviceIdentityKeys(QString deviceId) = 0;

    // Never fails: none on any failure.
    virtual QCoro::Task<std::optional<QString>> handshakeSigCapableKey(QString deviceId) = 0;
    virtual QCoro::Task<void> handshakeSigCapableSet(QString deviceId, QString value) = 0;

    virtual QCoro::Task<std::optional<QString>> localKvGet(QString key) = 0;
    // Never fails.
    virtual QCoro::Task<void> localKvCounterInc(QString key) = 0;
};

} // namespace quorvell
