#include "storage_test_support.h"

#include <algorithm>

using namespace quorvell;
using namespace quorvell::test;

namespace {

const QString kLease = QStringLiteral("decrypt_lease_v1");

} // namespace

TEST(AppDbKv, GetSetDeleteAndCounters)
{
    TestRuntime env;
    auto db = env.openStore();
    EXPECT_EQ(runTask(db->kv().localKvGet(QStringLiteral("k"))), std::nullopt);
    runTask(db->kv().localKvSet(QStringLiteral("k"), QStringLiteral("v1")));
    runTask(db->kv().localKvSet(QStringLiteral("k"), QStringLiteral("v2")));
    EXPECT_EQ(runTask(db->kv().localKvGet(QStringLiteral("k"))), QStringLiteral("v2"));
    runTask(db->kv().localKvDelete(QStringLiteral("k")));
    runTask(db->kv().localKvDelete(QStringLiteral("absent")));
    EXPECT_EQ(runTask(db->kv().localKvGet(QStringLiteral("k"))), std::nullopt);

    struct Case {
        const char* stored; // nullptr: key absent
        int64_t read;
        int64_t afterInc;
    };
    const Case cases[] = {{nullptr, 0, 1}, {"", 0, 1}, {"abc", 0, 1}, {"12", 12, 13}, {"-3", -3, -2}};
    for (const auto& c : cases) {
        const QString key = QStringLiteral("ctr");
        runTask(db->kv().localKvDelete(key));
        if (c.stored) {
            runTask(db->kv().localKvSet(key, QString::fromUtf8(c.stored)));
        }
        EXPECT_EQ(runTask(db->kv().localKvCounterGet(key)), c.read) << (c.stored ? c.stored : "<absent>");
        runTask(db->kv().localKvCounterInc(key));
        EXPECT_EQ(runTask(db->kv().localKvGet(key)), QString::number(c.afterInc)) << (c.stored ? c.stored : "<absent>");
    }
}

TEST(AppDbKv, WorksOnAStoreMadeBeforeTheTableExisted)
{
    TestRuntime env;
    runTask(env.openStore()->close());
    env.rawStore()->execScript("DROP TABLE IF EXISTS local_kv;");
    auto db = env.openStore();
    runTask(db->kv().localKvCounterInc(QStringLiteral("c")));
    EXPECT_EQ(runTask(db->kv().localKvCounterGet(QStringLiteral("c"))), 1);
}

TEST(AppDbKv, CounterIncrementsFromTwoConnectionsNeverLoseACount)
{
    TestRuntime env;
    auto a = env.openStore("p", true);
    auto b = env.openStore("p", false);
    constexpr int kEach = 200;
    std::vector<QCoro::Task<void>> tasks;
    for (int i = 0; i < kEach; ++i) {
        tasks.push_back(a->kv().localKvCounterInc(QStringLiteral("hs_auth.ok")));
        tasks.push_back(b->kv().localKvCounterInc(QStringLiteral("hs_auth.ok")));
    }
    for (auto& t : tasks) {
        runTask(std::move(t), 30000);
    }
    EXPECT_EQ(runTask(a->kv().localKvCounterGet(QStringLiteral("hs_auth.ok"))), 2 * kEach);
}

TEST(AppDbKv, CounterIncrementSwallowsAClosedConnection)
{
    TestRuntime env;
    auto db = env.openStore();
    runTask(db->close());
    EXPECT_NO_THROW(runTask(db->kv().localKvCounterInc(QStringLiteral("c"))));
    EXPECT_NO_THROW(runTask(db->kv().releaseDecryptLease(QStringLiteral("main"))));
    EXPECT_THROW(runTask(db->kv().localKvGet(QStringLiteral("c"))), SqlError);
}

TEST(AppDbKv, PrefixListingMatchesLiteralPrefixesOnly)
{
    TestRuntime env;
    auto db = env.openStore();
    for (const char* k :
        {"rsb:a:b:e1", "rsb:a:c:e2", "rsbT:a:b", "rsbh0:a:b:e1", "rsb", "x%y:1", "xzy:1", "x%y", "é:1", "é:2", "éa"}) {
        runTask(db->kv().localKvSet(QString::fromUtf8(k), QStringLiteral("1")));
    }
    struct Case {
        const char* prefix;
        QStringList expected;
    };
    const Case cases[] = {
        {"", {}},
        {"rsb:", {"rsb:a:b:e1", "rsb:a:c:e2"}},
        {"x%y:", {"x%y:1"}}, // "%" is no wildcard
        {"é:", {"é:1", "é:2"}}, // lengths count characters, not bytes
        {"zz", {}},
    };
    for (const auto& c : cases) {
        QStringList got = runTask(db->kv().localKvKeysWithPrefix(QString::fromUtf8(c.prefix)));
        got.sort();
        EXPECT_EQ(got, c.expected) << c.prefix;
    }
}

TEST(AppDbKv, DecryptLeaseAcrossTwoConnections)
{
    TestRuntime env;
    auto mainDb = env.openStore("p", true);
    auto bgDb = env.openStore("p", false);
    AppDb* dbs[] = {mainDb.get(), bgDb.get()};

    enum class Op { acquire, force, release, set };
    struct Step {
        int conn;
        Op op;
        const char* holder;
        int64_t now;
        int64_t duration;
        bool expected;
        const char* valueAfter; // nullptr: no row
    };
    const Step steps[] = {
        {1, Op::acquire, "bg-inbox", 1000, 20000, true, "bg-inbox|21000"},
        {0, Op::acquire, "main", 5000, 30000, false, "bg-inbox|21000"},
        {0, Op::acquire, "main", 21000, 30000, false, "bg-inbox|21000"}, // expiry == now still held
        {0, Op::acquire, "main", 21001, 30000, true, "main|51001"},
        {0, Op::acquire, "main", 22000, 1000, true, "main|23000"}, // renewal may shorten
        {1, Op::acquire, "", 1, 1, false, "main|23000"},
        {1, Op::acquire, "a|b", 1, 1, false, "main|23000"},
        {1, Op::release, "bg-inbox", 0, 0, false, "main|23000"},
        {1, Op::set, "bg-inbox|999999999", 0, 0, false, "bg-inbox|999999999"},
        {0, Op::force, "", 7, 0, false, "main|30007"},
        {0, Op::release, "main", 0, 0, false, nullptr},
        {1, Op::set, "main", 0, 0, false, "main"}, // malformed value
        {1, Op::acquire, "bg-inbox", 1, 20000, true, "bg-inbox|20001"},
    };
    int i = 0;
    for (const auto& s : steps) {
        AppDb& db = *dbs[s.conn];
        const QString holder = QString::fromUtf8(s.holder);
        switch (s.op) {
        case Op::acquire:
            EXPECT_EQ(runTask(db.kv().acquireDecryptLease(holder, s.now, s.duration)), s.expected) << "step " << i;
            break;
        case Op::force:
            runTask(db.kv().forceDecryptLease(s.now));
            break;
        case Op::release:
            runTask(db.kv().releaseDecryptLease(holder));
            break;
        case Op::set:
            runTask(db.kv().localKvSet(kLease, holder));
            break;
        }
        const auto stored = runTask(dbs[1 - s.conn]->kv().localKvGet(kLease));
        if (s.valueAfter) {
            EXPECT_EQ(stored, QString::fromUtf8(s.valueAfter)) << "step " << i;
        } else {
            EXPECT_EQ(stored, std::nullopt) << "step " << i;
        }
        ++i;
    }
}

TEST(AppDbKv, ConcurrentAcquiresHaveOneWinner)
{
    TestRuntime env;
    auto a = env.openStore("p", true);
    auto b = env.openStore("p", false);
    for (int round = 0; round < 20; ++round) {
        runTask(a->kv().localKvDelete(kLease));
        auto ta = a->kv().acquireDecryptLease(QStringLiteral("main"), 1000, 30000);
        auto tb = b->kv().acquireDecryptLease(QStringLiteral("bg-inbox"), 1000, 20000);
        const bool wa = runTask(std::move(ta));
        const bool wb = runTask(std::move(tb));
        EXPECT_NE(wa, wb) << "round " << round;
    }
}

TEST(AppDbKv, ResendBudgetAmnestyRunsOnce)
{
    TestRuntime env;
    auto db = env.openStore();
    const int64_t now = 2'000'000'000'000;
    const int64_t week = 604'800'000;
    runTask(db->kv().localKvSet(QStringLiteral("rsb:d:e:e1"), QStringLiteral("3|%1|2").arg(now - 1000)));
    runTask(db->kv().localKvSet(QStringLiteral("rsb:d:f:e1"), QStringLiteral("2|%1").arg(now - week)));
    runTask(db->kv().localKvSet(QStringLiteral("rsb:d:g:e1"), QStringLiteral("4|%1|1").arg(now - week - 1)));
    runTask(db->kv().localKvSet(QStringLiteral("rsb:d:h:e1"), QStringLiteral("0|%1|1").arg(now)));
    runTask(db->kv().localKvSet(QStringLiteral("rsbT:d:e"), QStringLiteral("5|%1").arg(now)));

    EXPECT_EQ(runTask(db->kv().resendBudgetAmnestyOnce(now)), 2);
    EXPECT_EQ(runTask(db->kv().localKvGet(QStringLiteral("rsb:d:e:e1"))), QStringLiteral("0|%1|2").arg(now - 1000));
    EXPECT_EQ(runTask(db->kv().localKvGet(QStringLiteral("rsb:d:f:e1"))), QStringLiteral("0|%1|0").arg(now - week));
    EXPECT_EQ(runTask(db->kv().localKvGet(QStringLiteral("rsb:d:g:e1"))), QStringLiteral("4|%1|1").arg(now - week - 1));
    EXPECT_EQ(runTask(db->kv().localKvGet(QStringLiteral("rsbT:d:e"))), QStringLiteral("5|%1").arg(now));
    EXPECT_EQ(runTask(db->kv().localKvGet(QStringLiteral("rsb_amnesty_2026_08_15"))), QString::number(now));

    runTask(db->kv().localKvSet(QStringLiteral("rsb:d:e:e1"), QStringLiteral("3|%1|2").arg(now)));
    EXPECT_EQ(runTask(db->kv().resendBudgetAmnestyOnce(now)), 0);
    EXPECT_EQ(runTask(db->kv().localKvGet(QStringLiteral("rsb:d:e:e1"))), QStringLiteral("3|%1|2").arg(now));
}
