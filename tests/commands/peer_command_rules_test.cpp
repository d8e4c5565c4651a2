// Who may send each peer command, decided from the gathered facts, and the
// small command texts.

#include "commands/peer_command_rules.h"

#include "messaging/command_text.h"

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

const QString kMe = QStringLiteral("prof-me");
const QString kPeer = QStringLiteral("prof-peer");
const QString kRoom = QStringLiteral("group:r1");

struct Outcome {
    CommandVerdict verdict;
    const char* convo; // accepted: the conversation applied to
    const char* why; // refused or deferred: the reason
};

void expectOutcome(const CommandAuthorization& result, const Outcome& want, const char* name)
{
    EXPECT_EQ(result.verdict(), want.verdict) << name << " " << result.why.toStdString();
    if (want.verdict == CommandVerdict::accepted) {
        EXPECT_EQ(result.convoId.value_or(QString()), QString::fromUtf8(want.convo)) << name;
    } else {
        EXPECT_EQ(result.why, QString::fromLatin1(want.why)) << name;
    }
}

TEST(PeerCommandAuthorization, Reaction)
{
    auto base = [] {
        ReactionFacts f;
        f.senderPid = kPeer;
        f.ownProfileId = kMe;
        f.actorProfileId = kPeer;
        f.commandConvoId = kMe; // the chat as the peer sees it
        f.senderDeviceId = QStringLiteral("dev-peer");
        f.directConvoExists = true;
        return f;
    };
    struct Case {
        const char* name;
        std::function<void(ReactionFacts&)> change;
        Outcome want;
    };
    const Case cases[] = {
        {"peer in its direct chat", [](ReactionFacts&) {}, {CommandVerdict::accepted, "prof-peer", ""}},
        {"peer whose chat is still a request",
            [](ReactionFacts& f) {
                f.directConvoExists = false;
                f.requestConvoExists = true;
                f.convosHoldingMessage = {QStringLiteral("req:prof-peer")};
            },
            {CommandVerdict::accepted, "req:prof-peer", ""}},
        {"unknown sender", [](ReactionFacts& f) { f.senderPid.reset(); },
            {CommandVerdict::refused, "", "sender_unknown"}},
        {"unknown sender in a known room",
            [](ReactionFacts& f) {
                f.senderPid.reset();
                f.commandConvoId = kRoom;
                f.room.roomExists = true;
            },
            {CommandVerdict::deferred, "", "sender_unknown"}},
        {"actor is someone else", [](ReactionFacts& f) { f.actorProfileId = QStringLiteral("prof-x"); },
            {CommandVerdict::refused, "", "actor_mismatch"}},
        {"actor mismatch in a room the sender is a member of",
            [](ReactionFacts& f) {
                f.commandConvoId = kRoom;
                f.room = {true, true, false};
                f.actorProfileId = QStringLiteral("prof-x");
            },
            {CommandVerdict::refused, "", "actor_mismatch"}},
        {"own device, own view of the chat",
            [](ReactionFacts& f) {
                f.senderPid = kMe;
                f.actorProfileId = kMe;
                f.commandConvoId = kPeer;
            },
            {CommandVerdict::accepted, "prof-peer", ""}},
        {"room member",
            [](ReactionFacts& f) {
                f.commandConvoId = kRoom;
                f.room = {true, true, false};
            },
            {CommandVerdict::accepted, "group:r1", ""}},
        {"not yet a member of a known room",
            [](ReactionFacts& f) {
                f.commandConvoId = kRoom;
                f.room = {true, false, false};
            },
            {CommandVerdict::deferred, "", "not_room_member"}},
        {"member of an unknown room", [](ReactionFacts& f) { f.commandConvoId = kRoom; },
            {CommandVerdict::refused, "", "not_room_member"}},
        {"message of another peer's chat",
            [](ReactionFacts& f) { f.convosHoldingMessage = {QStringLiteral("prof-other")}; },
            {CommandVerdict::refused, "", "foreign_message"}},
        {"message of the sender's provisional chat",
            [](ReactionFacts& f) { f.convosHoldingMessage = {QStringLiteral("dev:dev-peer")}; },
            {CommandVerdict::accepted, "prof-peer", ""}},
    };
    for (const Case& c : cases) {
        ReactionFacts f = base();
        c.change(f);
        expectOutcome(authorizeInboundReaction(f), c.want, c.name);
    }
}

TEST(PeerCommandAuthorization, ClearHistory)
{
    struct Case {
        const char* name;
        std::optional<QString> sender;
        QString convo;
        RoomFacts room;
        Outcome want;
    };
    const Case cases[] = {
        {"peer clears its own chat", kPeer, kPeer, {}, {CommandVerdict::accepted, "prof-peer", ""}},
        {"peer names another chat", kPeer, QStringLiteral("prof-other"), {},
            {CommandVerdict::refused, "", "foreign_chat"}},
        {"own device clears any chat", kMe, QStringLiteral("prof-other"), {},
            {CommandVerdict::accepted, "prof-other", ""}},
        {"unknown sender", std::nullopt, kPeer, {}, {CommandVerdict::refused, "", "sender_unknown"}},
        {"room admin", kPeer, kRoom, {true, true, true}, {CommandVerdict::accepted, "group:r1", ""}},
        {"room member without the right", kPeer, kRoom, {true, true, false},
            {CommandVerdict::deferred, "", "not_room_admin"}},
        {"unknown room", kPeer, kRoom, {}, {CommandVerdict::refused, "", "not_room_admin"}},
    };
    for (const Case& c : cases) {
        ClearHistoryFacts f;
        f.senderPid = c.sender;
        f.ownProfileId = kMe;
        f.commandConvoId = c.convo;
        f.room = c.room;
        expectOutcome(authorizeInboundClearHistory(f), c.want, c.name);
    }
}

TEST(PeerCommandAuthorization, Typing)
{
    struct Case {
        const char* name;
        std::optional<QString> sender;
        QString convo;
        RoomFacts room;
        bool chatKnown;
        Outcome want;
    };
    const Case cases[] = {
        {"peer in its known chat", kPeer, kPeer, {}, true, {CommandVerdict::accepted, "prof-peer", ""}},
        // A direct peer always types in its own chat, whatever it names.
        {"peer naming another chat", kPeer, QStringLiteral("prof-other"), {}, true,
            {CommandVerdict::accepted, "prof-peer", ""}},
        {"stranger", kPeer, kPeer, {}, false, {CommandVerdict::refused, "", "unknown_chat"}},
        {"unknown sender", std::nullopt, kPeer, {}, true, {CommandVerdict::refused, "", "sender_unknown"}},
        {"room member", kPeer, kRoom, {true, true, false}, false, {CommandVerdict::accepted, "group:r1", ""}},
        {"not a room member", kPeer, kRoom, {true, false, false}, false,
            {CommandVerdict::refused, "", "not_room_member"}},
        {"own profile", kMe, kPeer, {}, true, {CommandVerdict::refused, "", "own_sender"}},
    };
    for (const Case& c : cases) {
        TypingFacts f;
        f.senderPid = c.sender;
        f.ownProfileId = kMe;
        f.commandConvoId = c.convo;
        f.room = c.room;
        f.directConvoExists = c.chatKnown;
        expectOutcome(authorizeInboundTyping(f), c.want, c.name);
    }
}

TEST(PeerCommandAuthorization, PinSync)
{
    struct Case {
        const char* name;
        bool own;
        QString sender;
        QString convo;
        Outcome want;
    };
    const Case cases[] = {
        {"peer addressed to me", false, kPeer, kMe, {CommandVerdict::accepted, "prof-peer", ""}},
        {"peer without convo", false, kPeer, QString(), {CommandVerdict::accepted, "prof-peer", ""}},
        {"peer addressed to a third profile", false, kPeer, QStringLiteral("prof-x"),
            {CommandVerdict::refused, "", "not_addressed_to_me"}},
        {"own device names the chat", true, kMe, kPeer, {CommandVerdict::accepted, "prof-peer", ""}},
        {"own device names a room", true, kMe, kRoom, {CommandVerdict::refused, "", "no_target"}},
        {"peer without profile", false, QString(), kMe, {CommandVerdict::refused, "", "no_target"}},
    };
    for (const Case& c : cases) {
        expectOutcome(authorizeInboundPinSync(PinSyncFacts{c.own, c.sender, kMe, c.convo}), c.want, c.name);
    }
}

TEST(PeerCommandAuthorization, EditTouchesOnlyTheAuthorsRows)
{
    struct Case {
        const char* name;
        EditRowFacts facts;
        bool allowed;
    };
    const Case cases[] = {
        {"own edit of own row", {true, true, false, kPeer, {}, {}, QStringLiteral("dev-me-2"), {}}, true},
        {"own edit of the peer's row", {true, false, false, kPeer, {}, {}, QStringLiteral("dev-peer"), {}}, false},
        {"peer edit of own row",
            {false, true, false, kPeer, QStringLiteral("dev-peer"), kPeer, QStringLiteral("dev-me"), {}}, false},
        {"peer edit in its chat",
            {false, false, false, kPeer, QStringLiteral("dev-peer"), kPeer, QStringLiteral("dev-peer"), {}}, true},
        {"peer edit in another chat",
            {false, false, false, QStringLiteral("prof-x"), QStringLiteral("dev-peer"), kPeer, QStringLiteral("dev-x"),
                {}},
            false},
        {"room: same device", {false, false, true, kRoom, QStringLiteral("d1"), kPeer, QStringLiteral("d1"), {}}, true},
        {"room: the author's other device",
            {false, false, true, kRoom, QStringLiteral("d1"), kPeer, QStringLiteral("d2"), kPeer}, true},
        {"room: another member's row",
            {false, false, true, kRoom, QStringLiteral("d1"), kPeer, QStringLiteral("d3"), QStringLiteral("prof-x")},
            false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(editMayRewriteRow(c.facts), c.allowed) << c.name;
    }
}

TEST(PeerCommandAuthorization, SenderAuthentication)
{
    EXPECT_EQ(authenticatedCommandSender({QStringLiteral("d"), kPeer, true, kMe, {}}), kMe);
    EXPECT_EQ(
        authenticatedCommandSender({QStringLiteral("d"), QStringLiteral(" p "), false, kMe, {}}), QStringLiteral("p"));
    EXPECT_EQ(authenticatedCommandSender({QStringLiteral("d"), QString(), false, kMe, QStringLiteral("owner")}),
        QStringLiteral("owner"));
    EXPECT_EQ(authenticatedCommandSender({QString(), QString(), false, kMe, QStringLiteral("owner")}), std::nullopt);
    EXPECT_EQ(authenticatedCommandSender({QStringLiteral("d"), QString(), false, kMe, std::nullopt}), std::nullopt);
}

TEST(PeerCommandTexts, QrIntroductionPieces)
{
    const QString prefix = QLatin1String(commandprefix::kQrPair);
    struct Case {
        QString text;
        std::optional<QString> name;
        std::optional<QString> nonce;
    };
    const Case cases[] = {
        {prefix + QStringLiteral("Ann%20Lee|n1"), QStringLiteral("Ann Lee"), QStringLiteral("n1")},
        {QStringLiteral("  ") + prefix + QStringLiteral("A+B"), QStringLiteral("A+B"), std::nullopt},
        {prefix, std::nullopt, std::nullopt},
        {prefix + QStringLiteral("%E2%82|x"), std::nullopt, QStringLiteral("x")},
        {prefix + QStringLiteral("%zz"), std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto parsed = parseQrPairingIntroductionCommand(c.text);
        ASSERT_TRUE(parsed) << c.text.toStdString();
        EXPECT_EQ(parsed->first, c.name) << c.text.toStdString();
        EXPECT_EQ(parsed->second, c.nonce) << c.text.toStdString();
    }
    EXPECT_FALSE(parseQrPairingIntroductionCommand(QStringLiteral("hello")));
    const auto built = parseQrPairingIntroductionCommand(
        buildQrPairingIntroductionCommand(QStringLiteral("Zoë|Q"), QStringLiteral("abc")));
    ASSERT_TRUE(built);
    EXPECT_EQ(built->first, QStringLiteral("Zoë|Q"));
    EXPECT_EQ(built->second, QStringLiteral("abc"));
}

TEST(PeerCommandTexts, ReadersAndLimits)
{
    // A typing command read only with its prefix at the first character.
    const QString typing = buildTypingCommand(true, kMe, 5);
    EXPECT_TRUE(parseTypingCommand(typing));
    EXPECT_FALSE(parseTypingCommand(QStringLiteral(" ") + typing));
    // A reaction whose payload is a list is no reaction.
    EXPECT_FALSE(parseReactionCommand(encodeCommandPayload(commandprefix::kReaction, Json::array())));
    const std::optional<Json> reaction = parseReactionCommand(buildReactionCommand(
        kPeer, QStringLiteral("e1"), QStringLiteral("👍"), false, QString(), QStringLiteral("  "), {}));
    ASSERT_TRUE(reaction);
    EXPECT_EQ((*reaction)["actorProfileId"], "unknown");
    EXPECT_TRUE((*reaction)["actorName"].is_null());

    EXPECT_EQ(clampInboundClearCutoffMs(1'000 + 86'400'000, 1'000), 601'000);
    EXPECT_EQ(clampInboundClearCutoffMs(500, 1'000), 500);
    EXPECT_TRUE(typingStartIsStale(1'000, 1'000 + 120'001));
    EXPECT_FALSE(typingStartIsStale(1'000, 1'000 + 120'000));
    EXPECT_FALSE(typingStartIsStale(0, 999'999));
    EXPECT_EQ(normalizeTypingConvoId(QStringLiteral(" req:abc ")), QStringLiteral("abc"));
    EXPECT_EQ(normalizeTypingConvoId(QStringLiteral("req:")), QStringLiteral("req:"));
}

TEST(ReactionNames, APeerIsShownUnderTheNameKnownHereNotTheOneItSent)
{
    const std::optional<QString> none;
    struct Case {
        const char* name;
        bool own;
        std::optional<QString> stored;
        std::optional<QString> local;
        std::optional<QString> shown;
    };
    const Case cases[] = {
        {"peer claiming another name", false, QStringLiteral("Alice"), QStringLiteral("Bob"), QStringLiteral("Bob")},
        {"peer not known by any name", false, QStringLiteral(" Bobby "), none, QStringLiteral("Bobby")},
        {"peer with nothing", false, QStringLiteral("  "), none, none},
        {"own reaction keeps its written name", true, QStringLiteral("Me on A2"), QStringLiteral("x"),
            QStringLiteral("Me on A2")},
        {"own reaction without a name", true, none, none, QStringLiteral("Alice")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(reactionDisplayName(c.own, c.stored, QStringLiteral(" Alice "), c.local), c.shown) << c.name;
    }
    EXPECT_EQ(localContactDisplayName(QStringLiteral("p1"), QStringLiteral("Bobby"), true, QStringLiteral("Bob")),
        QStringLiteral("Bobby"));
    EXPECT_EQ(localContactDisplayName(QStringLiteral("p1"), QStringLiteral("Bobby"), false, QStringLiteral("Bob")),
        QStringLiteral("Bob"));
    EXPECT_EQ(localContactDisplayName(QStringLiteral("p1"), QStringLiteral("p1"), false, std::nullopt), std::nullopt);
    EXPECT_EQ(localContactDisplayName(QStringLiteral("p1"), QStringLiteral("Old"), false, std::nullopt),
        QStringLiteral("Old"));
}

} // namespace
} // namespace quorvell::test
