#include "backup/safe_backup_upload_gate.h"

#include "core/base64.h"
#include "crypto/primitives.h"

namespace quorvell {

QString SafeBackupUploadGate::_digest(const QString& backupText)
{
    crypto::ensureInitialized();
    return QString::fromLatin1(
        b64Encode(crypto::sha256((QStringLiteral("quorvell-backup-upload-dedupe|") + backupText).toUtf8())));
}

} // namespace quorvell
