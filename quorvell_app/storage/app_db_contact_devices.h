#pragma once

#include "storage/app_db_area.h"

#include <QString>
#include <QStringList>

#include <stdexcept>

namespace quorvell {

// A contact device came with another identity key than the one pinned for it.
// what() is "Bad state: peer identity key changed for profile=<p> device=<d>".
class PeerIdentityKeyChanged : public std::runtime_error {
public:
    PeerIdentityKeyChanged(const QString& profileId, const QString& deviceId);
};

// The devices of contacts with the keys they published: the identity key
// pinned at first sight, the signed prekey and its signature.
class AppDbContactDevices : public AppDbArea {
public:
    explicit AppDbContactDevices(AppDb& db)
        : AppDbArea(db)
    {
    }

    struct UpsertResult {
        bool identityRotated = false;
        bool insertedNewDevice = false;
    };
    // Stores one device. A changed identity key clears the device's
    // verification and approval and deletes its ratchet sessions (the V3 one
    // archived first); without allowIdentityRotation it then raises
    // PeerIdentityKeyChanged and keeps the old keys.
    QCoro::Task<UpsertResult> contactDeviceUpsert(QString contactProfileId, QString deviceId, QString identityKeyPubB64,
        QString signedPrekeyPubB64, QString signedPrekeySigB64, bool allowIdentityRotation = false);
    // The distinct non-empty identity keys recorded for the device id under
    // any profile, in the order first met.
    QCoro::Task<QStringList> contactDeviceIdentityKeys(QString deviceId);
};

} // namespace quorvell
