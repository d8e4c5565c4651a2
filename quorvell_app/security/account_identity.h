#pragma once

#include "security/serialized_secure_storage.h"

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace quorvell {

class RuntimeContext;

// The per-profile Ed25519 account key that outlives devices: its seed in the
// keychain, and the device certificates signed with it. Its tasks refer to
// the handle: keep it alive until they finish.
class AccountIdentity {
public:
    static constexpr const char* kItemPrefix = "quorvell/account_identity_v1/";
    static constexpr const char* kCertificateLabel = "quorvell-device-cert-v1";

    static AccountIdentity create(RuntimeContext& ctx);
    explicit AccountIdentity(SerializedSecureStorage storage)
        : _storage(std::move(storage))
    {
    }

    // The stored seed (standard base64 of 32 bytes), or none (also for a
    // blank profile id or a stored value that is not a valid seed).
    QCoro::Task<std::optional<QString>> loadSeedB64(QString profileId);
    // The stored seed; makes and stores one when none is valid. Concurrent
    // calls for one profile share one attempt.
    QCoro::Task<QString> ensureSeedB64(QString profileId);
    QCoro::Task<void> importSeedB64(QString profileId, QString seedB64);

    static QString publicKeyB64FromSeed(const QString& seedB64);
    static QByteArray deviceCertificateMessage(
        const QString& deviceId, const QString& identityKeyPubB64, const QString& profileId);
    // Certificate (standard base64 signature), or none without a valid seed.
    QCoro::Task<std::optional<QString>> signDeviceCertificate(
        QString deviceId, QString identityKeyPubB64, QString profileId);
    // Never raises.
    static bool verifyDeviceCertificate(const QString& accountPubB64, const QString& certificateB64,
        const QString& deviceId, const QString& identityKeyPubB64, const QString& profileId);

    static bool _isValidSeedB64(const QString& text);

private:
    QCoro::Task<QString> _ensureSeedB64Locked(QString profileId);
    static QString _itemName(const QString& trimmedProfileId);

    SerializedSecureStorage _storage;
};

} // namespace quorvell
