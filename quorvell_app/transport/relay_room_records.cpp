#include "transport/relay_room_records.h"

#include "transport/relay_json.h"
#include "transport/transport_util_p.h"

#include <nlohmann/json.hpp>

namespace quorvell {

namespace {

using transport_util::m;

} // namespace

RelayRoom RelayRoom::fromJson(const Json& o)
{
    RelayRoom r;
    r.roomId = _jsonString(m(o, "room_id"));
    r.version = relayInt(m(o, "version"));
    r.membershipVersion = relayInt(m(o, "membership_version"));
    r.ownerProfileId = _jsonString(m(o, "owner_profile_id"));
    r.title = _jsonString(m(o, "title"));
    r.description = relayOptionalText(m(o, "description"));
    r.avatarHash = relayOptionalText(m(o, "avatar_hash"));
    r.avatarImageB64 = relayOptionalText(m(o, "avatar_image_b64"));
    r.reactionsMode = relayOptionalText(m(o, "reactions_mode")).value_or(QStringLiteral("all"));
    r.allowText = relayFlag(o, "allow_text", true);
    r.allowMedia = relayFlag(o, "allow_media", true);
    r.allowAddMembers = relayFlag(o, "allow_add_members", true);
    r.allowPinMessages = relayFlag(o, "allow_pin_messages", true);
    r.allowChangeGroupInfo = relayFlag(o, "allow_change_group_info", true);
    r.allowChangeTag = relayFlag(o, "allow_change_tag", false);
    r.joinApprovalRequired = relayFlag(o, "join_approval_required", false);
    r.slowModeSeconds = relayInt(m(o, "slow_mode_seconds"));
    r.chatHistoryVisible = relayFlag(o, "chat_history_visible", false);
    r.pinnedMessageId = relayOptionalText(m(o, "pinned_message_id"));
    r.createdAtMs = relayInt(m(o, "created_at_ms"));
    r.updatedAtMs = relayInt(m(o, "updated_at_ms"));
    r.kind = _jsonString(m(o, "kind")) == u"topic" ? QStringLiteral("topic") : QStringLiteral("room");
    r.parentRoomId = relayOptionalText(m(o, "parent_room_id"));
    r.allowMembersCreateTopics = _jsonBool(m(o, "allow_members_create_topics"));
    (void)_jsonString(m(o, "created_by_device_id"));
    return r;
}

RelayRoomMembership RelayRoomMembership::fromJson(const Json& o)
{
    RelayRoomMembership r;
    r.profileId = _jsonString(m(o, "profile_id"));
    r.status = _jsonString(m(o, "status"));
    r.role = _jsonString(m(o, "role"));
    r.sourceLinkId = relayOptionalText(m(o, "source_link_id"));
    r.tag = relayOptionalText(m(o, "tag"));
    r.createdAtMs = relayInt(m(o, "created_at_ms"));
    r.updatedAtMs = relayInt(m(o, "updated_at_ms"));
    (void)_jsonString(m(o, "room_id"));
    return r;
}

RelayRoomCreateResult RelayRoomCreateResult::fromJson(const Json& o)
{
    return {RelayRoom::fromJson(relayRequiredObject(o, "room"))};
}

RelayRoomStateMutationResult RelayRoomStateMutationResult::fromJson(const Json& o)
{
    return {RelayRoom::fromJson(relayRequiredObject(o, "room"))};
}

RelayRoomMembershipMutationResult RelayRoomMembershipMutationResult::fromJson(const Json& o)
{
    RelayRoomMembershipMutationResult r;
    r.changed = _jsonBool(m(o, "changed"));
    r.room = RelayRoom::fromJson(relayRequiredObject(o, "room"));
    r.membership = RelayRoomMembership::fromJson(relayRequiredObject(o, "membership"));
    return r;
}

RelayRoomMembersSnapshot RelayRoomMembersSnapshot::fromJson(const Json& o)
{
    RelayRoomMembersSnapshot r;
    r.room = RelayRoom::fromJson(relayRequiredObject(o, "room"));
    for (const Json* item : relayObjectList(m(o, "members"))) {
        r.members.push_back(RelayRoomMembership::fromJson(*item));
    }
    return r;
}

RelayRoomOwnershipTransferResult RelayRoomOwnershipTransferResult::fromJson(const Json& o)
{
    (void)RelayRoom::fromJson(relayRequiredObject(o, "room"));
    (void)RelayRoomMembership::fromJson(relayRequiredObject(o, "previous_owner_membership"));
    (void)RelayRoomMembership::fromJson(relayRequiredObject(o, "next_owner_membership"));
    return {};
}

RelayRoomDeleteResult RelayRoomDeleteResult::fromJson(const Json& o)
{
    RelayRoomDeleteResult r;
    r.room = RelayRoom::fromJson(relayRequiredObject(o, "room"));
    r.deletedProfileIds = _jsonStringList(m(o, "deleted_profile_ids"));
    return r;
}

RelayRoomInviteLink RelayRoomInviteLink::fromJson(const Json& o)
{
    RelayRoomInviteLink l;
    l.linkId = _jsonString(m(o, "link_id"));
    l.roomId = _jsonString(m(o, "room_id"));
    l.slug = _jsonString(m(o, "slug"));
    l.createdByProfileId = _jsonString(m(o, "created_by_profile_id"));
    l.expiresAtMs = _parseNullableInt(m(o, "expires_at_ms"));
    l.maxUses = _parseNullableInt(m(o, "max_uses"));
    l.useCount = relayInt(m(o, "use_count"));
    l.remainingUses = _parseNullableInt(m(o, "remaining_uses"));
    l.requiresApproval = _jsonBool(m(o, "requires_approval"));
    l.allowedRole = _jsonString(m(o, "allowed_role"));
    l.revoked = _jsonBool(m(o, "revoked"));
    l.createdAtMs = relayInt(m(o, "created_at_ms"));
    l.updatedAtMs = relayInt(m(o, "updated_at_ms"));
    return l;
}

RelayRoomInviteLinkMutationResult RelayRoomInviteLinkMutationResult::fromJson(const Json& o)
{
    RelayRoomInviteLinkMutationResult r{RelayRoomInviteLink::fromJson(relayRequiredObject(o, "invite_link"))};
    (void)RelayRoom::fromJson(relayRequiredObject(o, "room"));
    return r;
}

RelayRoomInviteLinksSnapshot RelayRoomInviteLinksSnapshot::fromJson(const Json& o)
{
    RelayRoomInviteLinksSnapshot r;
    for (const Json* item : relayObjectList(m(o, "invite_links"))) {
        r.inviteLinks.push_back(RelayRoomInviteLink::fromJson(*item));
    }
    (void)RelayRoom::fromJson(relayRequiredObject(o, "room"));
    return r;
}

RelayRoomInvitePreview RelayRoomInvitePreview::fromJson(const Json& o)
{
    RelayRoomInvitePreview r;
    r.room = RelayRoom::fromJson(relayRequiredObject(o, "room"));
    r.inviteLink = RelayRoomInviteLink::fromJson(relayRequiredObject(o, "invite_link"));
    r.activeMemberCount = relayInt(m(o, "active_member_count"));
    r.availability = _jsonString(m(o, "availability"));
    if (const Json* mem = relayOptionalObject(o, "requester_membership")) {
        r.requesterMembership = RelayRoomMembership::fromJson(*mem);
    }
    return r;
}

RelayRoomInviteRedeemResult RelayRoomInviteRedeemResult::fromJson(const Json& o)
{
    RelayRoomInviteRedeemResult r;
    r.disposition = _jsonString(m(o, "disposition"));
    r.room = RelayRoom::fromJson(relayRequiredObject(o, "room"));
    r.membership = RelayRoomMembership::fromJson(relayRequiredObject(o, "membership"));
    (void)RelayRoomInviteLink::fromJson(relayRequiredObject(o, "invite_link"));
    return r;
}

RelayRoomMessageAdmissionResult RelayRoomMessageAdmissionResult::fromJson(const Json& o)
{
    RelayRoomMessageAdmissionResult r;
    r.admittedAtMs = relayInt(m(o, "admitted_at_ms"));
    r.nextAllowedAtMs = _parseNullableInt(m(o, "next_allowed_at_ms"));
    r.room = RelayRoom::fromJson(relayRequiredObject(o, "room"));
    (void)_jsonString(m(o, "message_id"));
    (void)_jsonString(m(o, "kind"));
    return r;
}

} // namespace quorvell
