#include "rooms/room_invite_link.h"

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

const QStringList kHosts
    = {QStringLiteral("links.example"), QStringLiteral("example.org"), QStringLiteral("www.example.org")};

TEST(RoomInviteLink, ShareLinksAndWhatTheyParseBackTo)
{
    EXPECT_EQ(buildRoomInviteShareLink(QStringLiteral("p1"), QString(), QStringLiteral(" k7Q "), kHosts),
        QStringLiteral("https://links.example/room-invite/k7Q?by=p1"));
    EXPECT_EQ(
        buildRoomInviteShareLink(QStringLiteral("p 1&x"), QStringLiteral("group:abc"), QStringLiteral("k7Q"), kHosts),
        QStringLiteral("https://links.example/room-invite/k7Q?by=p%201%26x&group=group%3Aabc"));
    EXPECT_TRUE(buildRoomInviteShareLink(QStringLiteral("p1"), QString(), QStringLiteral(" "), kHosts).isEmpty());
    EXPECT_TRUE(buildRoomInviteShareLink(QString(), QString(), QStringLiteral("k7Q"), kHosts).isEmpty());

    const QString shared
        = buildRoomInviteShareLink(QStringLiteral("p 1&x"), QStringLiteral("group:abc"), QStringLiteral("k7Q"), kHosts);
    const auto back = tryParseRoomInviteUri(QUrl(shared), kHosts);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->slug, QStringLiteral("k7Q"));
    EXPECT_EQ(back->inviterProfileId, QStringLiteral("p 1&x"));
    EXPECT_EQ(back->groupId, std::optional<QString>(QStringLiteral("group:abc")));
}

TEST(RoomInviteLink, EveryAcceptedFormAndEveryRefusal)
{
    struct Case {
        const char* uri;
        std::optional<const char*> slug; // none: no target
        const char* inviter;
        std::optional<const char*> group;
    };
    const std::vector<Case> cases = {
        {"quorvell://room-invite/k7Q?by=p1", "k7Q", "p1", std::nullopt},
        {"quorvell://room-invite?by=p1", std::nullopt, "", std::nullopt},
        {"quorvell://room/k7Q?by=p1", std::nullopt, "", std::nullopt},
        {"https://links.example/ROOM-INVITE/AbC?by=p1", "AbC", "p1", std::nullopt},
        {"http://EXAMPLE.org/invite/AbC?by=p1&group=g1", "AbC", "p1", "g1"},
        {"https://www.example.org/install/invite/AbC?by=p1", "AbC", "p1", std::nullopt},
        {"https://links.example/app/other/AbC?by=p1&slug=S2", "S2", "p1", std::nullopt},
        {"https://links.example/room-invite?by=p1&slug=S3", "S3", "p1", std::nullopt},
        {"https://links.example/room-invite/AbC?inviter=p9", "AbC", "p9", std::nullopt},
        {"https://links.example/room-invite/AbC?by=p1&inviter=p9&groupId=g2", "AbC", "p1", "g2"},
        {"https://links.example/room-invite/AbC?by=p1&group=%20", "AbC", "p1", std::nullopt},
        {"https://links.example/room-invite/AbC", std::nullopt, "", std::nullopt},
        {"https://evil.example/room-invite/AbC?by=p1", std::nullopt, "", std::nullopt},
        {"ftp://links.example/room-invite/AbC?by=p1", std::nullopt, "", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto target = tryParseRoomInviteUri(QUrl(QString::fromLatin1(c.uri)), kHosts);
        ASSERT_EQ(target.has_value(), c.slug.has_value()) << c.uri;
        if (!target) {
            continue;
        }
        EXPECT_EQ(target->slug, QString::fromLatin1(*c.slug)) << c.uri;
        EXPECT_EQ(target->inviterProfileId, QString::fromLatin1(c.inviter)) << c.uri;
        EXPECT_EQ(target->groupId, c.group ? std::optional<QString>(QString::fromLatin1(*c.group)) : std::nullopt)
            << c.uri;
    }
}

TEST(RoomInviteLink, LimitsAndTheRoleALinkGrants)
{
    RoomInviteLink link;
    link.allowedRole = RoomMemberRole::admin;
    link.maxUses = 0;
    link.expiresAtMs = 0;
    link.useCount = -3;
    const RoomInviteLink n = link.normalized();
    EXPECT_EQ(n.allowedRole, RoomMemberRole::member);
    EXPECT_FALSE(n.maxUses.has_value());
    EXPECT_FALSE(n.expiresAtMs.has_value());
    EXPECT_EQ(n.useCount, 0);
    EXPECT_FALSE(n.isUsageLimitReached());
    RoomInviteLink used;
    used.maxUses = 5;
    used.useCount = 7;
    EXPECT_TRUE(used.isUsageLimitReached());
    used.useCount = 4;
    EXPECT_FALSE(used.isUsageLimitReached());
}

} // namespace
} // namespace quorvell::test
