#pragma once

// Rooms, memberships and invite links as the relay reports them, and the
// results of the room, invite and admission requests.

#include "core/json_fwd.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

namespace quorvell {

struct RelayRoom {
    QString roomId;
    int64_t version = 0;
    int64_t membershipVersion = 0;
    QString ownerProfileId;
    QString title;
    std::optional<QString> description;
    std::optional<QString> avatarHash;
    std::optional<QString> avatarImageB64;
    QString reactionsMode = QStringLiteral("all");
    bool allowText = true;
    bool allowMedia = true;
    bool allowAddMembers = true;
    bool allowPinMessages = true;
    bool allowChangeGroupInfo = true;
    bool allowChangeTag = false;
    bool joinApprovalRequired = false;
    int64_t slowModeSeconds = 0;
    bool chatHistoryVisible = false;
    std::optional<QString> pinnedMessageId;
    int64_t createdAtMs = 0;
    int64_t updatedAtMs = 0;
    QString kind = QStringLiteral("room"); // "room" or "topic"
    std::optional<QString> parentRoomId;
    bool allowMembersCreateTopics = false;

    static RelayRoom fromJson(const Json& obj);
};

struct RelayRoomMembership {
    QString profileId;
    QString status;
    QString role;
    std::optional<QString> sourceLinkId;
    std::optional<QString> tag;
    int64_t createdAtMs = 0;
    int64_t updatedAtMs = 0;

    static RelayRoomMembership fromJson(const Json& obj);
};

struct RelayRoomCreateResult {
    RelayRoom room;
    static RelayRoomCreateResult fromJson(const Json& obj);
};

struct RelayRoomStateMutationResult {
    RelayRoom room;
    static RelayRoomStateMutationResult fromJson(const Json& obj);
};

struct RelayRoomMembershipMutationResult {
    bool changed = false;
    RelayRoom room;
    RelayRoomMembership membership;
    static RelayRoomMembershipMutationResult fromJson(const Json& obj);
};

struct RelayRoomMembersSnapshot {
    RelayRoom room;
    std::vector<RelayRoomMembership> members;
    static RelayRoomMembersSnapshot fromJson(const Json& obj);
};

// The transfer answer is checked whole and nothing of it is kept.
struct RelayRoomOwnershipTransferResult {
    static RelayRoomOwnershipTransferResult fromJson(const Json& obj);
};

struct RelayRoomDeleteResult {
    RelayRoom room;
    QStringList deletedProfileIds;
    static RelayRoomDeleteResult fromJson(const Json& obj);
};

struct RelayRoomInviteLink {
    QString linkId;
    QString roomId;
    QString slug;
    QString createdByProfileId;
    std::optional<int64_t> expiresAtMs;
    std::optional<int64_t> maxUses;
    int64_t useCount = 0;
    std::optional<int64_t> remainingUses;
    bool requiresApproval = false;
    QString allowedRole;
    bool revoked = false;
    int64_t createdAtMs = 0;
    int64_t updatedAtMs = 0;

    static RelayRoomInviteLink fromJson(const Json& obj);
};

struct RelayRoomInviteLinkMutationResult {
    RelayRoomInviteLink inviteLink;
    static RelayRoomInviteLinkMutationResult fromJson(const Json& obj);
};

struct RelayRoomInviteLinksSnapshot {
    std::vector<RelayRoomInviteLink> inviteLinks;
    static RelayRoomInviteLinksSnapshot fromJson(const Json& obj);
};

struct RelayRoomInvitePreview {
    RelayRoom room;
    RelayRoomInviteLink inviteLink;
    int64_t activeMemberCount = 0;
    QString availability;
    std::optional<RelayRoomMembership> requesterMembership;
    static RelayRoomInvitePreview fromJson(const Json& obj);
};

struct RelayRoomInviteRedeemResult {
    QString disposition;
    RelayRoom room;
    RelayRoomMembership membership;
    static RelayRoomInviteRedeemResult fromJson(const Json& obj);
};

struct RelayRoomMessageAdmissionResult {
    int64_t admittedAtMs = 0;
    std::optional<int64_t> nextAllowedAtMs;
    RelayRoom room;
    static RelayRoomMessageAdmissionResult fromJson(const Json& obj);
};

} // namespace quorvell
