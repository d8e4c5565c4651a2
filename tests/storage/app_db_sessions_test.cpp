#include "storage_test_support.h"

using namespace quorvell;
using namespace quorvell::test;

namespace {

SessionV3State state(const char* root, std::optional<QByteArray> remote = std::nullopt, int64_t ns = 0)
{
    SessionV3State s;
    s.rootKeyB64 = root;
    s.dhSelfSeedB64 = "seed";
    s.dhSelfPubB64 = "pub";
    s.dhRemotePubB64 = std::move(remote);
    s.sendChainKeyB64 = QByteArray("ck-s");
    s.ns = ns;
    return s;
}

} // namespace

TEST(AppDbSessions, FullWriteKeepsTheLastingFields)
{
    TestRuntime env;
    auto db = env.openStore();
    const QString peer = QStringLiteral("dev-1");
    runTask(db->sessions().sessionV3Upsert(peer, state("r1")));
    auto first = runTask(db->sessions().sessionV3Get(peer));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->epoch, 0);
    EXPECT_EQ(first->initiatorPendingAtMs, 0);
    EXPECT_EQ(first->handshakeBasePubB64, std::nullopt);
    EXPECT_EQ(first->createdAtMs, env.nowMs());

    runTask(db->runInTransaction([&](AppDb::Txn& txn) {
        AppDbSessions::sessionV3SetEpoch(peer, 4, txn);
        AppDbSessions::sessionV3SetInitiatorPendingAt(peer, 77, txn);
        AppDbSessions::sessionV3SetHandshake(peer, txn, QStringLiteral("base"), false, QStringLiteral("{\"h\":1}"));
    }));
    const int64_t created = env.nowMs();
    env.advanceMs(500);
    runTask(db->sessions().sessionV3Upsert(peer, state("r2", QByteArray("remote"), 3)));
    auto second = runTask(db->sessions().sessionV3Get(peer));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->state, state("r2", QByteArray("remote"), 3));
    EXPECT_EQ(second->epoch, 4);
    EXPECT_EQ(second->initiatorPendingAtMs, 77);
    EXPECT_EQ(second->handshakeBasePubB64, QStringLiteral("base"));
    EXPECT_EQ(second->pendingPrekeyHeaderJson, QStringLiteral("{\"h\":1}"));
    EXPECT_EQ(second->createdAtMs, created);
    EXPECT_EQ(second->updatedAtMs, created + 500);
    EXPECT_EQ(runTask(db->sessions().sessionV3EpochFor(peer)), 4);
    EXPECT_EQ(runTask(db->sessions().sessionV3EpochFor(QStringLiteral("nobody"))), 0);
}

TEST(AppDbSessions, SetHandshakeHeaderRules)
{
    TestRuntime env;
    auto db = env.openStore();
    const QString peer = QStringLiteral("d");
    runTask(db->sessions().sessionV3Upsert(peer, state("r")));
    struct Case {
        std::optional<QString> base;
        bool clear;
        std::optional<QString> header;
        std::optional<QString> wantBase;
        std::optional<QString> wantHeader;
    };
    const Case cases[] = {
        {QStringLiteral("b1"), false, QStringLiteral("h1"), QStringLiteral("b1"), QStringLiteral("h1")},
        {std::nullopt, true, QStringLiteral("h2"), QStringLiteral("b1"), std::nullopt}, // clear wins
        {std::nullopt, false, QStringLiteral("h3"), QStringLiteral("b1"), QStringLiteral("h3")},
        {QStringLiteral("b2"), false, std::nullopt, QStringLiteral("b2"), std::nullopt}, // header dropped
    };
    for (const auto& c : cases) {
        runTask(db->runInTransaction(
            [&](AppDb::Txn& txn) { AppDbSessions::sessionV3SetHandshake(peer, txn, c.base, c.clear, c.header); }));
        const auto row = runTask(db->sessions().sessionV3Get(peer));
        EXPECT_EQ(row->handshakeBasePubB64, c.wantBase);
        EXPECT_EQ(row->pendingPrekeyHeaderJson, c.wantHeader);
    }
}

TEST(AppDbSessions, CompareAndSwap)
{
    TestRuntime env;
    auto db = env.openStore();
    const QString peer = QStringLiteral("d");
    struct Case {
        const char* name;
        SessionV3State stored;
        std::function<void(SessionV3Row&)> tweakExpected;
        bool expected;
    };
    auto emptyRemote = state("r", QByteArray(""));
    const Case cases[] = {
        {"same row", state("r"), [](SessionV3Row&) {}, true},
        {"null expected remote matches stored empty", emptyRemote,
            [](SessionV3Row& e) { e.state.dhRemotePubB64.reset(); }, true},
        {"empty expected remote matches stored null", state("r"),
            [](SessionV3Row& e) { e.state.dhRemotePubB64 = QByteArray(""); }, true},
        {"seed is not compared", state("r"), [](SessionV3Row& e) { e.state.dhSelfSeedB64 = "other"; }, true},
        {"root moved on", state("r"), [](SessionV3Row& e) { e.state.rootKeyB64 = "old"; }, false},
        {"ns differs", state("r", std::nullopt, 5), [](SessionV3Row& e) { e.state.ns = 0; }, false},
        {"send chain differs", state("r"), [](SessionV3Row& e) { e.state.sendChainKeyB64.reset(); }, false},
    };
    for (const auto& c : cases) {
        runTask(db->sessions().sessionV3Delete(peer));
        runTask(db->sessions().sessionV3Upsert(peer, c.stored));
        runTask(db->runInTransaction([&](AppDb::Txn& txn) { AppDbSessions::sessionV3SetEpoch(peer, 9, txn); }));
        auto expected = *runTask(db->sessions().sessionV3Get(peer));
        c.tweakExpected(expected);
        const auto next = state("next", QByteArray("r2"), 1);
        EXPECT_EQ(runTask(db->sessions().sessionV3CompareAndSwap(peer, next, expected)), c.expected) << c.name;
        const auto row = runTask(db->sessions().sessionV3Get(peer));
        EXPECT_EQ(row->state, c.expected ? next : c.stored) << c.name;
        EXPECT_EQ(row->epoch, 9) << c.name;
    }
    runTask(db->sessions().sessionV3Delete(peer));
    SessionV3Row any;
    EXPECT_FALSE(runTask(db->sessions().sessionV3CompareAndSwap(peer, state("x"), any)));
    EXPECT_EQ(runTask(db->sessions().sessionV3Get(peer)), std::nullopt);
}

TEST(AppDbSessions, ArchiveKeepsTheEightNewestPerPeer)
{
    TestRuntime env;
    auto db = env.openStore();
    runTask(db->sessions().sessionV3ArchivePush(QStringLiteral("other"), state("o")));
    for (int i = 1; i <= 9; ++i) {
        runTask(db->sessions().sessionV3ArchivePush(QStringLiteral("p"), state(QByteArray::number(i).constData()),
            i == 9 ? std::optional<QString>(QStringLiteral("base9")) : std::nullopt));
    }
    const auto list = runTask(db->runInTransaction([&](AppDb::Txn& txn) {
        return std::make_pair(AppDbSessions::sessionV3ArchiveList(QStringLiteral("p"), txn),
            AppDbSessions::sessionV3ArchiveList(QStringLiteral("other"), txn));
    }));
    ASSERT_EQ(list.first.size(), 8u);
    EXPECT_EQ(list.first.front().state.rootKeyB64, "9");
    EXPECT_EQ(list.first.front().handshakeBasePubB64, QStringLiteral("base9"));
    EXPECT_EQ(list.first.back().state.rootKeyB64, "2");
    EXPECT_GT(list.first.front().id, list.first.back().id);
    EXPECT_EQ(list.second.size(), 1u);

    // Update rewrites the ratchet values of one row and keeps its root key.
    const int64_t id = list.first.back().id;
    runTask(db->runInTransaction([&](AppDb::Txn& txn) {
        AppDbSessions::sessionV3ArchiveUpdate(id, state("ignored", QByteArray("rem"), 42), txn);
        AppDbSessions::sessionV3ArchiveUpdate(999999, state("x"), txn); // unknown id: nothing
    }));
    const auto after = runTask(db->runInTransaction(
        [&](AppDb::Txn& txn) { return AppDbSessions::sessionV3ArchiveList(QStringLiteral("p"), txn); }));
    EXPECT_EQ(after.back().state.rootKeyB64, "2");
    EXPECT_EQ(after.back().state.ns, 42);
    EXPECT_EQ(after.back().state.dhRemotePubB64, QByteArray("rem"));
}

TEST(AppDbSessions, ArchiveBeforeDeleteAndDeleteWithSkippedKeys)
{
    TestRuntime env;
    auto db = env.openStore();
    const QString peer = QStringLiteral("p");
    runTask(AppDbTestPeer::archiveSessionV3BeforeDelete(*db, peer)); // no session: nothing, no error
    runTask(db->sessions().sessionV3Upsert(peer, state(""))); // empty root: nothing archived
    runTask(AppDbTestPeer::archiveSessionV3BeforeDelete(*db, peer));
    runTask(db->sessions().sessionV3Upsert(peer, state("live")));
    runTask(AppDbTestPeer::archiveSessionV3BeforeDelete(*db, peer));
    auto archived = runTask(
        db->runInTransaction([&](AppDb::Txn& txn) { return AppDbSessions::sessionV3ArchiveList(peer, txn); }));
    ASSERT_EQ(archived.size(), 1u);
    EXPECT_EQ(archived[0].state.rootKeyB64, "live");
    EXPECT_EQ(archived[0].handshakeBasePubB64, std::nullopt);

    auto addKey = [&] {
        runTask(db->runInTransaction([&](AppDb::Txn& txn) { AppDbKeys::skippedKeyUpsert(peer, "dh", "mk", 1, txn); }));
    };
    addKey();
    runTask(db->sessions().sessionV3Delete(peer, false));
    EXPECT_EQ(runTask(db->sessions().sessionV3Get(peer)), std::nullopt);
    EXPECT_TRUE(
        runTask(db->runInTransaction([&](AppDb::Txn& txn) { return AppDbKeys::skippedKeyGet(peer, "dh", 1, txn); })));
    runTask(db->sessions().sessionV3Upsert(peer, state("again")));
    runTask(db->sessions().sessionV3Delete(peer));
    EXPECT_FALSE(
        runTask(db->runInTransaction([&](AppDb::Txn& txn) { return AppDbKeys::skippedKeyGet(peer, "dh", 1, txn); })));
    // Deleting the session leaves its archive alone.
    EXPECT_EQ(runTask(db->runInTransaction([&](AppDb::Txn& txn) {
        return AppDbSessions::sessionV3ArchiveList(peer, txn);
    })).size(),
        1u);
}

TEST(AppDbSessions, LegacySessionKeepsItsCreationTime)
{
    TestRuntime env;
    auto db = env.openStore();
    const int64_t t0 = env.nowMs();
    runTask(db->sessions().sessionUpsert(QStringLiteral("p"), "r1", "s1", "v1", 1, 2));
    env.advanceMs(1000);
    runTask(db->sessions().sessionUpsert(QStringLiteral("p"), "r2", "s2", "v2", 3, 4));
    const auto row = runTask(db->sessions().sessionGet(QStringLiteral("p")));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->rootKeyB64, "r2");
    EXPECT_EQ(row->sendCount, 3);
    EXPECT_EQ(row->createdAtMs, t0);
    EXPECT_EQ(row->updatedAtMs, t0 + 1000);
    runTask(db->sessions().sessionDelete(QStringLiteral("p")));
    EXPECT_EQ(runTask(db->sessions().sessionGet(QStringLiteral("p"))), std::nullopt);
}
