// The room topics command, the stored state and the resend rule.

#include "commands/room_topics_logic.h"

#include "messaging/command_text.h"

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

QString topicsText(const char* json)
{
    return encodeCommandPayload(commandprefix::kTopicsSync, parseJsonOrThrow(std::string_view(json)));
}

TEST(TopicsSyncCommand, ReadsTopicsAndRefusesWrongTypes)
{
    const std::optional<TopicsSyncCommand> read = parseTopicsSyncCommand(QStringLiteral("  ")
        + topicsText(R"({"v":1,"topics":[{"id":" t1 ","title":"News","mark":" ! ","createdAtMs":5},{"id":"t2"},7],)"
                     R"("baseMark":" # ","rev":9})"));
    ASSERT_TRUE(read);
    ASSERT_EQ(read->topics.size(), 1u); // a topic without title is dropped, a number skipped
    EXPECT_EQ(read->topics[0],
        (RoomTopicRef{QStringLiteral("t1"), QStringLiteral("News"), QString(), QStringLiteral("!"), 5}));
    EXPECT_EQ(read->baseMark, QStringLiteral("#"));
    EXPECT_EQ(read->rev, 9);

    EXPECT_FALSE(parseTopicsSyncCommand(topicsText(R"({"topics":{}})")));
    EXPECT_FALSE(parseTopicsSyncCommand(topicsText(R"({"topics":[{"id":"t","title":"x","emoji":3}]})")));

    const std::vector<RoomTopicRef> topics{
        {QStringLiteral("a"), QStringLiteral("A"), QStringLiteral("😀"), QString(), 1}};
    const std::optional<TopicsSyncCommand> back = parseTopicsSyncCommand(buildTopicsSyncCommand(topics, QString(), 0));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->topics, topics);
    EXPECT_EQ(back->rev, 0);
}

TEST(RoomTopicsState, StoredFormIsDeterministicAndReadsTheOlderListForm)
{
    const RoomTopicsState state{
        {{QStringLiteral("a"), QStringLiteral("A"), QString(), QStringLiteral("m"), 3}}, QStringLiteral("base")};
    const QString encoded = encodeRoomTopicsState(state);
    EXPECT_EQ(encoded, encodeRoomTopicsState(state));
    EXPECT_EQ(
        encoded, QStringLiteral(R"({"topics":[{"id":"a","title":"A","mark":"m","createdAtMs":3}],"baseMark":"base"})"));
    EXPECT_EQ(decodeRoomTopicsState(encoded), state);

    const RoomTopicsState older = decodeRoomTopicsState(QStringLiteral(R"([{"id":"a","title":"A"}])"));
    ASSERT_EQ(older.topics.size(), 1u);
    EXPECT_TRUE(older.baseMark.isEmpty());
    for (const char* bad : {"", "{", "3", R"({"topics":{}})", R"({"topics":[{"id":1,"title":"x"}]})"}) {
        EXPECT_EQ(decodeRoomTopicsState(QString::fromLatin1(bad)), RoomTopicsState{}) << bad;
    }
    EXPECT_EQ(state.topics[0].copyWith(std::nullopt, QStringLiteral("B")).title, QStringLiteral("B"));
    EXPECT_EQ(state.topics[0].copyWith(std::nullopt, QStringLiteral("B")).mark, QStringLiteral("m"));
}

TEST(RoomTopicsState, ResendWindowIsShortAfterAPartialSend)
{
    const QString h = QStringLiteral("h");
    const QString k = QStringLiteral("k");
    const int64_t sent = 1'000'000;
    EXPECT_FALSE(shouldResendRoomTopics(false, true, h, k, sent + 10'000'000, sent, h, k, false)); // not the author
    EXPECT_TRUE(shouldResendRoomTopics(true, true, h, k, sent, 0, h, k, false)); // never sent
    EXPECT_FALSE(shouldResendRoomTopics(true, true, h, k, sent + 899'000, sent, h, k, true));
    EXPECT_TRUE(shouldResendRoomTopics(true, true, h, k, sent + 900'000, sent, h, k, true));
    EXPECT_FALSE(shouldResendRoomTopics(true, true, h, k, sent + 21'599'000, sent, h, k, false));
    EXPECT_TRUE(shouldResendRoomTopics(true, true, h, k, sent + 21'600'000, sent, h, k, false));
    EXPECT_TRUE(shouldResendRoomTopics(true, true, h, QStringLiteral("k2"), sent + 1, sent, h, k, false));
}

} // namespace
} // namespace quorvell::test
