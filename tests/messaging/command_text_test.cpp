#include "messaging/command_text.h"

#include "command_test_text.h"
#include "core/base64.h"
#include "messaging/content_commands.h"

#include <QDateTime>

#include <gtest/gtest.h>

#include <set>

namespace quorvell {
namespace {

using test::cmd;

// base64 of the UTF-8 bytes in the given variant.
QString b64(const std::string& bytes, B64 variant = B64::url)
{
    return QString::fromLatin1(b64Encode(QByteArray::fromStdString(bytes), variant));
}

TEST(CommandText, EveryPrefixIsDistinctAndFollowsTheForm)
{
    std::set<std::string> seen;
    for (const char* p : commandprefix::kAll) {
        const std::string s(p);
        EXPECT_TRUE(s.starts_with("__quorvell_")) << s;
        EXPECT_TRUE(s.ends_with("__:")) << s;
        const bool versioned = s.ends_with("_v1__:");
        EXPECT_EQ(versioned, s != "__quorvell_delete__:" && s != "__quorvell_qr_pair__:") << s;
        EXPECT_TRUE(seen.insert(s).second) << s;
    }
    EXPECT_EQ(seen.size(), 38u);
}

// One table for the codec: what `decodeCommandPayload` and the field rules
// accept and refuse. Each row names the reader it goes through.
TEST(CommandText, DecodeAndFieldRuleTable)
{
    // A JSON object whose compact base64 needs padding in both forms ("=" and "==").
    const std::string obj1 = R"({"v":1,"abc":"x"})"; // 17 bytes -> one "="
    const std::string obj2 = R"({"v":1,"ab":"x"})"; // 16 bytes -> "=="
    ASSERT_TRUE(b64(obj1).endsWith(QLatin1Char('=')) && !b64(obj1).endsWith(QStringLiteral("==")));
    ASSERT_TRUE(b64(obj2).endsWith(QStringLiteral("==")));
    // Bytes whose base64 holds "+" and "/" in the standard alphabet.
    const std::string plusSlash = R"({"t":">>>???"})";
    ASSERT_TRUE(b64(plusSlash, B64::standard).contains(QLatin1Char('+')));
    ASSERT_TRUE(b64(plusSlash, B64::standard).contains(QLatin1Char('/')));
    const QString noPad = cmd(commandprefix::kTyping, obj1, B64::urlNoPad);
    const QString big = cmd(commandprefix::kTyping, R"({"v":1,"t":")" + std::string(300'000, 'x') + R"("})");

    enum class Reader { decode, decodeSkip, edit, poll, timer };
    struct Case {
        const char* name;
        Reader reader;
        QString text;
        bool accepted;
    };
    const std::vector<Case> cases = {
        // payload encoding
        {"padded url, one =", Reader::decode, cmd(commandprefix::kTyping, obj1), true},
        {"padded url, ==", Reader::decode, cmd(commandprefix::kTyping, obj2), true},
        {"standard alphabet accepted", Reader::decode, cmd(commandprefix::kTyping, plusSlash, B64::standard), true},
        {"url alphabet of the same bytes", Reader::decode, cmd(commandprefix::kTyping, plusSlash), true},
        {"padding removed", Reader::decode, noPad, false},
        {"too much padding", Reader::decode, noPad + QStringLiteral("==="), false},
        {"= inside the payload", Reader::decode,
            QLatin1StringView(commandprefix::kTyping) + b64(obj1).replace(2, 1, QLatin1Char('=')), false},
        {"foreign character", Reader::decode,
            QLatin1StringView(commandprefix::kTyping) + b64(obj2).replace(3, 1, QLatin1Char('.')), false},
        {"non-ASCII character", Reader::decode,
            QLatin1StringView(commandprefix::kTyping) + b64(obj2).replace(3, 1, QChar(0x00e9)), false},
        {"trailing line break and spaces", Reader::decode, cmd(commandprefix::kTyping, obj1) + QStringLiteral("\n  "),
            true},
        {"empty payload", Reader::decode, QLatin1StringView(commandprefix::kTyping), false},
        {"blank payload", Reader::decode, QLatin1StringView(commandprefix::kTyping) + QStringLiteral("   "), false},
        {"malformed UTF-8", Reader::decode, cmd(commandprefix::kTyping, "{\"a\":\"\xc3\x28\"}"), false},
        {"invalid JSON", Reader::decode, cmd(commandprefix::kTyping, R"({"v":1,)"), false},
        {"JSON list", Reader::decode, cmd(commandprefix::kTyping, "[1,2]"), false},
        {"JSON number", Reader::decode, cmd(commandprefix::kTyping, "42"), false},
        {"no v at all", Reader::decode, cmd(commandprefix::kTyping, R"({"a":1})"), true},
        {"v 2 read like v 1", Reader::poll,
            cmd(commandprefix::kPoll, R"({"v":2,"pollId":"p","q":"?","opts":["a","b"]})"), true},
        {"oversize payload decodes whole", Reader::decode, big, true},
        // nesting: the shared limit counts the root object
        {"63 lists inside the object", Reader::decode,
            cmd(commandprefix::kTyping, R"({"v":1,"z":)" + std::string(63, '[') + std::string(63, ']') + "}"), true},
        {"64 lists inside the object", Reader::decode,
            cmd(commandprefix::kTyping, R"({"v":1,"z":)" + std::string(64, '[') + std::string(64, ']') + "}"), false},
        {"3,000 lists, deep value first (used to overflow the stack)", Reader::edit,
            cmd(commandprefix::kEdit,
                R"({"z":)" + std::string(3000, '[') + std::string(3000, ']')
                    + R"(,"convoId":"c","payloadEventId":"e"})"),
            false},
        // prefixes
        {"unknown prefix", Reader::decode, cmd("__quorvell_typo_v1__:", obj1), false},
        {"another command's prefix", Reader::decode, cmd(commandprefix::kReaction, obj1), false},
        {"prefix without trailing underscore", Reader::decode, QStringLiteral("__quorvell_typing_v1_:") + b64(obj1),
            false},
        {"leading space, prefix required first", Reader::edit,
            QStringLiteral(" ") + cmd(commandprefix::kEdit, R"({"v":1,"convoId":"c","payloadEventId":"e"})"), false},
        {"leading spaces skipped", Reader::poll,
            QStringLiteral("  ") + cmd(commandprefix::kPoll, R"({"v":1,"pollId":"p","opts":["a","b"]})"), true},
        {"leading space skipped by decodeSkip", Reader::decodeSkip,
            QStringLiteral("\t") + cmd(commandprefix::kPoll, obj1), true},
        // field rules
        {"text: number refuses", Reader::edit, cmd(commandprefix::kEdit, R"({"convoId":7,"payloadEventId":"e"})"),
            false},
        {"text: null reads empty (required -> refused)", Reader::edit,
            cmd(commandprefix::kEdit, R"({"convoId":null,"payloadEventId":"e"})"), false},
        {"text: blank required field", Reader::edit,
            cmd(commandprefix::kEdit, R"({"convoId":"  ","payloadEventId":"e"})"), false},
        {"text: missing optional", Reader::edit, cmd(commandprefix::kEdit, R"({"convoId":"c","payloadEventId":"e"})"),
            true},
        {"integer: text holding integer", Reader::timer,
            cmd(commandprefix::kConvoTimer, R"({"convoId":"c","seconds":" 3600 ","setAtMs":"12"})"), true},
        {"integer: object never refuses", Reader::timer,
            cmd(commandprefix::kConvoTimer, R"({"convoId":"c","seconds":{},"setAtMs":[1]})"), true},
        {"boolean: text refuses", Reader::poll,
            cmd(commandprefix::kPoll, R"({"pollId":"p","opts":["a","b"],"multi":"true"})"), false},
        {"boolean: null reads false", Reader::poll,
            cmd(commandprefix::kPoll, R"({"pollId":"p","opts":["a","b"],"multi":null})"), true},
        {"list: must be a list", Reader::poll, cmd(commandprefix::kPoll, R"({"pollId":"p","opts":"a,b"})"), false},
        {"list: fewer than two remain", Reader::poll, cmd(commandprefix::kPoll, R"({"pollId":"p","opts":["a"," ",3]})"),
            false},
        {"list: mentions object refuses", Reader::edit,
            cmd(commandprefix::kEdit, R"({"convoId":"c","payloadEventId":"e","mentions":{}})"), false},
    };
    for (const Case& c : cases) {
        bool accepted = false;
        switch (c.reader) {
        case Reader::decode:
            accepted = decodeCommandPayload(c.text, commandprefix::kTyping).has_value();
            break;
        case Reader::decodeSkip:
            accepted = decodeCommandPayload(c.text, commandprefix::kPoll, LeadingSpace::skipped).has_value();
            break;
        case Reader::edit:
            accepted = parseEditMessageCommand(c.text).has_value();
            break;
        case Reader::poll:
            accepted = parsePollCommand(c.text).has_value();
            break;
        case Reader::timer:
            accepted = parseConvoTimerCommand(c.text).has_value();
            break;
        }
        EXPECT_EQ(accepted, c.accepted) << c.name;
    }
}

TEST(CommandText, EncodeIsCompactOrderedPaddedUrl)
{
    Json o = Json::object();
    o["v"] = 1;
    o["zeta"] = "ü";
    o["alpha"] = nullptr;
    const QString text = encodeCommandPayload(commandprefix::kTyping, o);
    // Golden: key order kept, no spaces, UTF-8 written as is, padded url.
    EXPECT_EQ(text, cmd(commandprefix::kTyping, "{\"v\":1,\"zeta\":\"\xc3\xbc\",\"alpha\":null}"));
    EXPECT_EQ(text.size() % 4, (QLatin1StringView(commandprefix::kTyping).size()) % 4);
    const auto back = decodeCommandPayload(text, commandprefix::kTyping);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, o);
    // Escaped non-ASCII reads the same.
    const auto escaped
        = decodeCommandPayload(cmd(commandprefix::kTyping, R"({"v":1,"zeta":"\u00fc"})"), commandprefix::kTyping);
    ASSERT_TRUE(escaped);
    EXPECT_EQ((*escaped)["zeta"], "ü");
}

TEST(CommandText, HiddenVisibleAndComposerRules)
{
    const QString poll = buildPollCommand(
        false, false, {QStringLiteral("Red"), QStringLiteral("Blue")}, QStringLiteral("p1"), QStringLiteral("Colour?"));
    struct Case {
        QString text;
        bool hidden;
    };
    const std::vector<Case> hidden = {
        {QStringLiteral("__quorvell_"), true},
        {QStringLiteral("__quorvell_poll_vote_v1__:anything"), true},
        {QStringLiteral("  __quorvell_typing_v1__:"), true},
        {QStringLiteral("__quorvell_unknown_thing"), true},
        {poll, false},
        {QStringLiteral(" ") + poll, false},
        {buildDeleteForAllCommand({QStringLiteral("e1")}), false},
        {QStringLiteral("__quorvell_fwd_v1__:broken"), false},
        {QStringLiteral("__quorvell_event_v1__:"), false},
        {QStringLiteral("hello"), false},
        {QStringLiteral("__quorvell"), false},
        {QString(QChar(0x200B)) + QStringLiteral("__quorvell_typing_v1__:abc"), false},
    };
    for (const Case& c : hidden) {
        EXPECT_EQ(isHiddenMessageControlText(c.text), c.hidden) << c.text.toStdString();
    }

    const QString pollDisplay = QStringLiteral("📊 Colour?\n• Red\n• Blue");
    EXPECT_EQ(visibleMessageText(poll), pollDisplay);
    EXPECT_EQ(visibleMessageText(buildForwardCommand(QStringLiteral("Ann"), std::nullopt, {}, poll)), pollDisplay);
    EXPECT_EQ(visibleMessageText(QStringLiteral("plain")), QStringLiteral("plain"));
    EXPECT_EQ(
        visibleMessageText(QStringLiteral("__quorvell_poll_v1__:bad")), QStringLiteral("__quorvell_poll_v1__:bad"));
    EXPECT_EQ(visibleMessageText(
                  buildEventCommand({}, QStringLiteral("e1"), QStringLiteral("Hall"), 0, QStringLiteral("Party"))),
        QStringLiteral("📅 Party\nHall"));
    const int64_t at = QDateTime(QDate(2025, 3, 5), QTime(9, 7)).toMSecsSinceEpoch(); // local time
    EXPECT_EQ(visibleMessageText(buildEventCommand(QStringLiteral("Bring cake"), QStringLiteral("e1"),
                  QStringLiteral("Hall"), at, QStringLiteral("Party"))),
        QStringLiteral("📅 Party\n05.03.2025 · 09:07\nHall\nBring cake"));

    const QString typing = QStringLiteral("__quorvell_typing_v1__:abc");
    EXPECT_EQ(composerSafeText(typing), QString(QChar(0x200B)) + typing);
    EXPECT_FALSE(isHiddenMessageControlText(composerSafeText(typing)));
    EXPECT_EQ(composerSafeText(poll), pollDisplay);
    EXPECT_EQ(composerSafeText(QStringLiteral("hi there")), QStringLiteral("hi there"));
}

} // namespace
} // namespace quorvell
