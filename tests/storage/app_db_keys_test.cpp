#include "storage_test_support.h"

using namespace quorvell;
using namespace quorvell::test;

TEST(AppDbSkippedKeys, InsertOnceTrimAndPrune)
{
    TestRuntime env;
    auto db = env.openStore();
    const int64_t t0 = env.nowMs();
    runTask(db->runInTransaction([&](AppDb::Txn& txn) { AppDbKeys::skippedKeyUpsert("p", "dh", "first", 1, txn); }));
    env.advanceMs(10);
    runTask(db->runInTransaction([&](AppDb::Txn& txn) { AppDbKeys::skippedKeyUpsert("p", "dh", "second", 1, txn); }));
    auto row
        = runTask(db->runInTransaction([&](AppDb::Txn& txn) { return AppDbKeys::skippedKeyGet("p", "dh", 1, txn); }));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->mkB64, "first");
    EXPECT_EQ(row->createdAtMs, t0);

    // 2,001 keys stored in one batch (one millisecond): the lowest number goes.
    std::vector<SkippedKeyEntry> batch;
    for (int i = 0; i < 2001; ++i) {
        batch.push_back({QStringLiteral("chain"), QByteArray("mk") + QByteArray::number(i), i});
    }
    runTask(db->runInTransaction([&](AppDb::Txn& txn) {
        AppDbKeys::skippedKeyDelete("p", "dh", 1, txn);
        AppDbKeys::skippedKeysUpsertMany("p", batch, txn);
        AppDbKeys::skippedKeysUpsertMany("other", {{QStringLiteral("c"), "k", 0}}, txn);
        AppDbKeys::skippedKeysUpsertMany("p", {}, txn);
    }));
    const int64_t trimmed
        = runTask(db->runInTransaction([&](AppDb::Txn& txn) { return AppDbKeys::skippedKeysTrimForPeer("p", txn); }));
    EXPECT_EQ(trimmed, 1);
    EXPECT_EQ(count(env, "SELECT count(*) FROM skipped_message_keys WHERE peer_device_id='p'"), 2000);
    EXPECT_EQ(count(env, "SELECT min(msg_num) FROM skipped_message_keys WHERE peer_device_id='p'"), 1);
    EXPECT_EQ(count(env, "SELECT count(*) FROM skipped_message_keys WHERE peer_device_id='other'"), 1);

    // Newer keys win over older ones with higher numbers.
    env.advanceMs(5);
    runTask(db->runInTransaction([&](AppDb::Txn& txn) {
        AppDbKeys::skippedKeysUpsertMany("p", {{QStringLiteral("next"), "k", 0}}, txn);
        EXPECT_EQ(AppDbKeys::skippedKeysTrimForPeer("p", txn), 1);
    }));
    EXPECT_EQ(
        count(env, "SELECT count(*) FROM skipped_message_keys WHERE peer_device_id='p' AND dh_pub_b64='next'"), 1);

    // Pruning keeps rows stored exactly at the cutoff.
    const int64_t cutoff = env.nowMs();
    env.rawStore()->execScript(
        "INSERT INTO room_skipped_keys VALUES('r', 'd', 1, 1, x'00', 1), ('r', 'd', 1, 2, x'00', "
        "9999999999999);");
    EXPECT_EQ(runTask(db->keys().skippedKeysPrune(cutoff)), 2000); // all but the newest
    EXPECT_EQ(count(env, "SELECT count(*) FROM skipped_message_keys WHERE peer_device_id='p'"), 1);
    EXPECT_EQ(runTask(db->keys().roomSkippedKeysPrune(cutoff)), 1);
}

TEST(AppDbDeviceCaps, StoreSortedAndFindByExactToken)
{
    TestRuntime env;
    auto db = env.openStore();
    runTask(db->keys().deviceCapsPut({"rk2", "msx1", "rk2"}, QStringLiteral(" dev-a "), 5));
    runTask(db->keys().deviceCapsPut({"rk2x"}, QStringLiteral("dev-b"), 5));
    runTask(db->keys().deviceCapsPut({"rk2"}, QStringLiteral("  "), 5));
    EXPECT_EQ(
        env.rawStore()->queryText("SELECT caps FROM device_caps WHERE device_id='dev-a'"), QStringLiteral("msx1,rk2"));
    EXPECT_EQ(count(env, "SELECT count(*) FROM device_caps"), 2);

    EXPECT_EQ(runTask(db->keys().deviceIdsWithCap(QStringLiteral("rk2"), {" dev-a ", "dev-b", "dev-c", ""})),
        QSet<QString>{QStringLiteral("dev-a")});
    EXPECT_TRUE(runTask(db->keys().deviceIdsWithCap(QStringLiteral("rk2"), {" ", ""})).isEmpty());

    // 1,200 ids are asked in pieces; the hits in every piece are found.
    QStringList many;
    for (int i = 0; i < 1200; ++i) {
        many << QStringLiteral("bulk-%1").arg(i);
    }
    for (int i : {3, 700, 1199}) {
        runTask(db->keys().deviceCapsPut({"msx1"}, many[i], 1));
    }
    EXPECT_EQ(runTask(db->keys().deviceIdsWithCap(QStringLiteral("msx1"), many)),
        (QSet<QString>{"bulk-3", "bulk-700", "bulk-1199"}));
    EXPECT_EQ(AppDb::chunkIds(std::vector<QString>(many.begin(), many.end())).size(), 3u);
}

TEST(AppDbDeviceCaps, HandshakeSignatureMarks)
{
    TestRuntime env;
    auto db = env.openStore();
    runTask(db->keys().handshakeSigCapableSet(QStringLiteral(" d1 "), QStringLiteral(" idkey ")));
    runTask(db->keys().handshakeSigCapableSet(QStringLiteral("d2"), QStringLiteral("  ")));
    EXPECT_EQ(runTask(db->keys().handshakeSigCapableKey(QStringLiteral("d1"))), QStringLiteral("idkey"));
    EXPECT_EQ(runTask(db->kv().localKvGet(QStringLiteral("hs_sig_capable:d1"))), QStringLiteral("idkey"));
    EXPECT_EQ(runTask(db->keys().handshakeSigCapableKey(QStringLiteral("d2"))), std::nullopt);
    EXPECT_EQ(runTask(db->keys().handshakeSigCapableKey(QStringLiteral(" "))), std::nullopt);
}
