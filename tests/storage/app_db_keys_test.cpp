#include "storage_test_support.h"

using namespace quorvell;
using namespace quorvell::test;

namespace {

int64_t count(StoreEnv& env, const char* sql)
{
    return env.raw()->queryInt(sql).value_or(-1);
}

} // namespace

TEST(AppDbSkippedKeys, InsertOnceTrimAndPrune)
{
    StoreEnv env;
    auto db = env.open();
    const int64_t t0 = env.clock->nowMs();
    runTask(db->runInTransaction([&](AppDb::Txn& txn) { db->skippedKeyUpsert("p", "dh", "first", 1, txn); }));
    env.clock->advanceMs(10);
    runTask(db->runInTransaction([&](AppDb::Txn& txn) { db->skippedKeyUpsert("p", "dh", "second", 1, txn); }));
    auto row = runTask(db->runInTransaction([&](AppDb::Txn& txn) { return db->skippedKeyGet("p", "dh", 1, txn); }));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->mkB64, "first");
    EXPECT_EQ(row->createdAtMs, t0);

    // 2,001 keys stored in one batch (one millisecond): the lowest number goes.
    std::vector<SkippedKeyEntry> batch;
    for (int i = 0; i < 2001; ++i) {
        batch.push_back({QStringLiteral("chain"), QByteArray("mk") + QByteArray::number(i), i});
    }
    runTask(db->runInTransaction([&](AppDb::Txn& txn) {
        db->skippedKeyDelete("p", "dh", 1, txn);
        db->skippedKeysUpsertMany("p", batch, txn);
        db->skippedKeysUpsertMany("other", {{QStringLiteral("c"), "k", 0}}, txn);
        db->skippedKeysUpsertMany("p", {}, txn);
    }));
    const int64_t trimmed
        = runTask(db->runInTransaction([&](AppDb::Txn& txn) { return db->skippedKeysTrimForPeer("p", txn); }));
    EXPECT_EQ(trimmed, 1);
    EXPECT_EQ(count(env, "SELECT count(*) FROM skipped_message_keys WHERE peer_device_id='p'"), 2000);
    EXPECT_EQ(count(env, "SELECT min(msg_num) FROM skipped_message_keys WHERE peer_device_id='p'"), 1);
    EXPECT_EQ(count(env, "SELECT count(*) FROM skipped_message_keys WHERE peer_device_id='other'"), 1);

    // Newer keys win over older ones with higher numbers.
    env.clock->advanceMs(5);
    runTask(db->runInTransaction([&](AppDb::Txn& txn) {
        db->skippedKeysUpsertMany("p", {{QStringLiteral("next"), "k", 0}}, txn);
        EXPECT_EQ(db->skippedKeysTrimForPeer("p", txn), 1);
    }));
    EXPECT_EQ(
        count(env, "SELECT count(*) FROM skipped_message_keys WHERE peer_device_id='p' AND dh_pub_b64='next'"), 1);

    // Pruning keeps rows stored exactly at the cutoff.
    const int64_t cutoff = env.clock->nowMs();
    env.raw()->execScript("INSERT INTO room_skipped_keys VALUES('r', 'd', 1, 1, x'00', 1), ('r', 'd', 1, 2, x'00', "
                          "9999999999999);");
    EXPECT_EQ(runTask(db->skippedKeysPrune(cutoff)), 2000); // all but the newest
    EXPECT_EQ(count(env, "SELECT count(*) FROM skipped_message_keys WHERE peer_device_id='p'"), 1);
    EXPECT_EQ(runTask(db->roomSkippedKeysPrune(cutoff)), 1);
}

TEST(AppDbDeviceCaps, StoreSortedAndFindByExactToken)
{
    StoreEnv env;
    auto db = env.open();
    runTask(db->deviceCapsPut({"rk2", "msx1", "rk2"}, QStringLiteral(" dev-a "), 5));
    runTask(db->deviceCapsPut({"rk2x"}, QStringLiteral("dev-b"), 5));
    runTask(db->deviceCapsPut({"rk2"}, QStringLiteral("  "), 5));
    EXPECT_EQ(env.raw()->queryText("SELECT caps FROM device_caps WHERE device_id='dev-a'"), QStringLiteral("msx1,rk2"));
    EXPECT_EQ(count(env, "SELECT count(*) FROM device_caps"), 2);

    EXPECT_EQ(runTask(db->deviceIdsWithCap(QStringLiteral("rk2"), {" dev-a ", "dev-b", "dev-c", ""})),
        QSet<QString>{QStringLiteral("dev-a")});
    EXPECT_TRUE(runTask(db->deviceIdsWithCap(QStringLiteral("rk2"), {" ", ""})).isEmpty());

    // 1,200 ids are asked in pieces; the hits in every piece are found.
    QStringList many;
    for (int i = 0; i < 1200; ++i) {
        many << QStringLiteral("bulk-%1").arg(i);
    }
    for (int i : {3, 700, 1199}) {
        runTask(db->deviceCapsPut({"msx1"}, many[i], 1));
    }
    EXPECT_EQ(runTask(db->deviceIdsWithCap(QStringLiteral("msx1"), many)),
        (QSet<QString>{"bulk-3", "bulk-700", "bulk-1199"}));
    EXPECT_EQ(AppDb::chunkIds(std::vector<QString>(many.begin(), many.end())).size(), 3u);
}

TEST(AppDbDeviceCaps, HandshakeSignatureMarks)
{
    StoreEnv env;
    auto db = env.open();
    runTask(db->handshakeSigCapableSet(QStringLiteral(" d1 "), QStringLiteral(" idkey ")));
    runTask(db->handshakeSigCapableSet(QStringLiteral("d2"), QStringLiteral("  ")));
    EXPECT_EQ(runTask(db->handshakeSigCapableKey(QStringLiteral("d1"))), QStringLiteral("idkey"));
    EXPECT_EQ(runTask(db->localKvGet(QStringLiteral("hs_sig_capable:d1"))), QStringLiteral("idkey"));
    EXPECT_EQ(runTask(db->handshakeSigCapableKey(QStringLiteral("d2"))), std::nullopt);
    EXPECT_EQ(runTask(db->handshakeSigCapableKey(QStringLiteral(" "))), std::nullopt);
}

TEST(AppDbRoomKeys, SendKeyRotationAndAdvance)
{
    StoreEnv env;
    auto db = env.open();
    const QString room = QStringLiteral("group:abc");
    EXPECT_EQ(runTask(db->roomSendKeyGet(room)), std::nullopt);
    runTask(db->roomKeyDeliveryMark(room, QStringLiteral("m1"), 1, 10));
    runTask(db->runInTransaction([&](AppDb::Txn& txn) {
        const auto cur = db->roomSendKeyGet(room, txn);
        db->roomSendKeyPut(room, cur ? cur->epoch + 1 : 1, QByteArray(32, '\x01'), 100, QByteArray(32, '\x02'), txn);
        db->roomKeyDeliveryClear(room, txn);
        db->roomMemberSnapshotPut(room, {" b ", "a", "b", "", "x,y"}, 100, txn);
    }));
    auto key = runTask(db->roomSendKeyGet(room));
    ASSERT_TRUE(key);
    EXPECT_EQ(key->epoch, 1);
    EXPECT_EQ(key->counter, 0);
    EXPECT_EQ(key->signingSeed, QByteArray(32, '\x02'));
    EXPECT_EQ(runTask(db->roomMemberSnapshotGet(room)), (QStringList{"a", "b"}));
    EXPECT_TRUE(runTask(db->roomMemberSnapshotGet(QStringLiteral("group:none"))).isEmpty());
    EXPECT_EQ(runTask(db->roomKeyConfirmedEpoch(room, QStringLiteral("m1"))), std::nullopt);

    EXPECT_TRUE(runTask(db->roomSendKeyAdvance(room, 1, QByteArray(32, '\x03'), 1)));
    EXPECT_FALSE(runTask(db->roomSendKeyAdvance(room, 2, QByteArray(32, '\x04'), 9))); // stale epoch
    key = runTask(db->roomSendKeyGet(room));
    EXPECT_EQ(key->chainKey, QByteArray(32, '\x03'));
    EXPECT_EQ(key->counter, 1);

    // A second put replaces the row whole and starts the counter again.
    runTask(db->runInTransaction(
        [&](AppDb::Txn& txn) { db->roomSendKeyPut(room, 2, QByteArray(32, '\x05'), 200, QByteArray(), txn); }));
    key = runTask(db->roomSendKeyGet(room));
    EXPECT_EQ(key->epoch, 2);
    EXPECT_EQ(key->counter, 0);

    env.raw()->execScript("INSERT INTO room_recv_keys VALUES('group:abc', 'sd', 3, x'0a0b', 4, 5, NULL);");
    const auto recv = runTask(db->roomRecvKeyGet(room, QStringLiteral("sd"), 3));
    ASSERT_TRUE(recv);
    EXPECT_EQ(recv->chainKey, QByteArray("\x0a\x0b"));
    EXPECT_EQ(recv->signingPub, std::nullopt);
    EXPECT_EQ(runTask(db->roomRecvKeyGet(room, QStringLiteral("sd"), 4)), std::nullopt);
}

TEST(AppDbRoomKeys, DeliveryMarksAndConfirmationsOnlyRise)
{
    StoreEnv env;
    auto db = env.open();
    const QString room = QStringLiteral("group:r");
    auto row = [&](const char* dev) {
        return env.raw()
            ->queryText(("SELECT epoch || ',' || delivered_at_ms || ',' || confirmed_epoch || ',' || confirmed_at_ms "
                         "|| ',' || raw_epoch FROM room_key_delivery WHERE peer_device_id = '"
                + std::string(dev) + "'"))
            .value_or(QStringLiteral("<none>"));
    };
    runTask(db->roomKeyDeliveryMark(room, "m", 3, 100));
    runTask(db->roomKeyDeliveryMark(room, "m", 2, 200)); // older epoch: nothing moves
    EXPECT_EQ(row("m"), QStringLiteral("3,100,-1,0,-1"));
    runTask(db->roomKeyDeliveryMark(room, "m", 3, 300)); // same epoch refreshes the time
    EXPECT_EQ(row("m"), QStringLiteral("3,300,-1,0,-1"));

    runTask(db->roomKeyDeliveryConfirm(room, "m", 4, 400));
    runTask(db->roomKeyDeliveryConfirm(room, "m", 2, 500)); // lower: epoch and time stay
    runTask(db->roomKeyRawConfirm(room, "m", 3));
    runTask(db->roomKeyRawConfirm(room, "m", 1));
    EXPECT_EQ(row("m"), QStringLiteral("3,300,4,400,3"));
    runTask(db->roomKeyDeliveryConfirm(room, "ghost", 4, 1)); // no row: nothing made
    EXPECT_EQ(row("ghost"), QStringLiteral("<none>"));

    runTask(db->roomKeyDeliveryMark(room, "zero", 0, 1));
    runTask(db->roomKeyDeliveryConfirm(room, "zero", 0, 2));
    runTask(db->roomKeyDeliveryMark(room, "none", 0, 1));
    EXPECT_EQ(runTask(db->roomKeyConfirmedEpoch(room, "zero")), std::optional<int64_t>(0));
    EXPECT_EQ(runTask(db->roomKeyConfirmedEpoch(room, "none")), std::nullopt);

    EXPECT_EQ(runTask(db->roomKeyRawReadyDevices(room, 3)), QSet<QString>{"m"});
    EXPECT_TRUE(runTask(db->roomKeyRawReadyDevices(room, 4)).isEmpty());
    EXPECT_TRUE(runTask(db->roomKeyRawReadyDevices(room, 0)).contains("m"));
    EXPECT_FALSE(runTask(db->roomKeyRawReadyDevices(room, 0)).contains("none"));

    runTask(db->runInTransaction([&](AppDb::Txn& txn) { db->roomKeyDeliveryClear(room, txn); }));
    EXPECT_EQ(runTask(db->roomKeyConfirmedEpoch(room, "m")), std::nullopt);
    EXPECT_TRUE(runTask(db->roomKeyRawReadyDevices(room, 0)).isEmpty());
}

TEST(AppDbRoomKeys, OutboundWiresAndTheirResendMarks)
{
    StoreEnv env;
    auto db = env.open();
    runTask(db->roomOutboundWirePut(QStringLiteral("group:r"), QStringLiteral("keep"), 1, QStringLiteral("x"), 1));
    runTask(db->roomOutboundWirePut(QStringLiteral("group:r"), QStringLiteral("p1"), 1, QStringLiteral("d2lyZQ=="), 1));
    EXPECT_EQ(env.raw()->queryText("SELECT room_id || ',' || epoch || ',' || wire_b64 FROM room_outbound_wires "
                                   "WHERE payload_event_id='p1'"),
        QStringLiteral("group:r,1,d2lyZQ=="));
    // More ids than SQLite binds in one statement (32,766).
    constexpr int kMany = 33000;
    env.raw()->execScript("WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM c WHERE x < 32999) "
                          "INSERT OR REPLACE INTO room_outbound_wires SELECT 'p' || x, 'group:r', 1, 'w', x FROM c;"
                          "INSERT INTO room_outbound_resends VALUES('p1', 'u', 1), ('keep', 'u', 1);");
    runTask(db->roomOutboundWiresDelete({" ", ""})); // nothing to do
    EXPECT_EQ(count(env, "SELECT count(*) FROM room_outbound_wires"), kMany + 1);
    QStringList ids;
    for (int i = 0; i < kMany; ++i) {
        ids << QStringLiteral("p%1").arg(i);
    }
    ids << QStringLiteral("  ");
    runTask(db->roomOutboundWiresDelete(ids));
    EXPECT_EQ(
        env.raw()->queryText("SELECT group_concat(payload_event_id) FROM room_outbound_wires"), QStringLiteral("keep"));
    EXPECT_EQ(env.raw()->queryText("SELECT group_concat(payload_event_id) FROM room_outbound_resends"),
        QStringLiteral("keep"));
}

TEST(AppDbRoomKeys, RoomReceiptsNeverMoveBack)
{
    StoreEnv env;
    auto db = env.open();
    struct Step {
        const char* status;
        int64_t at;
        const char* want; // status,time
        int64_t seq;
    };
    const Step steps[] = {
        {"Delivered ", 100, "delivered,100", 1}, {"read", 50, "read,100", 2}, // higher rank, earlier time: time stays
        {"delivered", 300, "read,300", 2}, // lower rank: status stays, later time taken
        {"seen", 900, "read,300", 2}, // unknown status: nothing
    };
    for (const auto& s : steps) {
        runTask(db->roomMessageReceiptUpsert(
            QStringLiteral(" pe "), QStringLiteral(" "), QStringLiteral("reader"), QString::fromUtf8(s.status), s.at));
        EXPECT_EQ(env.raw()->queryText("SELECT status || ',' || updated_at_ms FROM room_message_receipts"),
            QString::fromUtf8(s.want))
            << s.status;
        EXPECT_EQ(db->roomReceiptSeq, s.seq) << s.status;
    }
    EXPECT_EQ(count(env, "SELECT count(*) FROM room_message_receipts WHERE reader_device_id IS NULL"), 1);
}
