// Relay rooms and memberships.

#include "transport/relay_http_api.h"
#include "transport/relay_util_p.h"

#include "core/json.h"
#include "core/text.h"
#include "transport/response_signature.h"

#include <nlohmann/json.hpp>

namespace quorvell {

using relay_util::roomPath;

namespace {

Json nonEmptyTextOrNull(const QString& text)
{
    return text.isEmpty() ? Json(nullptr) : Json(toStd(text));
}

QString trimmedOr(const std::optional<QString>& v)
{
    return v ? v->trimmed() : QString();
}

} // namespace

QCoro::Task<RelayRoomCreateResult> RelayHttpApi::createRoom(QString roomId, QString title, QString parentRoomId)
{
    const QString room = roomId.trimmed();
    const QString t = title;
    const QString parent = parentRoomId.trimmed();
    const QString device = _deviceId;
    CanonicalBuilder builder = [device, room, t, parent](int64_t ts, const QString& nonce) {
        return parent.isEmpty() ? AuthSigner::relayHttpRoomCreateMessage(device, room, t, ts, nonce)
                                : AuthSigner::relayHttpRoomCreateTopicMessage(device, room, parent, t, ts, nonce);
    };
    Json body = Json::object();
    body["room_id"] = toStd(room);
    body["title"] = toStd(t);
    if (!parent.isEmpty()) {
        body["parent_room_id"] = toStd(parent);
    }
    const Json answer = co_await _postSignedJson(
        std::move(body), builder, QStringLiteral("Relay room create"), _address(QStringLiteral("/v1/rooms")));
    co_return RelayRoomCreateResult::fromJson(answer);
}

QCoro::Task<RelayRoom> RelayHttpApi::getRoom(QString roomId)
{
    const QString room = roomId.trimmed();
    const QString device = _deviceId;
    CanonicalBuilder builder = [device, room](int64_t ts, const QString& nonce) {
        return AuthSigner::relayHttpRoomGetMessage(device, room, ts, nonce);
    };
    const Json answer = co_await _getSignedJson(builder, QStringLiteral("Relay room get"), _address(roomPath(room)));
    co_return RelayRoom::fromJson(answer);
}

QCoro::Task<std::optional<bool>> RelayHttpApi::fetchRoomMembersBuildAtLeast(int64_t minBuild, QString roomId)
{
    if (minBuild < 1) {
        co_return std::nullopt;
    }
    try {
        const QString room = roomId.trimmed();
        const QString device = _deviceId;
        CanonicalBuilder builder = [device, room](int64_t ts, const QString& nonce) {
            return AuthSigner::relayHttpRoomGetMessage(device, room, ts, nonce);
        };
        QUrl url = _address(roomPath(room));
        url.setQuery(QStringLiteral("min_build=") + QString::number(minBuild), QUrl::StrictMode);
        const Json answer = co_await _getSignedJson(builder, QStringLiteral("Relay room members build"), url);
        const Json* v = relayMember(answer, "members_build_at_least");
        if (v != nullptr && v->is_boolean()) {
            co_return v->get<bool>();
        }
    } catch (const std::exception&) {
    }
    co_return std::nullopt;
}

QCoro::Task<RelayRoomStateMutationResult> RelayHttpApi::updateRoomProfile(
    QString roomId, QString title, QString description, QString avatarHash, QString avatarImageB64, bool clearAvatar)
{
    const QString room = roomId.trimmed();
    const QString t = title.trimmed();
    const QString desc = description.trimmed();
    const QString hash = avatarHash.trimmed();
    const QString image = avatarImageB64.trimmed();
    const QString device = _deviceId;
    CanonicalBuilder builder = [device, room, t, desc, hash, image, clearAvatar](int64_t ts, const QString& nonce) {
        return AuthSigner::relayHttpRoomProfileUpdateMessage(
            device, room, t, desc, hash, image, clearAvatar, ts, nonce);
    };
    Json body = Json::object();
    body["title"] = toStd(t);
    body["description"] = nonEmptyTextOrNull(desc);
    body["avatar_hash"] = nonEmptyTextOrNull(hash);
    body["avatar_image_b64"] = nonEmptyTextOrNull(image);
    body["clear_avatar"] = clearAvatar;
    const Json answer = co_await _postSignedJson(std::move(body), builder, QStringLiteral("Relay room profile update"),
        _address(roomPath(room, QStringLiteral("/profile"))));
    co_return RelayRoomStateMutationResult::fromJson(answer);
}

QCoro::Task<RelayRoomStateMutationResult> RelayHttpApi::updateRoomSettings(QString roomId, RelayRoomSettings settings)
{
    const QString room = roomId.trimmed();
    settings.reactionsMode = settings.reactionsMode.trimmed();
    const QString device = _deviceId;
    CanonicalBuilder builder = [device, room, settings](int64_t ts, const QString& nonce) {
        return AuthSigner::relayHttpRoomSettingsUpdateMessage(device, room, settings, ts, nonce);
    };
    Json body = Json::object();
    body["reactions_mode"] = toStd(settings.reactionsMode);
    body["allow_text"] = settings.allowText;
    body["allow_media"] = settings.allowMedia;
    body["allow_add_members"] = settings.allowAddMembers;
    body["allow_pin_messages"] = settings.allowPinMessages;
    body["allow_change_group_info"] = settings.allowChangeGroupInfo;
    body["allow_change_tag"] = settings.allowChangeTag;
    body["join_approval_required"] = settings.joinApprovalRequired;
    body["slow_mode_seconds"] = settings.slowModeSeconds;
    body["chat_history_visible"] = settings.chatHistoryVisible;
    if (settings.allowMembersCreateTopics) {
        body["allow_members_create_topics"] = *settings.allowMembersCreateTopics;
    }
    const Json answer = co_await _postSignedJson(std::move(body), builder, QStringLiteral("Relay room settings update"),
        _address(roomPath(room, QStringLiteral("/settings"))));
    co_return RelayRoomStateMutationResult::fromJson(answer);
}

QCoro::Task<RelayRoomStateMutationResult> RelayHttpApi::setRoomPinnedMessage(
    QString roomId, std::optional<QString> messageId)
{
    const QString room = roomId.trimmed();
    const QString message = trimmedOr(messageId);
    const QString device = _deviceId;
    CanonicalBuilder builder = [device, room, message](int64_t ts, const QString& nonce) {
        return AuthSigner::relayHttpRoomPinnedMessageSetMessage(device, room, message, ts, nonce);
    };
    Json body = Json::object();
    body["message_id"] = nonEmptyTextOrNull(message);
    const Json answer = co_await _postSignedJson(std::move(body), builder,
        QStringLiteral("Relay room pinned message set"), _address(roomPath(room, QStringLiteral("/pinned-message"))));
    co_return RelayRoomStateMutationResult::fromJson(answer);
}

QCoro::Task<RelayRoomMembershipMutationResult> RelayHttpApi::setRoomMemberTag(
    QString roomId, std::optional<QString> tag)
{
    const QString room = roomId.trimmed();
    const QString t = trimmedOr(tag);
    const QString device = _deviceId;
    CanonicalBuilder builder = [device, room, t](int64_t ts, const QString& nonce) {
        return AuthSigner::relayHttpRoomMemberTagSetMessage(device, room, t, ts, nonce);
    };
    Json body = Json::object();
    body["tag"] = nonEmptyTextOrNull(t);
    const Json answer = co_await _postSignedJson(std::move(body), builder, QStringLiteral("Relay room member tag set"),
        _address(roomPath(room, QStringLiteral("/member-tag"))));
    co_return RelayRoomMembershipMutationResult::fromJson(answer);
}

QCoro::Task<RelayRoomMembershipMutationResult> RelayHttpApi::upsertRoomMembership(
    QString roomId, QString profileId, QString status, QString role, std::optional<QString> sourceLinkId)
{
    const QString room = roomId.trimmed();
    const QString profile = profileId.trimmed();
    const QString st = status.trimmed();
    const QString r = role.trimmed();
    const QString link = trimmedOr(sourceLinkId);
    const QString device = _deviceId;
    CanonicalBuilder builder = [device, room, profile, st, r, link](int64_t ts, const QString& nonce) {
        return AuthSigner::relayHttpRoomMembersUpsertMessage(device, room, profile, st, r, link, ts, nonce);
    };
    Json body = Json::object();
    body["profile_id"] = toStd(profile);
    body["status"] = toStd(st);
    body["role"] = toStd(r);
    body["source_link_id"] = nonEmptyTextOrNull(link);
    const Json answer = co_await _postSignedJson(std::move(body), builder,
        QStringLiteral("Relay room membership upsert"), _address(roomPath(room, QStringLiteral("/members"))));
    co_return RelayRoomMembershipMutationResult::fromJson(answer);
}

QCoro::Task<RelayRoomMembersSnapshot> RelayHttpApi::listRoomMembers(QString roomId)
{
    const QString room = roomId.trimmed();
    const QString device = _deviceId;
    CanonicalBuilder builder = [device, room](int64_t ts, const QString& nonce) {
        return AuthSigner::relayHttpRoomMembersListMessage(device, room, ts, nonce);
    };
    const Json answer = co_await _getSignedJson(
        builder, QStringLiteral("Relay room members list"), _address(roomPath(room, QStringLiteral("/members"))));
    co_return RelayRoomMembersSnapshot::fromJson(answer);
}

QCoro::Task<RelayRoomMembershipMutationResult> RelayHttpApi::leaveRoom(QString roomId)
{
    const QString room = roomId.trimmed();
    const QString device = _deviceId;
    CanonicalBuilder builder = [device, room](int64_t ts, const QString& nonce) {
        return AuthSigner::relayHttpRoomLeaveMessage(device, room, ts, nonce);
    };
    const Json answer = co_await _postSignedJson(Json::object(), builder, QStringLiteral("Relay room leave"),
        _address(roomPath(room, QStringLiteral("/leave"))));
    co_return RelayRoomMembershipMutationResult::fromJson(answer);
}

QCoro::Task<RelayRoomOwnershipTransferResult> RelayHttpApi::transferRoomOwnership(
    QString roomId, QString nextOwnerProfileId)
{
    const QString room = roomId.trimmed();
    const QString next = nextOwnerProfileId.trimmed();
    const QString device = _deviceId;
    CanonicalBuilder builder = [device, room, next](int64_t ts, const QString& nonce) {
        return AuthSigner::relayHttpRoomTransferOwnershipMessage(device, room, next, ts, nonce);
    };
    Json body = Json::object();
    body["next_owner_profile_id"] = toStd(next);
    const Json answer
        = co_await _postSignedJson(std::move(body), builder, QStringLiteral("Relay room ownership transfer"),
            _address(roomPath(room, QStringLiteral("/transfer-ownership"))));
    co_return RelayRoomOwnershipTransferResult::fromJson(answer);
}

QCoro::Task<RelayRoomDeleteResult> RelayHttpApi::deleteRoom(QString roomId)
{
    const QString room = roomId.trimmed();
    const QString device = _deviceId;
    CanonicalBuilder builder = [device, room](int64_t ts, const QString& nonce) {
        return AuthSigner::relayHttpRoomDeleteMessage(device, room, ts, nonce);
    };
    const Json answer = co_await _postSignedJson(Json::object(), builder, QStringLiteral("Relay room delete"),
        _address(roomPath(room, QStringLiteral("/delete"))));
    co_return RelayRoomDeleteResult::fromJson(answer);
}

QCoro::Task<RelayRoomMembershipMutationResult> RelayHttpApi::unbanRoomMember(QString roomId, QString profileId)
{
    const QString room = roomId.trimmed();
    const QString profile = profileId.trimmed();
    const QString device = _deviceId;
    CanonicalBuilder builder = [device, room, profile](int64_t ts, const QString& nonce) {
        return AuthSigner::relayHttpRoomMemberUnbanMessage(device, room, profile, ts, nonce);
    };
    const Json answer = co_await _postSignedJson(Json::object(), builder, QStringLiteral("Relay room member unban"),
        _address(roomPath(room, QStringLiteral("/members/") + urlPathSegment(profile) + QStringLiteral("/unban"))));
    co_return RelayRoomMembershipMutationResult::fromJson(answer);
}

} // namespace quorvell
