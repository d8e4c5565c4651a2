#include "messaging/self_mirror_commands.h"

#include "command_test_text.h"
#include "core/base64.h"

#include <gtest/gtest.h>

namespace quorvell {
namespace {

using test::cmd;
using test::payloadOf;

TEST(SelfMirrorCommands, BuildersWriteTheGoldenObjects)
{
    SelfMirrorMessageFields msg;
    msg.convoId = QStringLiteral(" bob ");
    msg.msgEventId = QStringLiteral("m1");
    msg.text = QStringLiteral(" hi ");
    msg.createdAtMs = 5;
    SelfMirrorMessageFields msgExp = msg;
    msgExp.replyToPayloadEventId = QStringLiteral("r");
    msgExp.exp = 30;

    SelfMirrorAttachmentFields att;
    att.convoId = QStringLiteral(" c ");
    att.msgEventId = QStringLiteral("m");
    att.blobId = QStringLiteral("b");
    att.fileKeyB64 = QStringLiteral(" k ");
    att.sizeBytes = 10;
    att.createdAtMs = 5;
    att.exp = 0;
    att.blobAccessTokenB64 = QStringLiteral(" t ");
    att.mime = QStringLiteral(" ");
    att.caption = QStringLiteral(" cap ");
    att.videoNote = true;
    att.durationMs = 0;
    att.waveform = std::vector<int>{};
    att.musicTitle = QStringLiteral("Song");

    SelfMirrorStickerFields st;
    st.convoId = QStringLiteral("c");
    st.msgEventId = QStringLiteral("m");
    st.packId = QStringLiteral("p");
    st.packVersion = 2;
    st.stickerId = QStringLiteral("s");
    st.createdAtMs = 5;
    st.exp = 60;
    st.label = QStringLiteral(" L ");

    struct Case {
        QString text;
        const char* prefix;
        const char* json;
    };
    const std::vector<Case> cases = {
        {buildSelfMirrorMessageCommand(msg), commandprefix::kSelfMirrorMsg,
            R"({"kind":"msg","convoId":"bob","msgEventId":"m1","text":" hi ","replyToPayloadEventId":null,"createdAtMs":5})"},
        {buildSelfMirrorMessageCommand(msgExp), commandprefix::kSelfMirrorMsg,
            R"({"kind":"msg","convoId":"bob","msgEventId":"m1","text":" hi ","replyToPayloadEventId":"r","createdAtMs":5,"exp":30})"},
        {buildSelfMirrorAttachmentCommand(att), commandprefix::kSelfMirrorAtt,
            R"({"v":1,"convoId":"c","msgEventId":"m","blobId":"b","fileKeyB64":" k ","sizeBytes":10,"createdAtMs":5,"blobAccessTokenB64":" t ","caption":"cap","videoNote":true,"durationMs":0,"musicTitle":"Song"})"},
        {buildSelfMirrorStickerCommand(st), commandprefix::kSelfMirrorSticker,
            R"({"v":1,"convoId":"c","msgEventId":"m","packId":"p","packVersion":2,"stickerId":"s","createdAtMs":5,"exp":60,"label":"L","animated":false,"format":"png"})"},
        {buildSelfMirrorReactionCommand(std::nullopt, QStringLiteral(" Ann "), QStringLiteral(""), QStringLiteral("c"),
             4, QStringLiteral("👍"), true, QStringLiteral("e")),
            commandprefix::kSelfMirrorReaction,
            R"({"v":1,"convoId":"c","targetPayloadEventId":"e","emoji":"👍","removed":true,"createdAtMs":4,"actorName":"Ann"})"},
        {buildSelfMirrorReadCommand(9, QStringLiteral(" c "), 8), commandprefix::kSelfMirrorRead,
            R"({"v":1,"convoId":"c","readUpToMs":8,"appliedAtMs":9})"},
        {buildSelfMirrorReceiptCommand(
             9, QStringLiteral("bob"), {QStringLiteral(" a "), QStringLiteral(" ")}, QStringLiteral("read")),
            commandprefix::kSelfMirrorReceipt,
            R"({"v":1,"refs":["a"],"status":"read","appliedAtMs":9,"peerProfileId":"bob"})"},
        {buildSelfMirrorConvoStateCommand(
             9, std::nullopt, AutoDeleteChange{}, QStringLiteral("c"), true, std::nullopt, false),
            commandprefix::kSelfMirrorConvo,
            R"({"v":1,"convoId":"c","appliedAtMs":9,"muted":true,"pinned":false,"autoDeleteSet":true,"autoDeleteSeconds":null})"},
        {buildSelfMirrorFolderCommand(
             9, {QStringLiteral("x")}, true, QStringLiteral("E"), QStringLiteral("f"), QStringLiteral("N"), 2),
            commandprefix::kSelfMirrorFolder, R"({"v":1,"folderId":"f","appliedAtMs":9,"deleted":true})"},
        {buildSelfMirrorFolderCommand(9, {QStringLiteral(" x "), QStringLiteral("")}, false, QStringLiteral(" "),
             QStringLiteral("f"), QStringLiteral(" N "), 2),
            commandprefix::kSelfMirrorFolder,
            R"({"v":1,"folderId":"f","appliedAtMs":9,"name":"N","position":2,"convoIds":["x"]})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(payloadOf(c.text, c.prefix), c.json);
    }
}

TEST(SelfMirrorCommands, AttachmentValueReaders)
{
    const auto base = std::string(R"({"convoId":"c","msgEventId":"m","blobId":"b","fileKeyB64":"k")");
    const auto parse = [&](const std::string& extra) {
        return parseSelfMirrorAttachmentCommand(cmd(commandprefix::kSelfMirrorAtt, base + extra + "}"));
    };
    for (const char* exp : {R"(,"exp":0)", R"(,"exp":31536001)", R"(,"exp":"soon")"}) {
        ASSERT_TRUE(parse(exp)) << exp;
        EXPECT_EQ(parse(exp)->exp, std::nullopt) << exp;
    }
    EXPECT_EQ(parse(R"(,"exp":"86400")")->exp, 86400);
    EXPECT_EQ(parse(R"(,"waveform":[150,-3,"x",42.9])")->waveform, (std::vector<int>{100, 0, 42}));
    EXPECT_EQ(parse(R"(,"waveform":["a","b"])")->waveform, std::nullopt);
    const auto music = parse(R"(,"musicTitle":5,"musicArtist":" Band ","videoNote":"yes")");
    ASSERT_TRUE(music);
    EXPECT_EQ(music->musicTitle, std::nullopt);
    EXPECT_EQ(music->musicArtist, QStringLiteral("Band"));
    EXPECT_FALSE(music->videoNote);
    EXPECT_FALSE(parse(R"(,"mime":5)"));
    EXPECT_FALSE(parseSelfMirrorAttachmentCommand(
        cmd(commandprefix::kSelfMirrorAtt, R"({"convoId":"c","msgEventId":"m","blobId":"b","fileKeyB64":""})")));
    EXPECT_FALSE(
        parseSelfMirrorAttachmentCommand(QStringLiteral(" ") + cmd(commandprefix::kSelfMirrorAtt, base + "}")));
}

TEST(SelfMirrorCommands, ParserRefusalsAndDefaults)
{
    const auto sticker = [](const std::string& extra) {
        return parseSelfMirrorStickerCommand(cmd(commandprefix::kSelfMirrorSticker,
            R"({"convoId":"c","msgEventId":"m","packId":"p","stickerId":"s")" + extra + "}"));
    };
    EXPECT_EQ(sticker("")->format, QStringLiteral("png"));
    EXPECT_EQ(sticker(R"(,"format":"  ")")->format, QStringLiteral("png"));
    EXPECT_EQ(sticker(R"(,"format":" webp ")")->format, QStringLiteral("webp"));

    const auto reaction = [](const std::string& extra) {
        return parseSelfMirrorReactionCommand(
            cmd(commandprefix::kSelfMirrorReaction, R"({"convoId":"c","targetPayloadEventId":"e")" + extra + "}"));
    };
    EXPECT_FALSE(reaction(R"(,"emoji":"")"));
    EXPECT_FALSE(reaction(R"(,"emoji":"x","removed":"true")"));
    EXPECT_TRUE(reaction(R"(,"emoji":"x","removed":true)")->removed);

    EXPECT_FALSE(parseSelfMirrorReadCommand(cmd(commandprefix::kSelfMirrorRead, R"({"convoId":"c","readUpToMs":0})")));

    EXPECT_FALSE(
        parseSelfMirrorReceiptCommand(cmd(commandprefix::kSelfMirrorReceipt, R"({"refs":[" ",3],"status":"read"})")));
    EXPECT_FALSE(parseSelfMirrorReceiptCommand(
        cmd(commandprefix::kSelfMirrorReceipt, R"({"refs":["a"],"status":"read","peerProfileId":5})")));

    const auto convo = [](const std::string& body) {
        return parseSelfMirrorConvoStateCommand(cmd(commandprefix::kSelfMirrorConvo, body));
    };
    EXPECT_FALSE(convo(R"({"convoId":"c","appliedAtMs":3})"));
    EXPECT_EQ(convo(R"({"convoId":"c","muted":1})")->muted, true);
    const auto autoDelete = convo(R"({"convoId":"c","autoDeleteSet":true,"autoDeleteSeconds":0})");
    ASSERT_TRUE(autoDelete);
    EXPECT_EQ(autoDelete->autoDeleteSeconds, 0);
    const auto disappear = convo(R"({"convoId":"c","disappearSet":true,"disappearSeconds":0})");
    ASSERT_TRUE(disappear);
    EXPECT_TRUE(disappear->disappearSet);
    EXPECT_EQ(disappear->disappearSeconds, std::nullopt);

    EXPECT_TRUE(
        parseSelfMirrorFolderCommand(cmd(commandprefix::kSelfMirrorFolder, R"({"folderId":"f","deleted":true})")));
    EXPECT_FALSE(
        parseSelfMirrorFolderCommand(cmd(commandprefix::kSelfMirrorFolder, R"({"folderId":"f","deleted":"true"})")));
}

TEST(SelfMirrorCommands, RoundTrips)
{
    SelfMirrorAttachmentFields att;
    att.convoId = QStringLiteral("c");
    att.msgEventId = QStringLiteral("m");
    att.blobId = QStringLiteral("b");
    att.fileKeyB64 = QStringLiteral("k");
    att.exp = 3600;
    att.waveform = std::vector<int>{1, 2};
    const auto back = parseSelfMirrorAttachmentCommand(buildSelfMirrorAttachmentCommand(att));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->exp, 3600);
    EXPECT_EQ(back->waveform, (std::vector<int>{1, 2}));

    EXPECT_EQ(*parseSelfMirrorReadCommand(buildSelfMirrorReadCommand(9, QStringLiteral("c"), 8)),
        (SelfMirrorReadCommand{QStringLiteral("c"), 8, 9}));
    const auto convo = parseSelfMirrorConvoStateCommand(buildSelfMirrorConvoStateCommand(
        1, true, AutoDeleteChange{86400}, QStringLiteral("c"), std::nullopt, std::nullopt, std::nullopt));
    ASSERT_TRUE(convo);
    EXPECT_EQ(convo->archived, true);
    EXPECT_EQ(convo->muted, std::nullopt);
    EXPECT_EQ(convo->autoDeleteSeconds, 86400);
    const auto folder = parseSelfMirrorFolderCommand(buildSelfMirrorFolderCommand(
        1, {QStringLiteral("a")}, false, QStringLiteral("⭐"), QStringLiteral("f"), QStringLiteral("Work"), 3));
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder,
        (SelfMirrorFolderCommand{
            QStringLiteral("f"), false, QStringLiteral("Work"), QStringLiteral("⭐"), 3, {QStringLiteral("a")}}));
    const auto msg = parseSelfMirrorMessageCommand(buildSelfMirrorMessageCommand({}));
    ASSERT_TRUE(msg);
    EXPECT_EQ((*msg)["kind"], "msg");
}

} // namespace
} // namespace quorvell
