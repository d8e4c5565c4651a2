#include "rooms/room_models.h"

#include <algorithm>
#include <array>

namespace quorvell {

namespace {

const std::array<QString, 6>& roleTexts()
{
    static const std::array<QString, 6> texts = {QStringLiteral("owner"), QStringLiteral("admin"),
        QStringLiteral("moderator"), QStringLiteral("member"), QStringLiteral("restricted"), QStringLiteral("guest")};
    return texts;
}

const std::array<QString, 5>& statusTexts()
{
    static const std::array<QString, 5> texts = {QStringLiteral("active"), QStringLiteral("pending"),
        QStringLiteral("left"), QStringLiteral("removed"), QStringLiteral("banned")};
    return texts;
}

// Whole seconds until `untilMs`, rounded up.
int64_t ceilSeconds(int64_t untilMs, int64_t nowMs)
{
    const int64_t ms = untilMs - nowMs;
    return ms <= 0 ? 0 : (ms + 999) / 1000;
}

} // namespace

QString roomMemberRoleText(RoomMemberRole role)
{
    return roleTexts()[static_cast<size_t>(role)];
}

RoomMemberRole roomMemberRoleFromText(const QString& text)
{
    const QString t = text.trimmed().toLower();
    for (size_t i = 0; i < roleTexts().size(); ++i) {
        if (t == roleTexts()[i]) {
            return static_cast<RoomMemberRole>(i);
        }
    }
    if (t == QLatin1String("read_only") || t == QLatin1String("readonly") || t == QLatin1String("read-only")) {
        return RoomMemberRole::guest;
    }
    return RoomMemberRole::member;
}

bool isStaffRole(RoomMemberRole role)
{
    return role == RoomMemberRole::owner || role == RoomMemberRole::admin || role == RoomMemberRole::moderator;
}

QString roomMembershipStatusText(RoomMembershipStatus status)
{
    return statusTexts()[static_cast<size_t>(status)];
}

RoomMembershipStatus roomMembershipStatusFromText(const QString& text)
{
    const QString t = text.trimmed().toLower();
    for (size_t i = 0; i < statusTexts().size(); ++i) {
        if (t == statusTexts()[i]) {
            return static_cast<RoomMembershipStatus>(i);
        }
    }
    return RoomMembershipStatus::active;
}

QString roomReactionsModeText(RoomReactionsMode mode)
{
    switch (mode) {
    case RoomReactionsMode::selected:
        return QStringLiteral("selected");
    case RoomReactionsMode::none:
        return QStringLiteral("none");
    case RoomReactionsMode::all:
        break;
    }
    return QStringLiteral("all");
}

RoomReactionsMode roomReactionsModeFromText(const QString& text)
{
    const QString t = text.trimmed().toLower();
    if (t == QLatin1String("selected")) {
        return RoomReactionsMode::selected;
    }
    if (t == QLatin1String("none")) {
        return RoomReactionsMode::none;
    }
    return RoomReactionsMode::all;
}

RoomSettings RoomSettings::defaults(const QString& ownerProfileId, int64_t membershipVersion, int64_t stateVersion)
{
    RoomSettings s;
    s.ownerProfileId = ownerProfileId;
    s.membershipVersion = membershipVersion;
    s.stateVersion = stateVersion;
    return s;
}

bool RoomSettings::isPrivateTopic() const
{
    return roomKind == QLatin1String("topic") && parentRoomId.has_value() && !parentRoomId->trimmed().isEmpty();
}

const QStringList& roomSelectedReactions()
{
    static const QStringList list = {QStringLiteral("\u2764\uFE0F"), QStringLiteral("\U0001F525"),
        QStringLiteral("\U0001F601"), QStringLiteral("\U0001F44D"), QStringLiteral("\U0001F44E"),
        QStringLiteral("\U0001F970"), QStringLiteral("\U0001F44F")};
    return list;
}

bool RoomPolicyState::isReactionAllowed(const QString& emoji) const
{
    const QString e = emoji.trimmed();
    if (e.isEmpty() || !canReact) {
        return false;
    }
    if (settings.reactionsMode == RoomReactionsMode::selected) {
        return selectedReactions.contains(e);
    }
    return true;
}

RoomPolicyState evaluateRoomPolicyState(bool isMember, std::optional<int64_t> latestOwnPostAtMs, RoomMemberRole role,
    const RoomSettings& settings, int64_t nowMs, std::optional<int64_t> nextAllowedAtMs)
{
    RoomPolicyState p;
    p.settings = settings;
    p.isMember = isMember;
    p.role = isMember ? role : RoomMemberRole::member;
    p.selectedReactions = roomSelectedReactions();
    const RoomMemberRole r = p.role;
    using R = RoomMemberRole;
    if (isMember) {
        const bool ownerOrAdmin = r == R::owner || r == R::admin;
        const bool staff = isStaffRole(r);
        p.canSendText = staff || ((r == R::member || r == R::restricted) && settings.allowTextMessages);
        p.canSendMedia = staff || (r == R::member && settings.allowMedia);
        p.canAddMembers = ownerOrAdmin || ((r == R::moderator || r == R::member) && settings.allowAddMembers);
        p.canPinMessages = staff || (r == R::member && settings.allowPinMessages);
        p.canChangeGroupInfo = ownerOrAdmin || ((r == R::moderator || r == R::member) && settings.allowChangeGroupInfo);
        p.canChangeOwnTag = ownerOrAdmin || ((r == R::moderator || r == R::member) && settings.allowChangeTag);
        p.canManageSettings = ownerOrAdmin;
        p.isOwner = r == R::owner;
        p.canManageMemberRoles = ownerOrAdmin;
        p.canManageInviteLinks = ownerOrAdmin && !settings.isPrivateTopic();
        p.canApproveJoinRequests = staff;
        p.canRemoveMembers = staff;
        p.canBanMembers = staff;
        p.canUseBroadcastMentions = staff;
        p.isStaff = staff;
        p.canReact = (staff || r == R::member) && settings.reactionsMode != RoomReactionsMode::none;
    }
    // The wait is known for every non-staff role, member or not.
    int64_t wait = 0;
    if (!isStaffRole(r) && settings.slowModeSeconds > 0) {
        const int64_t windowMs = settings.slowModeSeconds * 1000;
        if (latestOwnPostAtMs && nowMs - *latestOwnPostAtMs < windowMs) {
            wait = ceilSeconds(*latestOwnPostAtMs + windowMs, nowMs);
        }
        if (nextAllowedAtMs && *nextAllowedAtMs > nowMs) {
            wait = std::max(wait, ceilSeconds(*nextAllowedAtMs, nowMs));
        }
    }
    p.slowModeWaitSeconds = wait;
    p.slowModeActive = wait >= 1;
    return p;
}

QString RoomPolicyFailure::defaultMessage(RoomPolicyFailureCode code, std::optional<int64_t> retryAfterSeconds)
{
    using C = RoomPolicyFailureCode;
    switch (code) {
    case C::notMember:
        return QStringLiteral("You are no longer a participant in this room.");
    case C::adminOnly:
        return QStringLiteral("Only admins can do that in this room.");
    case C::moderationOnly:
        return QStringLiteral("Only moderators and admins can do that in this room.");
    case C::serviceUnavailable:
        return QStringLiteral("Room service is unavailable right now. Try again when the relay reconnects.");
    case C::transportBlocked:
        return QStringLiteral("This action is unavailable because room transport is blocked by policy.");
    case C::textMessagesDisabled:
        return QStringLiteral("Your role cannot send text messages in this room.");
    case C::mediaDisabled:
        return QStringLiteral("Your role cannot send media in this room.");
    case C::reactionsDisabled:
        return QStringLiteral("Your role cannot use reactions in this room.");
    case C::reactionNotAllowed:
        return QStringLiteral("This reaction is not allowed in this room.");
    case C::slowModeActive:
        return QStringLiteral("Slow mode is enabled. Try again in ") + QString::number(retryAfterSeconds.value_or(0))
            + QStringLiteral("s.");
    case C::addMembersDenied:
        return QStringLiteral("Your role cannot add participants to this room.");
    case C::pinMessagesDenied:
        return QStringLiteral("Your role cannot pin messages in this room.");
    case C::groupInfoChangeDenied:
        return QStringLiteral("Your role cannot change the group profile.");
    case C::changeOwnTagDenied:
        return QStringLiteral("Your role cannot change your room tag.");
    case C::invalidOwnTag:
        return QStringLiteral("Room tag must be 32 characters or fewer and cannot contain control characters.");
    case C::allRecipientsUnavailable:
        // Raised only when a send had recipients and every one failed.
        return QStringLiteral("Message could not be delivered: no participant devices are reachable right now.");
    case C::generic:
        break;
    }
    return QStringLiteral("This action is not available in this room right now.");
}

RoomPolicyFailure::RoomPolicyFailure(
    RoomPolicyFailureCode code, std::optional<QString> message, std::optional<int64_t> retryAfterSeconds)
    : std::runtime_error(message.value_or(defaultMessage(code, retryAfterSeconds)).toStdString())
    , _code(code)
    , _retryAfterSeconds(retryAfterSeconds)
    , _message(message.value_or(defaultMessage(code, retryAfterSeconds)))
{
}

void ensureRoomActionAllowed(const RoomPolicyState& state, RoomAction action, const QString& emoji)
{
    using C = RoomPolicyFailureCode;
    auto need = [](bool ok, C code) {
        if (!ok) {
            throw RoomPolicyFailure(code);
        }
    };
    if (!state.isMember) {
        throw RoomPolicyFailure(C::notMember);
    }
    auto noSlowMode = [&] {
        if (state.slowModeActive) {
            throw RoomPolicyFailure(C::slowModeActive, std::nullopt, state.slowModeWaitSeconds);
        }
    };
    switch (action) {
    case RoomAction::sendText:
        need(state.canSendText, C::textMessagesDisabled);
        noSlowMode();
        return;
    case RoomAction::sendMedia:
        need(state.canSendMedia, C::mediaDisabled);
        noSlowMode();
        return;
    case RoomAction::react:
        need(state.canReact, C::reactionsDisabled);
        need(state.isReactionAllowed(emoji), C::reactionNotAllowed);
        return;
    case RoomAction::pinMessage:
        return need(state.canPinMessages, C::pinMessagesDenied);
    case RoomAction::addMembers:
        return need(state.canAddMembers, C::addMembersDenied);
    case RoomAction::approveJoinRequests:
        return need(state.canApproveJoinRequests, C::moderationOnly);
    case RoomAction::removeMembers:
        return need(state.canRemoveMembers, C::moderationOnly);
    case RoomAction::banMembers:
        return need(state.canBanMembers, C::moderationOnly);
    case RoomAction::changeGroupInfo:
        return need(state.canChangeGroupInfo, C::groupInfoChangeDenied);
    case RoomAction::changeOwnTag:
        return need(state.canChangeOwnTag, C::changeOwnTagDenied);
    case RoomAction::manageSettings:
        return need(state.canManageSettings, C::adminOnly);
    case RoomAction::manageMemberRoles:
        return need(state.canManageMemberRoles, C::adminOnly);
    case RoomAction::manageInviteLinks:
        return need(state.canManageInviteLinks, C::adminOnly);
    }
}

RoomMemberRole effectiveRoomMemberRole(const QSet<QString>& adminProfileIds, const QString& profileId,
    const RoomSettings& settings, const std::optional<QString>& membershipRole)
{
    const QString id = profileId.trimmed();
    if (id.isEmpty()) {
        return RoomMemberRole::member;
    }
    if (id == settings.ownerProfileId) {
        return RoomMemberRole::owner;
    }
    if (membershipRole && !membershipRole->trimmed().isEmpty()) {
        const RoomMemberRole role = roomMemberRoleFromText(*membershipRole);
        return role == RoomMemberRole::owner ? RoomMemberRole::admin : role;
    }
    return adminProfileIds.contains(id) ? RoomMemberRole::admin : RoomMemberRole::member;
}

RoomMemberRole normalizeRoomInviteAllowedRole(RoomMemberRole role)
{
    return isStaffRole(role) ? RoomMemberRole::member : role;
}

} // namespace quorvell
