#pragma once

// Opens messages of legacy version-1 sessions ("QKS1"); never writes them.
// One receiving chain per sending device in the legacy sessions table.

#include "ratchet/session_v1.h"
#include "security/device_keys.h"
#include "storage/legacy_session_store.h"

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

namespace quorvell {

class RatchetSessionManagerV1 {
public:
    // The store must outlive the manager.
    RatchetSessionManagerV1(LegacySessionStore& store, DeviceKeys deviceKeys);

    // Takes no lock: the caller opens one sending device's messages one at a
    // time. Nothing is stored when a step fails.
    QCoro::Task<QByteArray> decryptFromWire(QString ownDeviceId, QString ownProfileId, QByteArray frame);

private:
    LegacySessionStore& _store;
    DeviceKeys _deviceKeys;
    PrekeyHandshakeV1 _handshake;
    SessionRatchetV1 _ratchet;
};

} // namespace quorvell
