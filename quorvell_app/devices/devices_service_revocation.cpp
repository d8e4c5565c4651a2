// A revocation of this device's session sent by another own device: the
// key server, not the command, decides whether this computer was removed.

#include "devices/devices_service.h"

#include "core/diag_log.h"
#include "core/json.h"
#include "core/runtime_context.h"
#include "diagnostics/identity_journal.h"
#include "diagnostics/short_reason.h"
#include "security/auth_signer.h"
#include "security/device_keys.h"
#include "transport/server_clock.h"

namespace quorvell {

QString toText(OwnDeviceRegistration registration)
{
    switch (registration) {
    case OwnDeviceRegistration::present:
        return QStringLiteral("present");
    case OwnDeviceRegistration::gone:
        return QStringLiteral("gone");
    case OwnDeviceRegistration::unknown:
        break;
    }
    return QStringLiteral("unknown");
}

OwnDeviceRegistration ownDeviceRegistrationFromLookupError(const std::exception& error)
{
    const QString text = QString::fromUtf8(error.what()).toLower();
    return text.contains(QLatin1String("failed: 401 ")) && text.contains(QLatin1String("unknown requester device"))
        ? OwnDeviceRegistration::gone
        : OwnDeviceRegistration::unknown;
}

QCoro::Task<OwnDeviceRegistration> DevicesService::_probeOwnDeviceRegistration()
{
    auto alive = _lifetime.token();
    const QString profileId = _trimmedProfileId();
    const QString deviceId = _trimmedDeviceId();
    if (_host.devicesExistingKeysClient() == nullptr || deviceId.isEmpty() || !_isServerBackedProfileId(profileId)
        || _host.devicesTransportBlocked()) {
        co_return OwnDeviceRegistration::unknown;
    }
    try {
        DeviceKeys deviceKeys = DeviceKeys::create(_ctx);
        crypto::Ed25519KeyPair identity = co_await deviceKeys.loadIdentityKeyPair(deviceId, profileId);
        KeysClient* keys = alive ? _host.devicesExistingKeysClient() : nullptr;
        if (keys == nullptr) {
            co_return OwnDeviceRegistration::unknown;
        }
        RequestSignature signature;
        signature.deviceId = deviceId;
        signature.tsMs = ServerClock::instance(_ctx).nowMs();
        signature.nonceB64 = AuthSigner::randomNonceB64();
        signature.signatureB64 = AuthSigner::signEd25519B64(
            identity, AuthSigner::keysDeviceLookupMessage(deviceId, deviceId, signature.tsMs, signature.nonceB64));
        QCoro::Task<std::optional<QString>> lookup = keys->lookupProfileByDeviceAuthed(deviceId, signature);
        const std::optional<std::optional<QString>> owner
            = co_await awaitWithTimeout(_ctx.scheduler(), std::move(lookup), 8'000);
        if (!owner || !owner->has_value()) {
            co_return OwnDeviceRegistration::unknown;
        }
        co_return (*owner)->trimmed() == profileId ? OwnDeviceRegistration::present : OwnDeviceRegistration::unknown;
    } catch (const std::exception& e) {
        co_return ownDeviceRegistrationFromLookupError(e);
    }
}

QCoro::Task<void> DevicesService::_resetAfterServerConfirmsRevocation(
    QString reason, QString requesterDeviceId, QString senderDeviceId)
{
    if (_sessionRevokeRunning) {
        co_return;
    }
    auto alive = _lifetime.token();
    _sessionRevokeRunning = true;
    try {
        int attempt = 0;
        for (const int64_t delayMs : kSessionRevokeConfirmDelaysMs) {
            ++attempt;
            if (delayMs > 0) {
                co_await _sleep(delayMs);
            }
            QCoro::Task<OwnDeviceRegistration> probing = _probeOwnDeviceRegistration();
            const OwnDeviceRegistration registration = co_await std::move(probing);
            if (!alive) {
                co_return;
            }
            _ctx.diag().event(QStringLiteral("session_revoke"), QStringLiteral("confirm_probe"),
                {{QStringLiteral("attempt"), attempt}, {QStringLiteral("registration"), toText(registration)}});
            if (registration != OwnDeviceRegistration::gone) {
                continue;
            }
            _ctx.diag().event(QStringLiteral("session_revoke"), QStringLiteral("self_evicted"),
                {{QStringLiteral("requester"), DiagLog::pfx(requesterDeviceId)}, {QStringLiteral("reason"), reason}});
            Json detail = Json::object();
            detail["by_device"] = DiagLog::pfx(senderDeviceId).toStdString();
            detail["confirmed_by"] = "keys_server";
            const std::optional<QString> device = _trimmedDeviceId();
            const std::optional<QString> profile = _trimmedProfileId();
            const QString journalReason = QStringLiteral("session_revoked");
            co_await IdentityJournal::record(
                _ctx.paths(), _ctx.clock().nowMs(), device, profile, journalReason, detail);
            if (!alive) {
                co_return;
            }
            QCoro::Task<void> reset = _host.devicesResetProfileAndLocalData();
            co_await std::move(reset);
            if (alive) {
                _sessionRevokeRunning = false;
            }
            co_return;
        }
        _ctx.diag().event(QStringLiteral("session_revoke"), QStringLiteral("ignored_unconfirmed"),
            {{QStringLiteral("sender_dev"), DiagLog::pfx(senderDeviceId)}, {QStringLiteral("attempts"), attempt}});
    } catch (const std::exception& e) {
        if (!alive) {
            co_return;
        }
        _ctx.diag().event(QStringLiteral("session_revoke"), QStringLiteral("confirm_failed"),
            {{QStringLiteral("reason"), shortErrorTag(e)}});
    }
    _sessionRevokeRunning = false;
}

} // namespace quorvell
