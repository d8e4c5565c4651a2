// A revocation of this device's session sent by another own device: the
// key server, not the command, decides whether this computer was removed.

#include "devices/devices_service.h"

#include "core/async.h"
#include "core/diag_log.h"
#include "core/json.h"
#include "core/runtime_context.h"
#include "diagnostics/identity_journal.h"
#include "diagnostics/short_reason.h"
#include "messaging/command_text.h"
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

QString buildSessionRevokedCommand(const SessionRevokedCommand& command)
{
    // The one command without a "v" field; peers read it as it stands.
    Json object = Json::object();
    object["profileId"] = command.profileId.toStdString();
    object["targetDeviceId"] = command.targetDeviceId.toStdString();
    object["revokedAtMs"] = command.revokedAtMs;
    object["requesterDeviceId"] = command.requesterDeviceId.toStdString();
    object["reason"] = command.reason.toStdString();
    return encodeCommandPayload(commandprefix::kSessionRevoked, object);
}

std::optional<SessionRevokedCommand> parseSessionRevokedCommand(const QString& text)
{
    const std::optional<Json> object = decodeCommandPayload(text, commandprefix::kSessionRevoked);
    if (!object) {
        return std::nullopt;
    }
    auto field = [&](std::string_view key) {
        return QString::fromStdString(json::strictString(*object, key).value_or(std::string())).trimmed();
    };
    SessionRevokedCommand command;
    command.profileId = field("profileId");
    command.targetDeviceId = field("targetDeviceId");
    command.revokedAtMs = json::strictInt(*object, "revokedAtMs").value_or(0);
    command.requesterDeviceId = field("requesterDeviceId");
    command.reason = field("reason");
    return command;
}

QCoro::Task<bool> DevicesService::endDeviceSession(QString targetDeviceId)
{
    auto alive = _lifetime.token();
    const QString profileId = _trimmedProfileId();
    const QString deviceId = _trimmedDeviceId();
    const QString target = targetDeviceId.trimmed();
    if (profileId.isEmpty() || deviceId.isEmpty()) {
        throw DevicesStateError(QStringLiteral("Профиль ещё не инициализирован. Завершите подключение к серверу."));
    }
    if (!_isServerBackedProfileId(profileId)) {
        throw DevicesStateError(
            QStringLiteral("Профиль работает в локальном режиме — устройства не зарегистрированы на сервере."));
    }
    if (target.isEmpty()) {
        throw DevicesStateError(QStringLiteral("Не указан идентификатор устройства."));
    }
    if (target == deviceId) {
        throw DevicesStateError(QStringLiteral("Нельзя завершить сеанс текущего устройства из этого экрана. "
                                               "Используйте «Выйти из аккаунта» / «Сбросить устройство»."));
    }

    // Tell the target first, so that it can check with the key server and
    // wipe itself; the delete below does not wait for it to succeed.
    try {
        SessionRevokedCommand command;
        command.profileId = profileId;
        command.targetDeviceId = target;
        command.revokedAtMs = _ctx.clock().nowMs();
        command.requesterDeviceId = deviceId;
        command.reason = QStringLiteral("end_session");
        QCoro::Task<void> sending
            = _host.devicesSendSessionRevoked(buildSessionRevokedCommand(command), profileId, target);
        const bool sent = co_await awaitWithTimeout(_ctx.scheduler(), std::move(sending), kRevokeEnvelopeWaitMs);
        if (!alive) {
            co_return false;
        }
        const QString shortTarget = target.left(8);
        if (!sent) {
            _ctx.diag().event(QStringLiteral("devices"), QStringLiteral("end_session_revoke_envelope_timeout"),
                {{QStringLiteral("target"), shortTarget}});
        }
        _ctx.diag().event(QStringLiteral("devices"), QStringLiteral("end_session_revoke_envelope_sent"),
            {{QStringLiteral("target"), shortTarget}});
        // The relay gets a moment to deliver it before the registration goes.
        co_await _sleep(kRevokeDeliveryGraceMs);
    } catch (...) {
    }
    if (!alive) {
        co_return false;
    }
    QCoro::Task<bool> deleting = _deleteDeviceRegistrationFromServer(target, profileId, QString(), deviceId);
    const bool deleted = co_await std::move(deleting);
    if (!alive) {
        co_return false;
    }
    if (!deleted) {
        throw DevicesStateError(QStringLiteral("Сервер не подтвердил удаление устройства. Попробуйте позже."));
    }
    _ctx.diag().event(
        QStringLiteral("devices"), QStringLiteral("end_session_ok"), {{QStringLiteral("target"), target.left(8)}});
    co_return true;
}

void DevicesService::_handleSessionRevokedCommand(const QString& text, const QString& senderDeviceId, bool ownSender)
{
    // Only another device of this account may ask, and only about this
    // device of the own profile; even then the key server decides.
    if (!ownSender) {
        return;
    }
    const std::optional<SessionRevokedCommand> command = parseSessionRevokedCommand(text);
    const QString deviceId = _trimmedDeviceId();
    const QString profileId = _trimmedProfileId();
    if (!command || deviceId.isEmpty() || command->targetDeviceId != deviceId || profileId.isEmpty()
        || command->profileId != profileId) {
        return;
    }
    detach(_resetAfterServerConfirmsRevocation(command->reason, command->requesterDeviceId, senderDeviceId.trimmed()),
        &_ctx.diag(), "session_revoke_confirm");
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
