#include "devices/history_transfer_protocol.h"

#include "core/base64.h"
#include "core/json.h"
#include "core/text.h"

#include <gtest/gtest.h>

namespace quorvell {
namespace {

QString historyCommand(const char* prefix, const char* json)
{
    return QString::fromLatin1(prefix) + QString::fromLatin1(b64Encode(QByteArray(json), B64::url));
}

QString historyRequestText(const char* json)
{
    return historyCommand("__quorvell_history_req_v1__:", json);
}

QString historyChunkText(const char* json)
{
    return historyCommand("__quorvell_history_chunk_v1__:", json);
}

TEST(HistoryTransferProtocol, RequestAndChunkRoundTripThroughTheirCommandTexts)
{
    PeerHistoryRequest request{
        QStringLiteral("r1"), QStringLiteral("dm:a"), 1000, std::nullopt, 50, QStringLiteral("2000:e9")};
    const QString text = encodePeerHistoryRequest(request);
    EXPECT_TRUE(text.startsWith(QStringLiteral("__quorvell_history_req_v1__:")));
    EXPECT_TRUE(isPeerHistoryCommand(text));
    EXPECT_EQ(parsePeerHistoryRequest(text), request);
    EXPECT_FALSE(parsePeerHistoryChunk(text));

    PeerHistoryChunk chunk;
    chunk.requestId = QStringLiteral("r1");
    chunk.events.append(PeerHistoryChunkEvent{QStringLiteral("e1"), QStringLiteral("group:abc"), QStringLiteral("msg"),
        QStringLiteral("dev-1"), 1234, QStringLiteral("cGF5bG9hZA=="), QStringLiteral("p1"), QStringLiteral("sent"),
        1300, 30, std::nullopt});
    PeerHistoryGroupMeta meta;
    meta.groupId = QStringLiteral("group:abc");
    meta.title = QStringLiteral("Room");
    meta.ownerProfileId = QStringLiteral("owner");
    meta.stateVersion = 3;
    meta.members.append(PeerHistoryGroupMember{QStringLiteral("owner"), QStringLiteral("active"),
        QStringLiteral("owner"), QStringLiteral("boss"), 10, std::nullopt});
    chunk.groupMetas.append(meta);
    chunk.nextCursor = QStringLiteral("1234:e1");
    const QString chunkText = encodePeerHistoryChunk(chunk);
    EXPECT_EQ(parsePeerHistoryChunk(chunkText), chunk);
    EXPECT_FALSE(parsePeerHistoryRequest(chunkText));
}

TEST(HistoryTransferProtocol, RequestFieldsAreReadLeniently)
{
    struct Case {
        const char* json;
        int limit;
        bool hasConvo;
    };
    const Case cases[] = {
        {R"({"requestId":"r","limit":0})", 1, false},
        {R"({"requestId":"r","limit":500})", 50, false},
        {R"({"requestId":"r","limit":"20"})", 20, false},
        {R"({"requestId":"r","limit":7.9})", 7, false},
        {R"({"requestId":"r"})", 50, false},
        {R"({"requestId":"r","limit":"many"})", 50, false},
        {R"({"requestId":"r","convoId":42})", 50, false},
        {R"({"requestId":"r","convoId":""})", 50, false},
        {R"({"requestId":"r","convoId":"dm:x"})", 50, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const auto r = parsePeerHistoryRequest(historyRequestText(c.json));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->limit, c.limit);
        EXPECT_EQ(r->convoId.has_value(), c.hasConvo);
    }
}

TEST(HistoryTransferProtocol, MalformedCommandsGiveNone)
{
    const QString bad[] = {
        QStringLiteral("__quorvell_history_req_v1__:"),
        QStringLiteral("__quorvell_history_req_v1__:%%%"),
        historyRequestText(R"([1,2])"),
        historyRequestText(R"({"requestId":""})"),
        historyRequestText(R"({"requestId":5})"),
        historyRequestText("not json"),
        QStringLiteral("hello"),
    };
    for (const auto& text : bad) {
        SCOPED_TRACE(toStd(text));
        EXPECT_FALSE(parsePeerHistoryRequest(text));
    }
    // A chunk needs its event list.
    EXPECT_FALSE(parsePeerHistoryChunk(historyChunkText(R"({"requestId":"r","done":true})")));
    EXPECT_FALSE(isPeerHistoryCommand(QStringLiteral("hello")));
}

TEST(HistoryTransferProtocol, ChunkDropsInvalidElementsOneByOne)
{
    const auto chunk = parsePeerHistoryChunk(historyChunkText(R"({"requestId":"r","done":"true","events":[
        {"eventId":"a","convoId":"c","type":"msg","senderDeviceId":"d","createdAtMs":"1500","payloadB64":"eA==",
         "disappearSeconds":0,"readAtMs":-3},
        {"eventId":"b","convoId":"c","type":"msg","senderDeviceId":"d","createdAtMs":0,"payloadB64":"eA=="},
        {"eventId":"c","convoId":"c","type":"msg","senderDeviceId":"d","createdAtMs":-5,"payloadB64":"eA=="},
        {"eventId":"","convoId":"c","type":"msg","senderDeviceId":"d","createdAtMs":5,"payloadB64":"eA=="},
        7],
      "groupMetas":[
        {"groupId":"group:g","title":"","ownerProfileId":"o","allowText":"0","allowMedia":"no","reactionsMode":"",
         "members":[{"profileId":"p"},{"profileId":"q","status":"active"}]},
        {"groupId":"group:h","ownerProfileId":"o"}],
      "nextCursor":12})"));
    ASSERT_TRUE(chunk);
    EXPECT_FALSE(chunk->done); // only the JSON value true
    EXPECT_FALSE(chunk->nextCursor); // a non-text cursor reads as none
    ASSERT_EQ(chunk->events.size(), 1);
    EXPECT_EQ(chunk->events[0].createdAtMs, 1500);
    EXPECT_FALSE(chunk->events[0].disappearSeconds);
    EXPECT_FALSE(chunk->events[0].readAtMs);
    ASSERT_EQ(chunk->groupMetas.size(), 1); // the second has no title
    const auto& g = chunk->groupMetas[0];
    EXPECT_FALSE(g.allowText);
    EXPECT_TRUE(g.allowMedia);
    EXPECT_EQ(g.reactionsMode, QStringLiteral("all"));
    ASSERT_EQ(g.members.size(), 1);
    EXPECT_EQ(g.members[0].role, QStringLiteral("member"));
}

TEST(HistoryTransferProtocol, CursorTable)
{
    struct Case {
        const char* text;
        std::optional<PeerHistoryCursor> expected;
    };
    const Case cases[] = {
        {"1700:evt-1", PeerHistoryCursor{1700, QStringLiteral("evt-1")}},
        {" 1700 ", PeerHistoryCursor{1700, std::nullopt}},
        {"1700:", PeerHistoryCursor{1700, std::nullopt}},
        {"1700: a:b ", PeerHistoryCursor{1700, QStringLiteral("a:b")}},
        {":evt", std::nullopt},
        {"17x0:evt", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parsePeerHistoryCursor(QString::fromLatin1(c.text)), c.expected);
    }
    EXPECT_FALSE(parsePeerHistoryCursor(std::nullopt));
}

} // namespace
} // namespace quorvell
