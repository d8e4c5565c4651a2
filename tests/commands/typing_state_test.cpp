// Who is typing where: expiries, and a stop that ends only its sender.

#include "commands/typing_state.h"

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

TEST(TypingState, AStopEndsOnlyItsSendersTyping)
{
    TypingState state;
    EXPECT_TRUE(state.start(QStringLiteral("room"), QStringLiteral("ann"), 10'000));
    EXPECT_TRUE(state.start(QStringLiteral("room"), QStringLiteral("bob"), 12'000));
    EXPECT_EQ(state.typers(QStringLiteral("room"), 0, QString()),
        (QStringList{QStringLiteral("bob"), QStringLiteral("ann")}));

    EXPECT_TRUE(state.stop(QStringLiteral("room"), QStringLiteral("bob")));
    EXPECT_TRUE(state.isTyping(QStringLiteral("room"), 0));
    EXPECT_EQ(state.lastTyper(QStringLiteral("room"), 0), QStringLiteral("ann"));
    EXPECT_FALSE(state.isTyping(QStringLiteral("room"), 10'000)); // ann's own expiry now rules

    // A stop from someone who was not typing changes nothing.
    EXPECT_FALSE(state.stop(QStringLiteral("room"), QStringLiteral("eve")));
    EXPECT_TRUE(state.stop(QStringLiteral("room"), QStringLiteral("ann")));
    EXPECT_TRUE(state.empty());
}

TEST(TypingState, ExpiriesOnlyGrowAndPurgeEndsThem)
{
    TypingState state;
    state.start(QStringLiteral("c"), QStringLiteral("ann"), 12'000);
    // A later start with an earlier expiry changes nothing.
    EXPECT_FALSE(state.start(QStringLiteral("c"), QStringLiteral("ann"), 10'000));
    EXPECT_TRUE(state.isTyping(QStringLiteral("c"), 11'000));
    EXPECT_EQ(state.typers(QStringLiteral("c"), 0, QStringLiteral("ann")), QStringList{}); // never the own profile

    EXPECT_FALSE(state.purge(11'999));
    EXPECT_TRUE(state.purge(12'000));
    EXPECT_TRUE(state.empty());
    EXPECT_FALSE(state.lastTyper(QStringLiteral("c"), 0));

    state.start(QStringLiteral("c"), QStringLiteral("ann"), 5'000);
    EXPECT_TRUE(state.clear(QStringLiteral("c")));
    EXPECT_TRUE(state.empty());
}

} // namespace
} // namespace quorvell::test
