#include "delivery_test_support.h"

#include "storage/app_db_kv.h"
#include "storage/app_db_resend_budget.h"

using namespace quorvell;
using namespace quorvell::test;

// Five resends per epoch, three bonus grants at most, twelve in all; a
// resend counts only when the relay accepted it, and only once.
TEST(AppDbResendBudget, LimitsPerEpochBonusAndTotal)
{
    TestRuntime env;
    auto db = env.openStore();
    auto& rb = db->resendBudget();
    const QString dev = QStringLiteral(" d ");
    const QString evt = QStringLiteral("e");
    auto room = [&](int64_t epoch) { return runTask(rb.resendBudgetHasRoom(dev, epoch, evt)); };
    EXPECT_FALSE(runTask(rb.resendBudgetHasRoom(QStringLiteral(" "), 0, evt)));
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(room(1)) << i;
        runTask(rb.resendBudgetConsume(dev, 1, evt, 1'000 + i));
    }
    EXPECT_FALSE(room(1));
    for (int i = 0; i < 4; ++i) {
        runTask(rb.resendBudgetGrantBonus(dev, 1, evt, 9'000));
    }
    EXPECT_EQ(runTask(db->kv().localKvGet(QStringLiteral("rsb:d:e:e1"))), QStringLiteral("5|1000|3"));
    EXPECT_EQ(runTask(db->kv().localKvGet(QStringLiteral("rsbT:d:e"))), QStringLiteral("5|1000"));
    // Accepted resends are charged once, by their relay message id.
    for (int i = 0; i < 3; ++i) {
        const QString msg = QStringLiteral("r%1").arg(i);
        EXPECT_TRUE(room(1));
        runTask(rb.resendPendingMark(dev, 1, evt, msg));
        EXPECT_TRUE(runTask(rb.resendBudgetConsumeForAcceptedMsg(msg, 2'000)));
        EXPECT_FALSE(runTask(rb.resendBudgetConsumeForAcceptedMsg(msg, 2'000)));
    }
    EXPECT_FALSE(room(1)); // 8 = 5 + 3 bonus
    EXPECT_FALSE(runTask(rb.resendBudgetConsumeForAcceptedMsg(QStringLiteral("never"), 1)));
    // A new epoch starts again, up to the total of twelve.
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(room(2)) << i;
        runTask(rb.resendBudgetConsume(dev, 2, evt, 3'000));
    }
    EXPECT_FALSE(room(2));
    EXPECT_EQ(runTask(db->kv().localKvGet(QStringLiteral("rsbT:d:e"))), QStringLiteral("12|1000"));
    // A pending mark without an epoch charges epoch 0.
    runTask(db->kv().localKvSet(QStringLiteral("rsp:x"), QStringLiteral("d2|e2")));
    EXPECT_TRUE(runTask(rb.resendBudgetConsumeForAcceptedMsg(QStringLiteral("x"), 7)));
    EXPECT_EQ(runTask(db->kv().localKvGet(QStringLiteral("rsb:d2:e2:e0"))), QStringLiteral("1|7|0"));
}

TEST(AppDbResendBudget, HeldZeroClaimAndPrune)
{
    TestRuntime env;
    auto db = env.openStore();
    auto& rb = db->resendBudget();
    EXPECT_TRUE(runTask(rb.resendHeldZeroClaimOnce(QStringLiteral("d"), 3, QStringLiteral("e"))));
    EXPECT_FALSE(runTask(rb.resendHeldZeroClaimOnce(QStringLiteral(" d"), 3, QStringLiteral("e "))));
    EXPECT_TRUE(runTask(rb.resendHeldZeroClaimOnce(QStringLiteral("d"), 4, QStringLiteral("e"))));
    EXPECT_FALSE(runTask(rb.resendHeldZeroClaimOnce(QString(), 4, QStringLiteral("e"))));
    runTask(rb.resendBudgetConsume(QStringLiteral("d"), 0, QStringLiteral("old"), 100));
    runTask(rb.resendBudgetConsume(QStringLiteral("d"), 0, QStringLiteral("new"), 900));
    runTask(rb.resendPendingMark(QStringLiteral("d"), 0, QStringLiteral("old"), QStringLiteral("m")));
    runTask(rb.resendBudgetPrune(500));
    const auto keys = runTask(db->kv().localKvKeysWithPrefix(QStringLiteral("rs")));
    EXPECT_EQ(QSet<QString>(keys.begin(), keys.end()),
        (QSet<QString>{"rsb:d:new:e0", "rsbT:d:new", "rsp:m", "rsbh0:d:e:e3", "rsbh0:d:e:e4"}));
}
