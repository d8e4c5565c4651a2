#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <stdexcept>

namespace quorvell {

// Declaration order matters: staff roles come first.
enum class RoomMemberRole { owner, admin, moderator, member, restricted, guest };
enum class RoomMembershipStatus { active, pending, left, removed, banned };
enum class RoomReactionsMode { all, selected, none };

QString roomMemberRoleText(RoomMemberRole role);
// Trimmed and lower-cased; the older read-only spellings are guests,
// anything else a member.
RoomMemberRole roomMemberRoleFromText(const QString& text);
bool isStaffRole(RoomMemberRole role);
QString roomMembershipStatusText(RoomMembershipStatus status);
// Anything unknown is active.
RoomMembershipStatus roomMembershipStatusFromText(const QString& text);
QString roomReactionsModeText(RoomReactionsMode mode);
RoomReactionsMode roomReactionsModeFromText(const QString& text);

// One room's settings as the store keeps them.
struct RoomSettings {
    QString ownerProfileId;
    std::optional<QString> avatarPath;
    std::optional<QString> avatarHash;
    std::optional<QString> pinnedMessageEventId;
    std::optional<QString> coverId;
    std::optional<QString> frameId;
    std::optional<QString> nameEmoji;
    std::optional<QString> description;
    RoomReactionsMode reactionsMode = RoomReactionsMode::all;
    bool allowTextMessages = true;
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
    std::optional<QString> parentRoomId;
    QString roomKind = QStringLiteral("room"); // "room" or "topic"
    bool allowMembersCreateTopics = false;

    static RoomSettings defaults(
        const QString& ownerProfileId, int64_t membershipVersion = 0, int64_t stateVersion = 0);
    bool isPrivateTopic() const;
    bool operator==(const RoomSettings&) const = default;
};

// One member's row.
struct RoomMembershipState {
    int64_t createdAtMs = 0;
    QString profileId;
    QString role = QStringLiteral("member");
    std::optional<QString> sourceLinkId;
    QString status = QStringLiteral("active");
    std::optional<QString> tag;
    int64_t updatedAtMs = 0;
};

enum class RoomAction {
    sendText,
    sendMedia,
    react,
    pinMessage,
    addMembers,
    approveJoinRequests,
    removeMembers,
    banMembers,
    changeGroupInfo,
    changeOwnTag,
    manageSettings,
    manageMemberRoles,
    manageInviteLinks,
};

// One profile's rights in one room; built by evaluateRoomPolicyState only.
struct RoomPolicyState {
    RoomSettings settings;
    bool isMember = false;
    RoomMemberRole role = RoomMemberRole::member;
    bool canSendText = false;
    bool canSendMedia = false;
    bool canAddMembers = false;
    bool canPinMessages = false;
    bool canChangeGroupInfo = false;
    bool canChangeOwnTag = false;
    bool canManageSettings = false;
    bool isOwner = false;
    bool canManageMemberRoles = false;
    bool canManageInviteLinks = false;
    bool canApproveJoinRequests = false;
    bool canRemoveMembers = false;
    bool canBanMembers = false;
    bool canUseBroadcastMentions = false;
    bool isStaff = false;
    bool canReact = false;
    QStringList selectedReactions;
    bool slowModeActive = false;
    int64_t slowModeWaitSeconds = 0;

    bool isReactionAllowed(const QString& emoji) const;
};

// The seven reactions of "selected" mode.
const QStringList& roomSelectedReactions();

RoomPolicyState evaluateRoomPolicyState(bool isMember, std::optional<int64_t> latestOwnPostAtMs, RoomMemberRole role,
    const RoomSettings& settings, int64_t nowMs, std::optional<int64_t> nextAllowedAtMs = std::nullopt);

enum class RoomPolicyFailureCode {
    notMember,
    adminOnly,
    moderationOnly,
    serviceUnavailable,
    transportBlocked,
    textMessagesDisabled,
    mediaDisabled,
    reactionsDisabled,
    reactionNotAllowed,
    slowModeActive,
    addMembersDenied,
    pinMessagesDenied,
    groupInfoChangeDenied,
    changeOwnTagDenied,
    invalidOwnTag,
    allRecipientsUnavailable,
    generic,
};

class RoomPolicyFailure : public std::runtime_error {
public:
    explicit RoomPolicyFailure(RoomPolicyFailureCode code, std::optional<QString> message = std::nullopt,
        std::optional<int64_t> retryAfterSeconds = std::nullopt);
    RoomPolicyFailureCode code() const { return _code; }
    std::optional<int64_t> retryAfterSeconds() const { return _retryAfterSeconds; }
    const QString& message() const { return _message; }
    static QString defaultMessage(RoomPolicyFailureCode code, std::optional<int64_t> retryAfterSeconds);

private:
    RoomPolicyFailureCode _code;
    std::optional<int64_t> _retryAfterSeconds;
    QString _message;
};

// Returns when allowed; throws RoomPolicyFailure otherwise.
void ensureRoomActionAllowed(const RoomPolicyState& state, RoomAction action, const QString& emoji = QString());

// The role a profile has: the owner named by the settings, else its
// membership row's role (an "owner" there that the settings do not name is
// an admin), else admin when listed as one, else member.
RoomMemberRole effectiveRoomMemberRole(const QSet<QString>& adminProfileIds, const QString& profileId,
    const RoomSettings& settings, const std::optional<QString>& membershipRole);

// A link never grants more than member.
RoomMemberRole normalizeRoomInviteAllowedRole(RoomMemberRole role);

} // namespace quorvell
