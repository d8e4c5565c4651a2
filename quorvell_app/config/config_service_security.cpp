// Security switches from the signed server configuration: prekey repetition
// until a session is confirmed, the handshake authentication switches kept
// in the store, sealing room messages with sender keys, and the relay's
// response-signing key with its enforcement.
//
// Only a verified server_auth block replaces the relay's response keys: a
// configuration whose block is missing or does not verify keeps the keys of
// the last one that did, so an attacker who strips the block cannot turn the
// relay's signed answers off.

#include "config/config_service.h"

#include "core/diag_log.h"
#include "core/runtime_context.h"
#include "server_config/server_config_repository.h"
#include "sessions/encryption_switches.h"
#include "transport/relay_response_keys.h"
#include "transport/response_signature.h"

namespace quorvell {

void ConfigService::_applyHandshakeFlags(const ServerConfigRepository& repository)
{
    const QString deviceId = _host.deviceId().trimmed();
    const bool inRollout = repository.handshakeResolved() && repository.handshakeFlags().allowsSendFor(deviceId);
    const bool effective = kPrekeyUntilConfirmedBuiltIn || inRollout;
    if (_ratchetSwitches.prekeyUntilConfirmedSend.load() == effective) {
        return;
    }
    _ratchetSwitches.prekeyUntilConfirmedSend.store(effective);
    const HandshakeFlags& flags = repository.handshakeFlags();
    _ctx.diag().event(QStringLiteral("handshake"), QStringLiteral("prekey_send_flag_applied"),
        {{QStringLiteral("built_with"), kPrekeyUntilConfirmedBuiltIn},
            {QStringLiteral("server_resolved"), repository.handshakeResolved()},
            {QStringLiteral("server_enabled"), flags.prekeyUntilConfirmedSendEnabled},
            {QStringLiteral("server_percent"), QVariant::fromValue<qint64>(flags.prekeyUntilConfirmedSendPercent)},
            {QStringLiteral("in_rollout"), inRollout}, {QStringLiteral("effective"), effective}});
}

QCoro::Task<void> ConfigService::_applyHandshakeAuthSwitch(const ServerConfigRepository& repository)
{
    return _applyHandshakeAuthValues(repository.handshakeAuthRequireAll(), repository.handshakeAuthEnforceDisabled());
}

QCoro::Task<void> ConfigService::_applyHandshakeAuthValues(
    std::optional<bool> requireAll, std::optional<bool> enforceDisabled)
{
    auto alive = _lifetime.token();
    struct Mirror {
        std::optional<bool> value;
        const char* key;
        const char* event;
        const char* field;
    };
    const Mirror mirrors[] = {
        {requireAll, "hs_auth.require_all", "require_all_applied", "require_all"},
        {enforceDisabled, "hs_auth.enforce_disabled", "enforce_switch_applied", "enforce_disabled"},
    };
    for (const Mirror& m : mirrors) {
        // An absent or unverified block leaves the last verified value.
        if (!m.value || !_host.localKvOpen()) {
            continue;
        }
        try {
            const QString text = *m.value ? QStringLiteral("1") : QStringLiteral("0");
            const QString key = QString::fromLatin1(m.key);
            const auto stored = co_await _host.localKvGet(key);
            if (!alive) {
                co_return;
            }
            if (stored == text) {
                continue;
            }
            co_await _host.localKvSet(key, text);
            if (!alive) {
                co_return;
            }
            _ctx.diag().event(
                QStringLiteral("hs"), QString::fromLatin1(m.event), {{QString::fromLatin1(m.field), *m.value}});
        } catch (...) {
            if (!alive) {
                co_return;
            }
        }
    }
}

void ConfigService::_applyRoomFlags(const ServerConfigRepository& repository)
{
    const bool allows = repository.roomFlags().senderKeySendEnabled;
    const bool effective = repository.roomsResolved() && allows;
    if (_roomSenderKeySwitches.sendEnabled.load() == effective) {
        return;
    }
    _roomSenderKeySwitches.sendEnabled.store(effective);
    _ctx.diag().event(QStringLiteral("room_key"), QStringLiteral("send_flag_applied"),
        {{QStringLiteral("built_with"), true}, {QStringLiteral("server_resolved"), repository.roomsResolved()},
            {QStringLiteral("server_allows"), allows}, {QStringLiteral("effective"), effective}});
}

void ConfigService::_applyServerAuthFlags(const ServerConfigRepository& repository)
{
    if (!repository.serverAuthResolved()) {
        return;
    }
    _flags.serverAuth = repository.serverAuthFlags();
    if (!repository.serverAuthVerified()) {
        return;
    }
    _relayResponseKeys.set(_flags.serverAuth.relayKid, _flags.serverAuth.relayPubB64);
    const QString deviceId = _host.deviceId().trimmed();
    if (!deviceId.isEmpty()) {
        ServerAuthEnforcement::of(_ctx).applyVerified(_ctx, _flags.serverAuth.enforceFor(deviceId));
    }
}

} // namespace quorvell
