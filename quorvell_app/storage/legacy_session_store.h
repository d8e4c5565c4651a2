#pragma once

#include "storage/app_db_records.h"

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <optional>

namespace quorvell {

// What the reader of legacy version-1 sessions needs of the store: one
// receiving chain per sending device. Database errors reach the caller.
class LegacySessionStore {
public:
    virtual ~LegacySessionStore() = default;

    virtual QCoro::Task<std::optional<SessionV1Row>> sessionGet(QString peerDeviceId) = 0;
    virtual QCoro::Task<void> sessionUpsert(QString peerDeviceId, QByteArray rootKeyB64, QByteArray sendChainKeyB64,
        QByteArray recvChainKeyB64, int64_t sendCount, int64_t recvCount)
        = 0;

protected:
    LegacySessionStore() = default;
    LegacySessionStore(const LegacySessionStore&) = default;
    LegacySessionStore& operator=(const LegacySessionStore&) = default;
};

} // namespace quorvell
