#pragma once

// The canonical texts this device signs for the key server's copy of its
// safe backup, each line ended by "\n", values as they are sent.

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace quorvell {

QByteArray keysBackupSetMessageV2(const QString& profileId, const QString& deviceId, const QString& payloadSha256B64,
    const QString& accessSaltB64, const QString& accessVerifierB64, int64_t tsMs, const QString& nonceB64);
QByteArray keysBackupGetMessage(
    const QString& requesterDeviceId, const QString& profileId, int64_t tsMs, const QString& nonceB64);
QByteArray keysBackupDeleteMessage(
    const QString& requesterDeviceId, const QString& profileId, int64_t tsMs, const QString& nonceB64);

} // namespace quorvell
