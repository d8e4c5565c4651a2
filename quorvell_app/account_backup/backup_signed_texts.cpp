#include "account_backup/backup_signed_texts.h"

namespace quorvell {

namespace {

QByteArray line(const char* name, const QString& value)
{
    return QByteArray(name) + '=' + value.toUtf8() + '\n';
}

} // namespace

QByteArray keysBackupSetMessageV2(const QString& profileId, const QString& deviceId, const QString& payloadSha256B64,
    const QString& accessSaltB64, const QString& accessVerifierB64, int64_t tsMs, const QString& nonceB64)
{
    return QByteArray("QUORVELL-BACKUP-SET-V2\n") + line("profile_id", profileId) + line("device_id", deviceId)
        + line("payload_sha256_b64", payloadSha256B64) + line("access_salt_b64", accessSaltB64)
        + line("access_verifier_b64", accessVerifierB64) + line("ts_ms", QString::number(tsMs))
        + line("nonce_b64", nonceB64);
}

QByteArray keysBackupGetMessage(
    const QString& requesterDeviceId, const QString& profileId, int64_t tsMs, const QString& nonceB64)
{
    return QByteArray("QUORVELL-KEYS-BACKUP-GET-V1\n") + line("requester_device_id", requesterDeviceId)
        + line("profile_id", profileId) + line("ts_ms", QString::number(tsMs)) + line("nonce_b64", nonceB64);
}

QByteArray keysBackupDeleteMessage(
    const QString& requesterDeviceId, const QString& profileId, int64_t tsMs, const QString& nonceB64)
{
    return QByteArray("QUORVELL-BACKUP-DELETE-V1\n") + line("requester_device_id", requesterDeviceId)
        + line("profile_id", profileId) + line("ts_ms", QString::number(tsMs)) + line("nonce_b64", nonceB64);
}

} // namespace quorvell
