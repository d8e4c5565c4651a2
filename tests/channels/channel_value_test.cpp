#include "channels/channel_value.h"

#include <gtest/gtest.h>

using namespace quorvell;

TEST(ChannelValue, IntegersAndRealsStayApart)
{
    const ChannelValue i(3);
    const ChannelValue r(3.0);
    EXPECT_TRUE(i.isInteger());
    EXPECT_TRUE(r.isReal());
    EXPECT_NE(i, r);
    EXPECT_EQ(i.toReal(), std::nullopt);
    EXPECT_EQ(r.toInteger(), std::nullopt);
    // Either reads as a number where a number of any kind is accepted.
    EXPECT_EQ(i.toNumber(), 3.0);
    EXPECT_EQ(r.toNumber(), 3.0);
    // 64-bit integers pass whole, beyond what a double holds exactly.
    const int64_t big = (int64_t(1) << 62) + 1;
    EXPECT_EQ(ChannelValue(big).toInteger(), big);
    EXPECT_EQ(ChannelValue(qint64(7)).type(), ChannelValue::Type::integer);
    EXPECT_EQ(ChannelValue(true).type(), ChannelValue::Type::boolean);
    EXPECT_EQ(ChannelValue("x").type(), ChannelValue::Type::text);
    EXPECT_EQ(ChannelValue().type(), ChannelValue::Type::null);
}

TEST(ChannelValue, MapKeepsInsertionOrderAndReplacesInPlace)
{
    ChannelMap m{{"configured", false}, {"hasFeed", true}};
    m.insert("error", "x");
    m.insert("configured", true);
    EXPECT_EQ(m.keys(), (std::vector<QString>{"configured", "hasFeed", "error"}));
    EXPECT_TRUE(m.boolOr("configured", false));
    // Nested values compare deeply.
    ChannelValue a(ChannelList{1, ChannelMap{{"k", 2.5}}});
    ChannelValue b(ChannelList{1, ChannelMap{{"k", 2.5}}});
    ChannelValue c(ChannelList{1, ChannelMap{{"k", 2}}});
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
}

// A missing or wrongly typed argument takes the stated default.
TEST(ChannelValue, TypedReadsFallBackOnMissingOrWrongType)
{
    const ChannelMap m{{"b", true}, {"i", 4}, {"r", 4.5}, {"t", "text"}, {"n", nullptr}};
    struct Case {
        const char* key;
        bool boolOr;
        std::optional<int64_t> integer;
        std::optional<double> number;
        std::optional<QString> text;
    };
    const Case cases[] = {
        {"b", true, std::nullopt, std::nullopt, std::nullopt},
        {"i", false, 4, 4.0, std::nullopt},
        {"r", false, std::nullopt, 4.5, std::nullopt},
        {"t", false, std::nullopt, std::nullopt, QStringLiteral("text")},
        {"n", false, std::nullopt, std::nullopt, std::nullopt},
        {"missing", false, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(m.boolOr(c.key, false), c.boolOr);
        EXPECT_EQ(m.integer(c.key), c.integer);
        EXPECT_EQ(m.number(c.key), c.number);
        EXPECT_EQ(m.text(c.key), c.text);
    }
    EXPECT_EQ(m.numberOr("t", 420), 420);
    EXPECT_EQ(m.textOr("i", "dflt"), "dflt");
}

TEST(ChannelValue, DebugTextShowsTheKind)
{
    EXPECT_EQ(ChannelValue(ChannelMap{{"a", 1}, {"b", 1.0}, {"c", ChannelList{nullptr, "s"}}}).debugText(),
        QStringLiteral("{\"a\": 1, \"b\": 1.0, \"c\": [null, \"s\"]}"));
}
