#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace quorvell {

// A room's settings for groupSettingsUpsert. The optional fields without a
// value: the avatar, cover, frame and name emoji are cleared; the parent
// room, room kind and topic switch keep their stored values.
struct GroupSettingsRecord {
    QString groupId;
    QString ownerProfileId;
    std::optional<QString> description;
    std::optional<QString> pinnedMessageEventId;
    QString reactionsMode;
    bool allowText = true;
    bool allowMedia = true;
    bool allowAddMembers = true;
    bool allowPinMessages = true;
    bool allowChangeGroupInfo = true;
    bool allowChangeTag = false;
    bool joinApprovalRequired = false;
    int64_t slowModeSeconds = 0;
    bool chatHistoryVisible = false;
    int64_t membershipVersion = 0;
    int64_t stateVersion = 0;
    std::optional<QString> avatarPath;
    std::optional<QString> avatarHash;
    std::optional<QString> coverId;
    std::optional<QString> frameId;
    std::optional<QString> nameEmoji;
    std::optional<QString> parentRoomId;
    std::optional<QString> roomKind;
    std::optional<bool> allowMembersCreateTopics;
};

// The state of one member in a room.
struct GroupMembershipState {
    int64_t createdAtMs = 0;
    QString profileId;
    QString role = QStringLiteral("member");
    std::optional<QString> sourceLinkId;
    QString status;
    std::optional<QString> tag;
    int64_t updatedAtMs = 0;
    bool operator==(const GroupMembershipState&) const = default;
};

// One membership write for groupMembershipStateUpsert.
struct GroupMembershipUpsert {
    QString groupId;
    QString profileId;
    QString role;
    QString status;
    std::optional<QString> tag;
    std::optional<int64_t> createdAtMs;
    bool preserveExistingCreatedAt = true;
    std::optional<QString> sourceLinkId;
    std::optional<int64_t> updatedAtMs;
};

struct GroupInviteLinkRecord {
    QString linkId;
    QString groupId;
    QString slug;
    QString createdByProfileId;
    std::optional<int64_t> expiresAtMs;
    std::optional<int64_t> maxUses;
    int64_t useCount = 0;
    bool requiresApproval = false;
    bool isRevoked = false;
    QString allowedRole;
    int64_t createdAtMs = 0;
    int64_t updatedAtMs = 0;
};

struct RoomTopics {
    int64_t syncedAtMs = 0;
    QString topicsJson;
    bool operator==(const RoomTopics&) const = default;
};

// A room command or room ciphertext that arrived before its room was known.
struct DeferredRoomInbound {
    QString syntheticEventId;
    QString groupId;
    QString senderProfileId;
    std::optional<QString> senderDeviceId;
    std::optional<QString> commandText;
    QString msgId;
    std::optional<QString> ciphertextB64;
    int64_t createdAtMs = 0;
};

struct RoomCallParticipant {
    bool deafened = false;
    QString deviceId;
    QString joinState;
    int64_t joinedAtMs = 0;
    std::optional<int64_t> leftAtMs;
    bool muted = false;
    QString profileId;
    bool screenShareEnabled = false;
    bool speaking = false;
    bool supportsScreenShare = false;
    bool supportsVideo = false;
    int64_t updatedAtMs = 0;
    bool videoEnabled = false;
    bool operator==(const RoomCallParticipant&) const = default;
};

// The cached state of a room's group call.
struct RoomCallSnapshot {
    QString callId;
    QString createdByDeviceId;
    QString createdByProfileId;
    std::optional<int64_t> endedAtMs;
    int64_t expiresAtMs = 0;
    QString groupId;
    QString mediaType;
    std::vector<RoomCallParticipant> participants;
    int64_t startedAtMs = 0;
    QString state;
    int64_t stateVersion = 0;
    int64_t updatedAtMs = 0;
    bool operator==(const RoomCallSnapshot&) const = default;
};

// A kept sealed room wire of an own room message.
struct RoomOutboundWire {
    int64_t epoch = 0;
    QString roomId;
    QString wireB64;
    bool operator==(const RoomOutboundWire&) const = default;
};

} // namespace quorvell
