// Relay room invites, message admission and room broadcast.

#include "transport/relay_http_api.h"
#include "transport/relay_util_p.h"

#include "core/json.h"
#include "core/text.h"

#include <nlohmann/json.hpp>

namespace quorvell {

using relay_util::roomPath;

namespace {

Json numberOrNull(std::optional<int64_t> v)
{
    return v ? Json(*v) : Json(nullptr);
}

} // namespace

QCoro::Task<RelayRoomInviteLinkMutationResult> RelayHttpApi::createRoomInviteLink(QString roomId, QString allowedRole,
    std::optional<int64_t> expiresAtMs, std::optional<int64_t> maxUses, bool requiresApproval)
{
    const QString room = roomId.trimmed();
    const QString role = allowedRole.trimmed();
    const QString device = _deviceId;
    CanonicalBuilder builder
        = [device, room, expiresAtMs, maxUses, requiresApproval, role](int64_t ts, const QString& nonce) {
              return AuthSigner::relayHttpRoomInviteLinksCreateMessage(
                  device, room, expiresAtMs, maxUses, requiresApproval, role, ts, nonce);
          };
    Json body = Json::object();
    body["expires_at_ms"] = numberOrNull(expiresAtMs);
    body["max_uses"] = numberOrNull(maxUses);
    body["requires_approval"] = requiresApproval;
    body["allowed_role"] = toStd(role);
    const Json answer = co_await _postSignedJson(std::move(body), builder,
        QStringLiteral("Relay room invite link create"), _address(roomPath(room, QStringLiteral("/invite-links"))));
    co_return RelayRoomInviteLinkMutationResult::fromJson(answer);
}

QCoro::Task<RelayRoomInviteLinksSnapshot> RelayHttpApi::listRoomInviteLinks(QString roomId)
{
    const QString room = roomId.trimmed();
    const QString device = _deviceId;
    CanonicalBuilder builder = [device, room](int64_t ts, const QString& nonce) {
        return AuthSigner::relayHttpRoomInviteLinksListMessage(device, room, ts, nonce);
    };
    const Json answer = co_await _getSignedJson(builder, QStringLiteral("Relay room invite links list"),
        _address(roomPath(room, QStringLiteral("/invite-links"))));
    co_return RelayRoomInviteLinksSnapshot::fromJson(answer);
}

QCoro::Task<RelayRoomInviteLinkMutationResult> RelayHttpApi::setRoomInviteLinkRevoked(QString roomId, QString linkId)
{
    const QString room = roomId.trimmed();
    const QString link = linkId.trimmed();
    const QString device = _deviceId;
    CanonicalBuilder builder = [device, room, link](int64_t ts, const QString& nonce) {
        return AuthSigner::relayHttpRoomInviteLinkRevokeMessage(device, room, link, true, ts, nonce);
    };
    Json body = Json::object();
    body["revoked"] = true;
    const Json answer = co_await _postSignedJson(std::move(body), builder,
        QStringLiteral("Relay room invite link revoke"),
        _address(roomPath(room, QStringLiteral("/invite-links/") + urlPathSegment(link) + QStringLiteral("/revoke"))));
    co_return RelayRoomInviteLinkMutationResult::fromJson(answer);
}

QCoro::Task<RelayRoomInvitePreview> RelayHttpApi::previewRoomInvite(QString slug)
{
    const QString s = slug.trimmed();
    const QString device = _deviceId;
    CanonicalBuilder builder = [device, s](int64_t ts, const QString& nonce) {
        return AuthSigner::relayHttpRoomInvitePreviewMessage(device, s, ts, nonce);
    };
    const Json answer = co_await _getSignedJson(builder, QStringLiteral("Relay room invite preview"),
        _address(QStringLiteral("/v1/room-invites/") + urlPathSegment(s)));
    co_return RelayRoomInvitePreview::fromJson(answer);
}

QCoro::Task<RelayRoomInviteRedeemResult> RelayHttpApi::redeemRoomInvite(QString slug)
{
    const QString s = slug.trimmed();
    const QString device = _deviceId;
    CanonicalBuilder builder = [device, s](int64_t ts, const QString& nonce) {
        return AuthSigner::relayHttpRoomInviteRedeemMessage(device, s, ts, nonce);
    };
    const Json answer = co_await _postSignedJson(Json::object(), builder, QStringLiteral("Relay room invite redeem"),
        _address(QStringLiteral("/v1/room-invites/") + urlPathSegment(s) + QStringLiteral("/redeem")));
    co_return RelayRoomInviteRedeemResult::fromJson(answer);
}

QCoro::Task<RelayRoomMessageAdmissionResult> RelayHttpApi::admitRoomMessage(
    QString roomId, QString messageId, QString kind)
{
    const QString room = roomId.trimmed();
    const QString message = messageId.trimmed();
    const QString k = kind.trimmed().toLower();
    const QString device = _deviceId;
    CanonicalBuilder builder = [device, room, message, k](int64_t ts, const QString& nonce) {
        return AuthSigner::relayHttpRoomMessageAdmissionMessage(device, room, message, k, ts, nonce);
    };
    Json body = Json::object();
    body["message_id"] = toStd(message);
    body["kind"] = toStd(k);
    const Json answer
        = co_await _postSignedJson(std::move(body), builder, QStringLiteral("Relay room message admission"),
            _address(roomPath(room, QStringLiteral("/message-admissions"))));
    co_return RelayRoomMessageAdmissionResult::fromJson(answer);
}

QCoro::Task<std::set<QString>> RelayHttpApi::broadcastRoomWire(QString roomId, QString messageId, QString ciphertextB64,
    QStringList recipients, std::optional<QString> transportMetaJson)
{
    const QString room = roomId.trimmed();
    const QString device = _deviceId;
    const QString signedMeta = transportMetaJson ? transportMetaJson->trimmed() : QString();
    CanonicalBuilder builder
        = [device, room, messageId, ciphertextB64, recipients, signedMeta](int64_t ts, const QString& nonce) {
              return AuthSigner::relayHttpRoomBroadcastMessage(
                  device, room, messageId, ciphertextB64, recipients, kBroadcastTtlSeconds, 0, signedMeta, ts, nonce);
          };
    Json body = Json::object();
    body["msg_id"] = toStd(messageId);
    body["ciphertext_b64"] = toStd(ciphertextB64);
    body["recipients"] = Json::array();
    for (const QString& r : recipients) {
        body["recipients"].push_back(toStd(r));
    }
    body["ttl_seconds"] = kBroadcastTtlSeconds;
    if (transportMetaJson) {
        body["transport_meta_json"] = toStd(*transportMetaJson);
    }
    const Json answer = co_await _postSignedJson(std::move(body), builder, QStringLiteral("Relay room broadcast"),
        _address(roomPath(room, QStringLiteral("/broadcast"))));
    std::set<QString> accepted;
    if (const Json* list = relayMember(answer, "accepted"); list != nullptr && list->is_array()) {
        for (const Json& item : *list) {
            if (item.is_string()) {
                accepted.insert(toQString(item.get_ref<const std::string&>()));
            }
        }
    }
    co_return accepted;
}

} // namespace quorvell
