#include "storage/message_local_state.h"

#include <gtest/gtest.h>

#include <array>

using namespace quorvell;

// The whole promotion table, written out once: rows are the current state,
// columns the target, in the order of kStates.
TEST(MessageLocalState, PromotionTable)
{
    const std::array<const char*, 10> states
        = {"", "received", "scheduled", "pending", "sending", "retry", "sent", "delivered", "read", "failed"};
    //                                         -  rcv sch pnd snd rty snt dlv rd  fl
    const std::array<const char*, 10> table = {
        "yyyyyyyyyy", // empty
        "yynnnnnnyy", // received
        "yyyyyyynyy", // scheduled
        "yyyyyyyyyy", // pending
        "yyyyyyyyyy", // sending
        "yyyyyyyyyy", // retry
        "yynnnnyyyy", // sent
        "yynnnnnyyn", // delivered
        "yynnnnnnyn", // read
        "yyyyyynyyy", // failed
    };
    for (size_t from = 0; from < states.size(); ++from) {
        for (size_t to = 0; to < states.size(); ++to) {
            const QString f = QString::fromLatin1(states[from]);
            const QString t = QString::fromLatin1(states[to]);
            const bool want = table[from][to] == 'y';
            EXPECT_EQ(MessageLocalState::canPromote(f, t), want) << states[from] << " -> " << states[to];
            // Blanks and capitals never change the answer.
            EXPECT_EQ(
                MessageLocalState::canPromote(QStringLiteral(" ") + f.toUpper(), t.toUpper() + QStringLiteral("\t")),
                want)
                << states[from] << " -> " << states[to];
        }
    }
    // A state outside the list behaves like "received"; two equal ones pass.
    EXPECT_FALSE(MessageLocalState::canPromote(QStringLiteral("odd"), QStringLiteral("sent")));
    EXPECT_TRUE(MessageLocalState::canPromote(QStringLiteral("odd"), QStringLiteral("read")));
    EXPECT_TRUE(MessageLocalState::canPromote(QStringLiteral("sent"), QStringLiteral("other")));
    EXPECT_TRUE(MessageLocalState::canPromote(QStringLiteral("odd"), QStringLiteral(" ODD")));
}

TEST(MessageLocalState, Groups)
{
    struct Case {
        const char* state;
        bool inFlight, terminal, actionable;
    };
    const Case cases[] = {
        {"pending", true, false, true},
        {" Sending", true, false, true},
        {"retry", true, false, true},
        {"scheduled", true, false, false},
        {"sent", false, false, false},
        {"delivered", false, false, false},
        {"READ", false, true, false},
        {"failed ", false, true, true},
        {"received", false, false, false},
        {"", false, false, false},
    };
    for (const auto& c : cases) {
        const QString s = QString::fromLatin1(c.state);
        EXPECT_EQ(MessageLocalState::isOutgoingInFlight(s), c.inFlight) << c.state;
        EXPECT_EQ(MessageLocalState::isTerminal(s), c.terminal) << c.state;
        EXPECT_EQ(MessageLocalState::isOutgoingActionable(s), c.actionable) << c.state;
    }
}

// The receipt ranks as one table: stored status, incoming status, allowed.
TEST(MessageReceiptState, PromotionTable)
{
    struct Case {
        const char* stored;
        const char* incoming;
        bool allowed;
    };
    const Case cases[] = {
        {"delivered", "read", true},
        {"read", "delivered", false},
        {"read", " Read ", true},
        {"delivered", "delivered", true},
        {"nack_undecryptable", "delivered", true},
        {"delivered", "nack_undecryptable", false},
        {"read", "nack_undecryptable", false},
        {"nack_undecryptable", "nack_undecryptable", true},
        {"", "other", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            MessageReceiptState::canPromote(QString::fromLatin1(c.stored), QString::fromLatin1(c.incoming)), c.allowed)
            << c.stored << " <- " << c.incoming;
    }
    EXPECT_EQ(MessageReceiptState::rank(QStringLiteral(" DELIVERED")), 1);
    EXPECT_EQ(MessageReceiptState::rank(QStringLiteral("read")), 2);
    EXPECT_EQ(MessageReceiptState::rank(QStringLiteral("seen")), 0);
    EXPECT_EQ(MessageReceiptState::normalize(QStringLiteral(" Read\n")), QStringLiteral("read"));
}
