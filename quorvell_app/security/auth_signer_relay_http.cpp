// Canonical texts of the relay's signed HTTP requests.

#include "security/auth_signer.h"

#include <algorithm>

namespace quorvell {

namespace {

using Ts = int64_t;

// domain, device_id, room_id: the head most room texts share.
CanonicalText roomText(QStringView domain, const QString& deviceId, const QString& roomId)
{
    CanonicalText t(domain);
    t.field(u"device_id", deviceId).field(u"room_id", roomId);
    return t;
}

QString optionalNumber(std::optional<int64_t> v)
{
    return v ? QString::number(*v) : QString();
}

} // namespace

QByteArray AuthSigner::relayHttpActiveDevicesMessage(
    const QString& deviceId, const QString& profileId, Ts tsMs, const QString& nonceB64)
{
    return CanonicalText(u"QUORVELL-RELAY-HTTP-ACTIVE-DEVICES-V1")
        .field(u"device_id", deviceId)
        .field(u"profile_id", profileId)
        .stamp(tsMs, nonceB64)
        .bytes();
}

QByteArray AuthSigner::relayHttpRebindMessage(
    const QString& newDeviceId, const QString& oldDeviceId, Ts tsMs, const QString& nonceB64)
{
    return CanonicalText(u"QUORVELL-RELAY-HTTP-REBIND-V1")
        .field(u"new_device_id", newDeviceId)
        .field(u"old_device_id", oldDeviceId)
        .stamp(tsMs, nonceB64)
        .bytes();
}

QByteArray AuthSigner::relayHttpPushTokenSetMessage(const QString& deviceId, const QString& token,
    const QString& platform, bool enabled, const QString& policyB64, Ts tsMs, const QString& nonceB64)
{
    return CanonicalText(u"QUORVELL-RELAY-HTTP-PUSH-TOKEN-SET-V1")
        .field(u"device_id", deviceId)
        .field(u"token", token)
        .field(u"platform", platform)
        .flag(u"enabled", enabled)
        .field(u"policy_b64", policyB64)
        .stamp(tsMs, nonceB64)
        .bytes();
}

QByteArray AuthSigner::relayHttpBlocksListMessage(const QString& deviceId, Ts tsMs, const QString& nonceB64)
{
    return CanonicalText(u"QUORVELL-RELAY-HTTP-BLOCKS-LIST-V1")
        .field(u"device_id", deviceId)
        .stamp(tsMs, nonceB64)
        .bytes();
}

QByteArray AuthSigner::relayHttpBlocksSetMessage(
    const QString& deviceId, const QString& blockedProfileId, bool blocked, Ts tsMs, const QString& nonceB64)
{
    return CanonicalText(u"QUORVELL-RELAY-HTTP-BLOCKS-SET-V1")
        .field(u"device_id", deviceId)
        .field(u"blocked_profile_id", blockedProfileId)
        .flag(u"blocked", blocked)
        .stamp(tsMs, nonceB64)
        .bytes();
}

QStringList AuthSigner::_normalizedDeviceIds(const QStringList& deviceIds)
{
    QStringList out;
    for (const QString& id : deviceIds) {
        const QString t = id.trimmed();
        if (!t.isEmpty()) {
            out.append(t);
        }
    }
    std::sort(out.begin(), out.end()); // QString compares by UTF-16 code units
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

QByteArray AuthSigner::relayHttpProfileDeleteMessage(
    const QString& deviceId, const QString& profileId, const QStringList& deviceIds, Ts tsMs, const QString& nonceB64)
{
    return CanonicalText(u"QUORVELL-RELAY-HTTP-PROFILE-DELETE-V1")
        .field(u"device_id", deviceId)
        .field(u"profile_id", profileId)
        .field(u"device_ids", _normalizedDeviceIds(deviceIds).join(QLatin1Char(',')))
        .stamp(tsMs, nonceB64)
        .bytes();
}

QByteArray AuthSigner::relayHttpSupportSubmitMessage(
    const QString& deviceId, const QString& ticketId, const QString& replyPubkeyB64, Ts tsMs, const QString& nonceB64)
{
    return CanonicalText(u"QUORVELL-RELAY-HTTP-SUPPORT-SUBMIT-V1")
        .field(u"device_id", deviceId)
        .field(u"ticket_id", ticketId)
        .field(u"reply_pubkey_b64", replyPubkeyB64)
        .stamp(tsMs, nonceB64)
        .bytes();
}

QByteArray AuthSigner::relayHttpSupportRepliesMessage(
    const QString& deviceId, int64_t fromMs, Ts tsMs, const QString& nonceB64)
{
    return CanonicalText(u"QUORVELL-RELAY-HTTP-SUPPORT-REPLIES-V1")
        .field(u"device_id", deviceId)
        .field(u"from", fromMs)
        .stamp(tsMs, nonceB64)
        .bytes();
}

QByteArray AuthSigner::relayHttpIceConfigMessage(const QString& deviceId, Ts tsMs, const QString& nonceB64)
{
    return CanonicalText(u"QUORVELL-RELAY-HTTP-ICE-CONFIG-V1")
        .field(u"device_id", deviceId)
        .stamp(tsMs, nonceB64)
        .bytes();
}

QByteArray AuthSigner::relayHttpCallSessionMessage(
    const QString& deviceId, const QString& callId, const QString& callAttemptId, Ts tsMs, const QString& nonceB64)
{
    return CanonicalText(u"QUORVELL-RELAY-HTTP-CALL-SESSION-V1")
        .field(u"device_id", deviceId)
        .field(u"call_id", callId)
        .field(u"call_attempt_id", callAttemptId)
        .stamp(tsMs, nonceB64)
        .bytes();
}

// Rooms and memberships.

QByteArray AuthSigner::relayHttpRoomCreateMessage(
    const QString& deviceId, const QString& roomId, const QString& title, Ts tsMs, const QString& nonceB64)
{
    return roomText(u"QUORVELL-RELAY-HTTP-ROOM-CREATE-V1", deviceId, roomId)
        .field(u"title", title)
        .stamp(tsMs, nonceB64)
        .bytes();
}

QByteArray AuthSigner::relayHttpRoomCreateTopicMessage(const QString& deviceId, const QString& roomId,
    const QString& parentRoomId, const QString& title, Ts tsMs, const QString& nonceB64)
{
    // The relay's own domain text for topics, kept exactly as it checks it.
    return roomText(u"FWSVPZZD-FSOVM-JXFI-KWXE-RTBFPJ-VWFNH-Y0", deviceId, roomId)
        .field(u"parent_room_id", parentRoomId)
        .field(u"title", title)
        .stamp(tsMs, nonceB64)
        .bytes();
}

QByteArray AuthSigner::relayHttpRoomGetMessage(
    const QString& deviceId, const QString& roomId, Ts tsMs, const QString& nonceB64)
{
    return roomText(u"QUORVELL-RELAY-HTTP-ROOM-GET-V1", deviceId, roomId).stamp(tsMs, nonceB64).bytes();
}

QByteArray AuthSigner::relayHttpRoomProfileUpdateMessage(const QString& deviceId, const QString& roomId,
    const QString& title, const QString& description, const QString& avatarHash, const QString& avatarImageB64,
    bool clearAvatar, Ts tsMs, const QString& nonceB64)
{
    return roomText(u"QUORVELL-RELAY-HTTP-ROOM-PROFILE-UPDATE-V2", deviceId, roomId)
        .field(u"title", title)
        .field(u"description", description)
        .field(u"avatar_hash", avatarHash)
        .field(u"avatar_image_b64", avatarImageB64)
        .field(u"clear_avatar", clearAvatar ? QStringView(u"true") : QStringView(u"false"))
        .stamp(tsMs, nonceB64)
        .bytes();
}

QByteArray AuthSigner::relayHttpRoomSettingsUpdateMessage(
    const QString& deviceId, const QString& roomId, const RelayRoomSettings& s, Ts tsMs, const QString& nonceB64)
{
    const bool v2 = s.allowMembersCreateTopics.has_value();
    CanonicalText t = roomText(v2 ? QStringView(u"QUORVELL-RELAY-HTTP-ROOM-SETTINGS-UPDATE-V2")
                                  : QStringView(u"QUORVELL-RELAY-HTTP-ROOM-SETTINGS-UPDATE-V1"),
        deviceId, roomId);
    t.field(u"reactions_mode", s.reactionsMode)
        .flag(u"allow_text", s.allowText)
        .flag(u"allow_media", s.allowMedia)
        .flag(u"allow_add_members", s.allowAddMembers)
        .flag(u"allow_pin_messages", s.allowPinMessages)
        .flag(u"allow_change_group_info", s.allowChangeGroupInfo)
        .flag(u"allow_change_tag", s.allowChangeTag)
        .flag(u"join_approval_required", s.joinApprovalRequired)
        .field(u"slow_mode_seconds", s.slowModeSeconds)
        .flag(u"chat_history_visible", s.chatHistoryVisible);
    if (v2) {
        t.flag(u"allow_members_create_topics", *s.allowMembersCreateTopics);
    }
    return t.stamp(tsMs, nonceB64).bytes();
}

QByteArray AuthSigner::relayHttpRoomPinnedMessageSetMessage(
    const QString& deviceId, const QString& roomId, const QString& messageId, Ts tsMs, const QString& nonceB64)
{
    return roomText(u"QUORVELL-RELAY-HTTP-ROOM-PINNED-MESSAGE-SET-V1", deviceId, roomId)
        .field(u"message_id", messageId)
        .stamp(tsMs, nonceB64)
        .bytes();
}

QByteArray AuthSigner::relayHttpRoomMemberTagSetMessage(
    const QString& deviceId, const QString& roomId, const QString& tag, Ts tsMs, const QString& nonceB64)
{
    return roomText(u"QUORVELL-RELAY-HTTP-ROOM-MEMBER-TAG-SET-V1", deviceId, roomId)
        .field(u"tag", tag)
        .stamp(tsMs, nonceB64)
        .bytes();
}

QByteArray AuthSigner::relayHttpRoomMembersUpsertMessage(const QString& deviceId, const QString& roomId,
    const QString& profileId, const QString& status, const QString& role, const QString& sourceLinkId, Ts tsMs,
    const QString& nonceB64)
{
    return roomText(u"QUORVELL-RELAY-HTTP-ROOM-MEMBERS-UPSERT-V1", deviceId, roomId)
        .field(u"profile_id", profileId)
        .field(u"status", status)
        .field(u"role", role)
        .field(u"source_link_id", sourceLinkId)
        .stamp(tsMs, nonceB64)
        .bytes();
}

QByteArray AuthSigner::relayHttpRoomMembersListMessage(
    const QString& deviceId, const QString& roomId, Ts tsMs, const QString& nonceB64)
{
    return roomText(u"QUORVELL-RELAY-HTTP-ROOM-MEMBERS-LIST-V1", deviceId, roomId).stamp(tsMs, nonceB64).bytes();
}

QByteArray AuthSigner::relayHttpRoomLeaveMessage(
    const QString& deviceId, const QString& roomId, Ts tsMs, const QString& nonceB64)
{
    return roomText(u"QUORVELL-RELAY-HTTP-ROOM-LEAVE-V1", deviceId, roomId).stamp(tsMs, nonceB64).bytes();
}

QByteArray AuthSigner::relayHttpRoomTransferOwnershipMessage(
    const QString& deviceId, const QString& roomId, const QString& nextOwnerProfileId, Ts tsMs, const QString& nonceB64)
{
    return roomText(u"QUORVELL-RELAY-HTTP-ROOM-TRANSFER-OWNERSHIP-V1", deviceId, roomId)
        .field(u"next_owner_profile_id", nextOwnerProfileId)
        .stamp(tsMs, nonceB64)
        .bytes();
}

QByteArray AuthSigner::relayHttpRoomDeleteMessage(
    const QString& deviceId, const QString& roomId, Ts tsMs, const QString& nonceB64)
{
    return roomText(u"QUORVELL-RELAY-HTTP-ROOM-DELETE-V1", deviceId, roomId).stamp(tsMs, nonceB64).bytes();
}

QByteArray AuthSigner::relayHttpRoomMemberUnbanMessage(
    const QString& deviceId, const QString& roomId, const QString& profileId, Ts tsMs, const QString& nonceB64)
{
    return roomText(u"QUORVELL-RELAY-HTTP-ROOM-MEMBER-UNBAN-V1", deviceId, roomId)
        .field(u"profile_id", profileId)
        .stamp(tsMs, nonceB64)
        .bytes();
}

// Group calls.

QByteArray AuthSigner::relayHttpRoomCallGetMessage(
    const QString& deviceId, const QString& roomId, Ts tsMs, const QString& nonceB64)
{
    return roomText(u"QUORVELL-RELAY-HTTP-ROOM-CALL-GET-V1", deviceId, roomId).stamp(tsMs, nonceB64).bytes();
}

QByteArray AuthSigner::relayHttpRoomCallJoinMessage(const QString& deviceId, const QString& roomId,
    const QString& mediaType, bool supportsVideo, bool supportsScreenShare, bool muted, bool deafened,
    bool videoEnabled, bool screenShareEnabled, Ts tsMs, const QString& nonceB64)
{
    return roomText(u"QUORVELL-RELAY-HTTP-ROOM-CALL-JOIN-V1", deviceId, roomId)
        .field(u"media_type", mediaType)
        .flag(u"supports_video", supportsVideo)
        .flag(u"supports_screen_share", supportsScreenShare)
        .flag(u"muted", muted)
        .flag(u"deafened", deafened)
        .flag(u"video_enabled", videoEnabled)
        .flag(u"screen_share_enabled", screenShareEnabled)
        .stamp(tsMs, nonceB64)
        .bytes();
}

QByteArray AuthSigner::relayHttpRoomCallLeaveMessage(
    const QString& deviceId, const QString& roomId, const QString& callId, Ts tsMs, const QString& nonceB64)
{
    return roomText(u"QUORVELL-RELAY-HTTP-ROOM-CALL-LEAVE-V1", deviceId, roomId)
        .field(u"call_id", callId)
        .stamp(tsMs, nonceB64)
        .bytes();
}

QByteArray AuthSigner::relayHttpRoomCallEndMessage(
    const QString& deviceId, const QString& roomId, const QString& callId, Ts tsMs, const QString& nonceB64)
{
    return roomText(u"QUORVELL-RELAY-HTTP-ROOM-CALL-END-V1", deviceId, roomId)
        .field(u"call_id", callId)
        .stamp(tsMs, nonceB64)
        .bytes();
}

QByteArray AuthSigner::relayHttpRoomCallParticipantRemoveMessage(const QString& deviceId, const QString& roomId,
    const QString& callId, const QString& participantDeviceId, Ts tsMs, const QString& nonceB64)
{
    return roomText(u"QUORVELL-RELAY-HTTP-ROOM-CALL-PARTICIPANT-REMOVE-V1", deviceId, roomId)
        .field(u"call_id", callId)
        .field(u"participant_device_id", participantDeviceId)
        .stamp(tsMs, nonceB64)
        .bytes();
}

QByteArray AuthSigner::relayHttpRoomCallSelfUpdateMessage(const QString& deviceId, const QString& roomId,
    const QString& callId, bool reconnecting, bool muted, bool deafened, bool videoEnabled, bool screenShareEnabled,
    bool speaking, Ts tsMs, const QString& nonceB64)
{
    return roomText(u"QUORVELL-RELAY-HTTP-ROOM-CALL-SELF-UPDATE-V1", deviceId, roomId)
        .field(u"call_id", callId)
        .flag(u"reconnecting", reconnecting)
        .flag(u"muted", muted)
        .flag(u"deafened", deafened)
        .flag(u"video_enabled", videoEnabled)
        .flag(u"screen_share_enabled", screenShareEnabled)
        .flag(u"speaking", speaking)
        .stamp(tsMs, nonceB64)
        .bytes();
}

QByteArray AuthSigner::relayHttpRoomCallMediaGetMessage(
    const QString& deviceId, const QString& roomId, const QString& callId, Ts tsMs, const QString& nonceB64)
{
    return roomText(u"QUORVELL-RELAY-HTTP-ROOM-CALL-MEDIA-GET-V1", deviceId, roomId)
        .field(u"call_id", callId)
        .stamp(tsMs, nonceB64)
        .bytes();
}

QByteArray AuthSigner::relayHttpRoomCallMediaJoinMessage(const QString& deviceId, const QString& roomId,
    const QString& callId, bool publishAudio, bool publishVideo, bool publishScreenShare, bool subscribeAll, Ts tsMs,
    const QString& nonceB64)
{
    return roomText(u"QUORVELL-RELAY-HTTP-ROOM-CALL-MEDIA-JOIN-V1", deviceId, roomId)
        .field(u"call_id", callId)
        .flag(u"publish_audio", publishAudio)
        .flag(u"publish_video", publishVideo)
        .flag(u"publish_screen_share", publishScreenShare)
        .flag(u"subscribe_all", subscribeAll)
        .stamp(tsMs, nonceB64)
        .bytes();
}

// Invites, admission and broadcast.

QByteArray AuthSigner::relayHttpRoomInviteLinksCreateMessage(const QString& deviceId, const QString& roomId,
    std::optional<int64_t> expiresAtMs, std::optional<int64_t> maxUses, bool requiresApproval,
    const QString& allowedRole, Ts tsMs, const QString& nonceB64)
{
    return roomText(u"QUORVELL-RELAY-HTTP-ROOM-INVITE-LINKS-CREATE-V1", deviceId, roomId)
        .field(u"expires_at_ms", optionalNumber(expiresAtMs))
        .field(u"max_uses", optionalNumber(maxUses))
        .flag(u"requires_approval", requiresApproval)
        .field(u"allowed_role", allowedRole)
        .stamp(tsMs, nonceB64)
        .bytes();
}

QByteArray AuthSigner::relayHttpRoomInviteLinksListMessage(
    const QString& deviceId, const QString& roomId, Ts tsMs, const QString& nonceB64)
{
    return roomText(u"QUORVELL-RELAY-HTTP-ROOM-INVITE-LINKS-LIST-V1", deviceId, roomId).stamp(tsMs, nonceB64).bytes();
}

QByteArray AuthSigner::relayHttpRoomInviteLinkRevokeMessage(const QString& deviceId, const QString& roomId,
    const QString& linkId, bool revoked, Ts tsMs, const QString& nonceB64)
{
    return roomText(u"QUORVELL-RELAY-HTTP-ROOM-INVITE-LINK-REVOKE-V1", deviceId, roomId)
        .field(u"link_id", linkId)
        .flag(u"revoked", revoked)
        .stamp(tsMs, nonceB64)
        .bytes();
}

QByteArray AuthSigner::relayHttpRoomInvitePreviewMessage(
    const QString& deviceId, const QString& slug, Ts tsMs, const QString& nonceB64)
{
    return CanonicalText(u"QUORVELL-RELAY-HTTP-ROOM-INVITE-PREVIEW-V1")
        .field(u"device_id", deviceId)
        .field(u"slug", slug)
        .stamp(tsMs, nonceB64)
        .bytes();
}

QByteArray AuthSigner::relayHttpRoomInviteRedeemMessage(
    const QString& deviceId, const QString& slug, Ts tsMs, const QString& nonceB64)
{
    return CanonicalText(u"QUORVELL-RELAY-HTTP-ROOM-INVITE-REDEEM-V1")
        .field(u"device_id", deviceId)
        .field(u"slug", slug)
        .stamp(tsMs, nonceB64)
        .bytes();
}

QByteArray AuthSigner::relayHttpRoomMessageAdmissionMessage(const QString& deviceId, const QString& roomId,
    const QString& messageId, const QString& kind, Ts tsMs, const QString& nonceB64)
{
    return roomText(u"QUORVELL-RELAY-HTTP-ROOM-MESSAGE-ADMISSION-V1", deviceId, roomId)
        .field(u"message_id", messageId)
        .field(u"kind", kind)
        .stamp(tsMs, nonceB64)
        .bytes();
}

QByteArray AuthSigner::relayHttpRoomBroadcastMessage(const QString& fromDeviceId, const QString& roomId,
    const QString& msgId, const QString& ciphertextB64, const QStringList& recipients, int64_t ttlSeconds,
    int64_t deliverAtMs, const QString& transportMetaJson, Ts tsMs, const QString& nonceB64)
{
    QStringList sorted = recipients; // the body keeps the caller's order
    std::sort(sorted.begin(), sorted.end());
    return CanonicalText(u"QUORVELL-RELAY-ROOM-BROADCAST-V1")
        .field(u"from_device_id", fromDeviceId)
        .field(u"room_id", roomId)
        .field(u"msg_id", msgId)
        .field(u"ciphertext_sha256_b64", sha256B64Text(ciphertextB64))
        .field(u"recipients_sha256_b64", sha256B64Text(sorted.join(QLatin1Char('\n'))))
        .field(u"ttl_seconds", ttlSeconds)
        .field(u"deliver_at_ms", deliverAtMs)
        .field(u"transport_meta_json", transportMetaJson)
        .stamp(tsMs, nonceB64)
        .bytes();
}

} // namespace quorvell
