// The pin sync command, the stored pin list and the merge and resend rules.

#include "commands/chat_pins_logic.h"

#include "core/json.h"
#include "messaging/command_text.h"

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

QString pinText(const char* json)
{
    return encodeCommandPayload(commandprefix::kPinSync, parseJsonOrThrow(std::string_view(json)));
}

std::vector<PinnedRef> manyPins(int count)
{
    std::vector<PinnedRef> pins;
    for (int i = 0; i < count; ++i) {
        pins.push_back(PinnedRef{QStringLiteral("e%1").arg(i), QString(), 1000 + i});
    }
    return pins;
}

TEST(PinSyncCommand, ReadsPinsRevisionAndConvoAndRefusesAnObjectForTheList)
{
    const std::optional<PinSyncCommand> one = parsePinSyncCommand(pinText(
        R"({"v":1,"rev":"7","pins":[{"eventId":"  "},5,{"eventId":" e1 ","previewText":" hi ","pinnedAtMs":9}]})"));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->rev, 0); // a revision given as text is no revision
    ASSERT_EQ(one->pins.size(), 1u);
    EXPECT_EQ(one->pins[0], (PinnedRef{QStringLiteral("e1"), QStringLiteral("hi"), 9}));

    EXPECT_FALSE(parsePinSyncCommand(pinText(R"({"pins":{"eventId":"e1"}})")));
    EXPECT_FALSE(parsePinSyncCommand(pinText(R"({"pins":[{"eventId":3}]})")));

    // The builder's output reads back, leading white space included.
    const QString built
        = buildPinSyncCommand({PinnedRef{QStringLiteral(" e2 "), QString(), 5}}, QStringLiteral(" p "), 42);
    const std::optional<PinSyncCommand> back = parsePinSyncCommand(QStringLiteral("  ") + built);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->rev, 42);
    EXPECT_EQ(back->convo, QStringLiteral("p"));
    EXPECT_EQ(back->pins, (std::vector<PinnedRef>{PinnedRef{QStringLiteral("e2"), QString(), 5}}));
}

TEST(StoredChatPins, FirstEntryWinsNewestFirstAndAtMostFifty)
{
    const std::vector<PinnedRef> read = decodeStoredChatPins(QStringLiteral(
        R"([{"eventId":"a","previewText":"old","pinnedAtMs":1},{"eventId":"a","previewText":"new","pinnedAtMs":9},)"
        R"({"eventId":"b","pinnedAtMs":"5"},"x"])"));
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0], (PinnedRef{QStringLiteral("b"), QString(), 5}));
    EXPECT_EQ(read[1], (PinnedRef{QStringLiteral("a"), QStringLiteral("old"), 1}));

    // The encoder writes the first 50 as given; the reader keeps the 50
    // newest of a longer stored list.
    const std::vector<PinnedRef> sixty = manyPins(60);
    const std::vector<PinnedRef> written = decodeStoredChatPins(encodeStoredChatPins(sixty));
    ASSERT_EQ(written.size(), 50u);
    EXPECT_EQ(written.front().eventId, QStringLiteral("e49"));
    QString longList = QStringLiteral("[");
    for (int i = 0; i < 60; ++i) {
        longList += QStringLiteral(R"(%1{"eventId":"e%2","previewText":"","pinnedAtMs":%3})")
                        .arg(i == 0 ? QString() : QStringLiteral(","))
                        .arg(i)
                        .arg(1000 + i);
    }
    const std::vector<PinnedRef> newest = decodeStoredChatPins(longList + u']');
    ASSERT_EQ(newest.size(), 50u);
    EXPECT_EQ(newest.front().eventId, QStringLiteral("e59"));
    EXPECT_EQ(newest.back().eventId, QStringLiteral("e10"));

    for (const char* bad : {"", "  ", "{", "{}", R"([{"eventId":"a","previewText":1}])"}) {
        EXPECT_TRUE(decodeStoredChatPins(QString::fromLatin1(bad)).empty()) << bad;
    }
    EXPECT_TRUE(decodeStoredChatPins(std::nullopt).empty());
}

TEST(ChatPinsRules, ResendDecision)
{
    struct Case {
        int64_t rev, sentAt, sentRev;
        bool partial;
        const char* sentTo;
        int64_t now;
        bool resend;
    };
    const Case cases[] = {
        {0, 0, 0, false, "k", 1'000'000, false}, // nothing to send
        {3, 0, 0, false, "k", 1'000'000, true}, // never sent
        {3, 100, 2, false, "k", 1'000'000, true}, // older revision sent
        {3, 100, 3, false, "other", 1'000'000, true}, // recipients changed
        {3, 100'000, 3, true, "k", 699'999, false}, // partial, 599,999 ms ago
        {3, 100'000, 3, true, "k", 700'000, true}, // partial, 600,000 ms ago
        {3, 100'000, 3, false, "k", 99'000'000, false}, // complete: never again
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shouldResendChatPins(
                      c.now, QStringLiteral("k"), c.rev, c.sentAt, c.partial, QString::fromLatin1(c.sentTo), c.sentRev),
            c.resend)
            << c.rev << " " << c.sentAt << " " << c.now;
    }
}

TEST(ChatPinsRules, RecipientsKeyIgnoresOrderAndBlanks)
{
    const QString key = chatPinsRecipientsKeyOf({QStringLiteral("d2"), QStringLiteral(" d1 "), QString()});
    EXPECT_EQ(key.size(), 16);
    EXPECT_EQ(key, chatPinsRecipientsKeyOf({QStringLiteral("d1"), QStringLiteral("d2")}));
    EXPECT_NE(key, chatPinsRecipientsKeyOf({QStringLiteral("d1"), QStringLiteral("d3")}));
}

TEST(ChatPinsRules, FirstAdoptionMergesAndSaysWhetherItAddedPins)
{
    const std::vector<PinnedRef> inbound{{QStringLiteral("a"), QStringLiteral("in"), 10}};
    const std::vector<PinnedRef> local{
        {QStringLiteral("a"), QStringLiteral("local"), 30}, {QStringLiteral("b"), {}, 20}};
    const std::vector<PinnedRef> merged = mergeChatPins(inbound, local);
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_EQ(merged[0].eventId, QStringLiteral("b")); // newest first
    EXPECT_EQ(merged[1].previewText, QStringLiteral("in")); // the first list wins
    EXPECT_TRUE(mergeAddsPins(merged, inbound));
    EXPECT_FALSE(mergeAddsPins(inbound, inbound));

    EXPECT_TRUE(needsFirstAdoptionMerge(false, local, 0));
    EXPECT_FALSE(needsFirstAdoptionMerge(false, local, 5));
    EXPECT_FALSE(needsFirstAdoptionMerge(true, local, 0));
    EXPECT_FALSE(needsFirstAdoptionMerge(false, {}, 0));
}

TEST(ChatPinsRules, InboundRevisionFromAFastClockIsPulledBack)
{
    const int64_t now = 1'000'000;
    EXPECT_EQ(inboundPinsRevision(0, 500, now), 500); // no revision: the receive time
    EXPECT_EQ(inboundPinsRevision(700, 500, now), 700);
    EXPECT_EQ(inboundPinsRevision(now + 300'001, 900, now), 900);
    EXPECT_EQ(inboundPinsRevision(now + 300'001, now + 400'000, now), now + 300'000);
}

} // namespace
} // namespace quorvell::test
