#include "messaging/content_commands.h"

#include "command_test_text.h"
#include "core/base64.h"

#include <gtest/gtest.h>

namespace quorvell {
namespace {

using test::cmd;
using test::payloadOf;

TEST(ContentCommands, BuildersWriteTheGoldenObjects)
{
    struct Case {
        QString text;
        const char* prefix;
        const char* json;
    };
    const std::vector<Case> cases = {
        {buildForwardCommand(
             QStringLiteral(" Ann "), QStringLiteral(" p1 "), QStringLiteral(" c1 "), QStringLiteral(" hi ")),
            commandprefix::kForward, R"({"v":1,"from":" Ann ","text":" hi ","pid":"p1","cid":"c1"})"},
        {buildForwardCommand(QStringLiteral("Ann"), QStringLiteral("  "), QString(), QStringLiteral("hi")),
            commandprefix::kForward, R"({"v":1,"from":"Ann","text":"hi"})"},
        {buildPollCommand(
             true, false, {QStringLiteral(" a"), QStringLiteral("b")}, QStringLiteral(" p "), QStringLiteral(" Q ")),
            commandprefix::kPoll, R"({"v":1,"pollId":"p","q":" Q ","opts":[" a","b"],"multi":false,"anon":true})"},
        {buildPollVoteCommand({0, 2}, QStringLiteral("p"), QStringLiteral(" Bo "), QStringLiteral(" u1 ")),
            commandprefix::kPollVote, R"({"v":1,"pollId":"p","opts":[0,2],"voter":"u1","name":"Bo"})"},
        {buildPollVoteCommand({1}, QStringLiteral("p"), std::nullopt, QStringLiteral("u1")), commandprefix::kPollVote,
            R"({"v":1,"pollId":"p","opts":[1],"voter":"u1"})"},
        {buildPollCloseCommand(9, QStringLiteral("u1"), QStringLiteral("p")), commandprefix::kPollClose,
            R"({"v":1,"pollId":"p","closer":"u1","closedAtMs":9})"},
        {buildEventCommand(
             QStringLiteral(" "), QStringLiteral("e"), QStringLiteral(" Hall "), 5, QStringLiteral(" Party ")),
            commandprefix::kEvent, R"({"v":1,"eventId":"e","title":" Party ","startMs":5,"loc":"Hall"})"},
        {buildEventRsvpCommand(QStringLiteral("e"), QStringLiteral(" maybe "), QString(), QStringLiteral("u1")),
            commandprefix::kEventRsvp, R"({"v":1,"eventId":"e","status":"maybe","voter":"u1"})"},
        {buildEditMessageCommand(QStringLiteral(" c "), 7, {}, QStringLiteral(" m "), QStringLiteral(" new ")),
            commandprefix::kEdit, R"({"v":1,"convoId":"c","payloadEventId":"m","text":" new ","editedAtMs":7})"},
        {buildEditMessageCommand(
             QStringLiteral("c"), 7, {Json{{"type", "all"}}}, QStringLiteral("m"), QStringLiteral("x")),
            commandprefix::kEdit,
            R"({"v":1,"convoId":"c","payloadEventId":"m","text":"x","editedAtMs":7,"mentions":[{"type":"all"}]})"},
        {buildConvoTimerCommand(QStringLiteral("c"), 0, 3), commandprefix::kConvoTimer,
            R"({"v":1,"convoId":"c","seconds":null,"setAtMs":3})"},
        {buildConvoTimerCommand(QStringLiteral("c"), 60, 3), commandprefix::kConvoTimer,
            R"({"v":1,"convoId":"c","seconds":60,"setAtMs":3})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(payloadOf(c.text, c.prefix), c.json);
    }
    EXPECT_EQ(buildDeleteForAllCommand({QStringLiteral(" a "), QStringLiteral(""), QStringLiteral("b")}),
        QStringLiteral("__quorvell_delete__:a,b"));
    EXPECT_EQ(buildDeleteForAllCommand({}), QStringLiteral("__quorvell_delete__:"));
}

TEST(ContentCommands, ForwardNestingIsUnwrappedAtMostEightTimes)
{
    const QString inner = buildForwardCommand(
        QStringLiteral("Ann"), QStringLiteral("pA"), QStringLiteral("cIn"), QStringLiteral("plain"));
    const auto two = parseForwardCommand(
        buildForwardCommand(QStringLiteral("Bob"), QStringLiteral("pB"), QStringLiteral("cOut"), inner));
    ASSERT_TRUE(two);
    EXPECT_EQ(*two,
        (ForwardCommand{QStringLiteral("Ann"), QStringLiteral("plain"), QStringLiteral("pA"), QStringLiteral("cOut")}));

    const auto nest = [](int levels) {
        QString text = QStringLiteral("plain");
        for (int level = levels; level >= 1; --level) {
            text = buildForwardCommand(
                QStringLiteral("L%1").arg(level), std::nullopt, QStringLiteral("c%1").arg(level), text);
        }
        return text;
    };
    const auto nine = parseForwardCommand(nest(9));
    ASSERT_TRUE(nine);
    EXPECT_EQ(nine->text, QStringLiteral("plain"));
    EXPECT_EQ(nine->from, QStringLiteral("L9"));
    EXPECT_EQ(nine->cid, QStringLiteral("c1"));
    const auto ten = parseForwardCommand(nest(10));
    ASSERT_TRUE(ten);
    EXPECT_EQ(ten->from, QStringLiteral("L9"));
    EXPECT_TRUE(isForwardCommandText(ten->text));
    EXPECT_EQ(parseForwardCommand(ten->text)->from, QStringLiteral("L10"));

    EXPECT_EQ(*parseForwardCommand(cmd(commandprefix::kForward, "{}")), ForwardCommand{});
}

TEST(ContentCommands, ForwardAuthorName)
{
    struct Case {
        const char* from;
        std::optional<QString> pid;
        std::optional<QString> known;
        const char* expected;
    };
    // forwarder "Fw", own profile "me", self label "You!", fallback "Unknown"
    const std::vector<Case> cases = {
        {"  YOU ", std::nullopt, std::nullopt, "Fw"},
        {"Ann", QStringLiteral("me"), std::nullopt, "You!"},
        {"", std::nullopt, std::nullopt, "Unknown"},
        {"Ann", std::nullopt, std::nullopt, "Ann"},
        {"Ann", QStringLiteral("p1"), QStringLiteral("Annie"), "Annie"},
        {"Ann", QStringLiteral("p1"), QStringLiteral("p1"), "Ann"},
        {"vous", QStringLiteral("p1"), std::nullopt, "Fw"},
        {"", QStringLiteral("p1"), std::nullopt, "Fw"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(resolveForwardAuthorName(QString::fromUtf8(c.from), c.pid, QStringLiteral("Fw"), QStringLiteral("me"),
                      QStringLiteral("You!"), QStringLiteral("Unknown"), c.known),
            QString::fromUtf8(c.expected))
            << c.from;
    }
    EXPECT_EQ(resolveForwardAuthorName(QStringLiteral("you"), std::nullopt, QString(), QStringLiteral("me"),
                  QStringLiteral("You!"), QStringLiteral("Unknown")),
        QStringLiteral("Unknown"));
    EXPECT_TRUE(isLegacySelfForwardLabel(QStringLiteral(" Вы ")));
}

TEST(ContentCommands, ParserFieldEdgeCases)
{
    const auto poll = parsePollCommand(cmd(commandprefix::kPoll, R"({"pollId":"p","opts":[" a ","b"," ",4]})"));
    ASSERT_TRUE(poll);
    EXPECT_EQ(poll->opts, (QStringList{QStringLiteral("a"), QStringLiteral("b")}));

    const auto vote = parsePollVoteCommand(QStringLiteral("  ")
        + cmd(commandprefix::kPollVote, R"({"pollId":"p","opts":[2,"1",-1,"x",1.7],"voter":"u"})"));
    ASSERT_TRUE(vote);
    EXPECT_EQ(vote->opts, (std::vector<int64_t>{2, 1, 1}));
    EXPECT_FALSE(
        parsePollVoteCommand(cmd(commandprefix::kPollVote, R"({"pollId":"p","opts":[],"voter":"u","name":3})")));
    EXPECT_TRUE(parsePollVoteCommand(cmd(commandprefix::kPollVote, R"({"pollId":"p","opts":[],"voter":"u"})")));
    EXPECT_FALSE(parsePollCloseCommand(cmd(commandprefix::kPollClose, R"({"pollId":"p"})")));

    EXPECT_FALSE(
        parseEventRsvpCommand(cmd(commandprefix::kEventRsvp, R"({"eventId":"e","status":"Going","voter":"u"})")));
    EXPECT_FALSE(parseEventRsvpCommand(
        cmd(commandprefix::kEventRsvp, R"({"eventId":"e","status":"going","voter":"u","name":1})")));
    EXPECT_EQ(
        parseEventRsvpCommand(cmd(commandprefix::kEventRsvp, R"({"eventId":"e","status":" no ","voter":"u"})"))->status,
        QStringLiteral("no"));

    EXPECT_EQ(parseEventCommand(cmd(commandprefix::kEvent, R"({"eventId":"e","title":"T","startMs":"1741165620000"})"))
                  ->startMs,
        1741165620000);
    EXPECT_EQ(
        parseEventCommand(cmd(commandprefix::kEvent, R"({"eventId":"e","title":"T","startMs":9000000000000000000})"))
            ->startMs,
        0);
    EXPECT_FALSE(parseEventCommand(cmd(commandprefix::kEvent, R"({"eventId":"e","title":"  "})")));

    const QString del = QStringLiteral("__quorvell_delete__: a, ,b,a");
    EXPECT_EQ(
        parseDeleteForAllCommand(del), (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("a")}));
    EXPECT_TRUE(parseDeleteForAllCommand(QStringLiteral(" ") + del).isEmpty());
    EXPECT_TRUE(isDeleteForAllCommandText(del));

    struct Timer {
        const char* seconds;
        std::optional<int64_t> expected;
    };
    for (const Timer& t : std::vector<Timer>{{"0", std::nullopt}, {"-5", std::nullopt}, {"31536001", std::nullopt},
             {"null", std::nullopt}, {"\"3600\"", 3600}, {"3600.9", 3600}, {"31536000", 31536000}}) {
        const auto timer = parseConvoTimerCommand(
            cmd(commandprefix::kConvoTimer, std::string(R"({"convoId":"c","seconds":)") + t.seconds + "}"));
        ASSERT_TRUE(timer) << t.seconds;
        EXPECT_EQ(timer->seconds, t.expected) << t.seconds;
        EXPECT_EQ(timer->setAtMs, 0);
    }

    const auto edit = parseEditMessageCommand(
        cmd(commandprefix::kEdit, R"({"convoId":"c","payloadEventId":"m","mentions":[5,{"type":"all"}]})"));
    ASSERT_TRUE(edit);
    EXPECT_EQ(edit->mentions.size(), 1u);
}

TEST(ContentCommands, RoundTrips)
{
    const auto fwd = parseForwardCommand(
        buildForwardCommand(QStringLiteral("Ann"), QStringLiteral("p"), QStringLiteral("c"), QStringLiteral(" x ")));
    EXPECT_EQ(
        *fwd, (ForwardCommand{QStringLiteral("Ann"), QStringLiteral(" x "), QStringLiteral("p"), QStringLiteral("c")}));
    EXPECT_EQ(*parsePollCloseCommand(buildPollCloseCommand(5, QStringLiteral("u"), QStringLiteral("p"))),
        (PollCloseCommand{QStringLiteral("p"), QStringLiteral("u"), 5}));
    EXPECT_EQ(*parseConvoTimerCommand(buildConvoTimerCommand(QStringLiteral("c"), 86400, 9)),
        (ConvoTimerCommand{QStringLiteral("c"), 86400, 9}));
    EXPECT_EQ(*parseEventCommand(buildEventCommand(
                  QStringLiteral("d"), QStringLiteral("e"), QStringLiteral("l"), 7, QStringLiteral("t"))),
        (EventCommand{QStringLiteral("e"), QStringLiteral("t"), 7, QStringLiteral("d"), QStringLiteral("l")}));
}

} // namespace
} // namespace quorvell
