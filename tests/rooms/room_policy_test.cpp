#include "rooms/room_models.h"

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

using R = RoomMemberRole;
using A = RoomAction;
using C = RoomPolicyFailureCode;

constexpr int64_t kNow = 1'700'000'000'000;

RoomPolicyState stateOf(R role, const RoomSettings& settings = RoomSettings::defaults(QStringLiteral("owner")),
    bool member = true, std::optional<int64_t> lastPost = std::nullopt,
    std::optional<int64_t> nextAllowed = std::nullopt)
{
    return evaluateRoomPolicyState(member, lastPost, role, settings, kNow, nextAllowed);
}

// The failure an action meets, or none when allowed.
std::optional<C> failureOf(const RoomPolicyState& state, A action, const QString& emoji = QString())
{
    try {
        ensureRoomActionAllowed(state, action, emoji);
        return std::nullopt;
    } catch (const RoomPolicyFailure& f) {
        return f.code();
    }
}

TEST(RoomModels, TextsReadBackAsTheirValues)
{
    struct Role {
        const char* text;
        R role;
    };
    for (const Role& c : {Role{"owner", R::owner}, Role{" Admin ", R::admin}, Role{"moderator", R::moderator},
             Role{"restricted", R::restricted}, Role{"guest", R::guest}, Role{"  READ-ONLY ", R::guest},
             Role{"read_only", R::guest}, Role{"readonly", R::guest}, Role{"superuser", R::member},
             Role{"", R::member}}) {
        EXPECT_EQ(roomMemberRoleFromText(QString::fromLatin1(c.text)), c.role) << c.text;
    }
    EXPECT_EQ(roomMembershipStatusFromText(QStringLiteral(" Banned")), RoomMembershipStatus::banned);
    EXPECT_EQ(roomMembershipStatusFromText(QStringLiteral("gone")), RoomMembershipStatus::active);
    EXPECT_EQ(roomReactionsModeFromText(QStringLiteral("NONE ")), RoomReactionsMode::none);
    EXPECT_EQ(roomReactionsModeFromText(QStringLiteral("some")), RoomReactionsMode::all);
    for (R role : {R::owner, R::admin, R::moderator, R::member, R::restricted, R::guest}) {
        EXPECT_EQ(roomMemberRoleFromText(roomMemberRoleText(role)), role);
    }
}

TEST(RoomPolicy, RightsByRoleAndSetting)
{
    RoomSettings closed = RoomSettings::defaults(QStringLiteral("owner"));
    closed.allowTextMessages = false;
    closed.allowMedia = false;
    closed.allowAddMembers = false;
    closed.allowPinMessages = false;
    closed.allowChangeGroupInfo = false;
    const RoomSettings open = RoomSettings::defaults(QStringLiteral("owner"));
    struct Case {
        R role;
        const RoomSettings* settings;
        A action;
        std::optional<C> failure;
    };
    const std::vector<Case> cases = {
        {R::guest, &open, A::sendText, C::textMessagesDisabled},
        {R::restricted, &open, A::sendText, std::nullopt},
        {R::restricted, &open, A::sendMedia, C::mediaDisabled},
        {R::restricted, &open, A::react, C::reactionsDisabled},
        {R::member, &closed, A::sendText, C::textMessagesDisabled},
        {R::member, &closed, A::pinMessage, C::pinMessagesDenied},
        {R::moderator, &closed, A::sendText, std::nullopt},
        {R::moderator, &closed, A::addMembers, C::addMembersDenied},
        {R::moderator, &open, A::addMembers, std::nullopt},
        {R::admin, &closed, A::addMembers, std::nullopt},
        {R::moderator, &closed, A::changeGroupInfo, C::groupInfoChangeDenied},
        {R::moderator, &open, A::changeOwnTag, C::changeOwnTagDenied},
        {R::moderator, &open, A::banMembers, std::nullopt},
        {R::member, &open, A::removeMembers, C::moderationOnly},
        {R::moderator, &open, A::manageSettings, C::adminOnly},
        {R::admin, &open, A::manageMemberRoles, std::nullopt},
        {R::member, &open, A::manageInviteLinks, C::adminOnly},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failureOf(stateOf(c.role, *c.settings), c.action), c.failure)
            << roomMemberRoleText(c.role).toStdString() << " action " << static_cast<int>(c.action);
    }
    EXPECT_EQ(failureOf(stateOf(R::owner, open, false), A::sendText), C::notMember);
    const RoomPolicyState outsider = stateOf(R::admin, open, false);
    EXPECT_EQ(outsider.role, R::member);
    EXPECT_FALSE(outsider.canReact);

    RoomSettings topic = RoomSettings::defaults(QStringLiteral("owner"));
    topic.roomKind = QStringLiteral("topic");
    topic.parentRoomId = QStringLiteral("group:parent");
    const RoomPolicyState topicOwner = stateOf(R::owner, topic);
    EXPECT_FALSE(topicOwner.canManageInviteLinks) << "a private topic has no invite links";
    EXPECT_TRUE(topicOwner.canManageSettings && topicOwner.isOwner && topicOwner.canBanMembers);
}

TEST(RoomPolicy, SlowModeWaitsAndItsRefusal)
{
    RoomSettings slow = RoomSettings::defaults(QStringLiteral("owner"));
    slow.slowModeSeconds = 30;
    struct Case {
        R role;
        std::optional<int64_t> lastPostAgoMs;
        std::optional<int64_t> nextAllowedInMs;
        int64_t wait;
    };
    for (const Case& c : {Case{R::member, 10'001, std::nullopt, 20}, Case{R::member, 30'000, std::nullopt, 0},
             Case{R::member, 10'001, 45'500, 46}, Case{R::admin, 10'001, 45'500, 0},
             Case{R::guest, std::nullopt, 1, 1}}) {
        const std::optional<int64_t> last
            = c.lastPostAgoMs ? std::optional<int64_t>(kNow - *c.lastPostAgoMs) : std::nullopt;
        const std::optional<int64_t> next
            = c.nextAllowedInMs ? std::optional<int64_t>(kNow + *c.nextAllowedInMs) : std::nullopt;
        const RoomPolicyState s = stateOf(c.role, slow, true, last, next);
        EXPECT_EQ(s.slowModeWaitSeconds, c.wait) << c.lastPostAgoMs.value_or(-1);
        EXPECT_EQ(s.slowModeActive, c.wait >= 1);
    }
    const RoomPolicyState waiting = stateOf(R::member, slow, true, kNow - 10'001);
    try {
        ensureRoomActionAllowed(waiting, A::sendText);
        FAIL() << "slow mode let the text through";
    } catch (const RoomPolicyFailure& f) {
        EXPECT_EQ(f.code(), C::slowModeActive);
        EXPECT_EQ(f.retryAfterSeconds(), std::optional<int64_t>(20));
        EXPECT_EQ(f.message(), QStringLiteral("Slow mode is enabled. Try again in 20s."));
    }
    slow.allowTextMessages = false;
    EXPECT_EQ(failureOf(stateOf(R::member, slow, true, kNow - 10'001), A::sendText), C::textMessagesDisabled)
        << "the role's refusal comes before the wait";
}

TEST(RoomPolicy, Reactions)
{
    RoomSettings selected = RoomSettings::defaults(QStringLiteral("owner"));
    selected.reactionsMode = RoomReactionsMode::selected;
    const RoomPolicyState s = stateOf(R::member, selected);
    EXPECT_EQ(failureOf(s, A::react, QStringLiteral("  \U0001F44D ")), std::nullopt);
    EXPECT_EQ(failureOf(s, A::react, QStringLiteral("\u2764")), C::reactionNotAllowed) << "a heart without U+FE0F";
    EXPECT_EQ(failureOf(s, A::react), C::reactionNotAllowed);
    EXPECT_EQ(failureOf(stateOf(R::member), A::react, QStringLiteral("\U0001F9C0")), std::nullopt);
    RoomSettings none = RoomSettings::defaults(QStringLiteral("owner"));
    none.reactionsMode = RoomReactionsMode::none;
    EXPECT_EQ(failureOf(stateOf(R::owner, none), A::react), C::reactionsDisabled);
}

TEST(RoomPolicy, EffectiveRolesAndWhatALinkMayGrant)
{
    const RoomSettings s = RoomSettings::defaults(QStringLiteral("alice"));
    const QSet<QString> admins = {QStringLiteral("bob")};
    struct Case {
        const char* profile;
        std::optional<QString> row;
        R role;
    };
    for (const Case& c :
        {Case{"alice", QStringLiteral("member"), R::owner}, Case{"carol", QStringLiteral("owner"), R::admin},
            Case{"bob", std::nullopt, R::admin}, Case{"bob", QStringLiteral("guest"), R::guest},
            Case{"dave", QStringLiteral("  "), R::member}, Case{"  ", QStringLiteral("owner"), R::member}}) {
        EXPECT_EQ(effectiveRoomMemberRole(admins, QString::fromLatin1(c.profile), s, c.row), c.role) << c.profile;
    }
    for (R role : {R::owner, R::admin, R::moderator, R::member}) {
        EXPECT_EQ(normalizeRoomInviteAllowedRole(role), R::member);
    }
    EXPECT_EQ(normalizeRoomInviteAllowedRole(R::guest), R::guest);
    EXPECT_EQ(normalizeRoomInviteAllowedRole(R::restricted), R::restricted);
}

} // namespace
} // namespace quorvell::test
