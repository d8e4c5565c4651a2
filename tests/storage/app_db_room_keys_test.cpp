#include "storage_test_support.h"

using namespace quorvell;
using namespace quorvell::test;

TEST(AppDbRoomKeys, SendKeyRotationAndAdvance)
{
    TestRuntime env;
    auto db = env.openStore();
    const QString room = QStringLiteral("group:abc");
    EXPECT_EQ(runTask(db->roomKeys().roomSendKeyGet(room)), std::nullopt);
    runTask(db->roomKeys().roomKeyDeliveryMark(room, QStringLiteral("m1"), 1, 10));
    runTask(db->runInTransaction([&](AppDb::Txn& txn) {
        const auto cur = AppDbRoomKeys::roomSendKeyGet(room, txn);
        AppDbRoomKeys::roomSendKeyPut(
            room, cur ? cur->epoch + 1 : 1, QByteArray(32, '\x01'), 100, QByteArray(32, '\x02'), txn);
        AppDbRoomKeys::roomKeyDeliveryClear(room, txn);
        AppDbRoomKeys::roomMemberSnapshotPut(room, {" b ", "a", "b", "", "x,y"}, 100, txn);
    }));
    auto key = runTask(db->roomKeys().roomSendKeyGet(room));
    ASSERT_TRUE(key);
    EXPECT_EQ(key->epoch, 1);
    EXPECT_EQ(key->counter, 0);
    EXPECT_EQ(key->signingSeed, QByteArray(32, '\x02'));
    EXPECT_EQ(runTask(db->roomKeys().roomMemberSnapshotGet(room)), (QStringList{"a", "b"}));
    EXPECT_TRUE(runTask(db->roomKeys().roomMemberSnapshotGet(QStringLiteral("group:none"))).isEmpty());
    EXPECT_EQ(runTask(db->roomKeys().roomKeyConfirmedEpoch(room, QStringLiteral("m1"))), std::nullopt);

    EXPECT_TRUE(runTask(db->roomKeys().roomSendKeyAdvance(room, 1, QByteArray(32, '\x03'), 1)));
    EXPECT_FALSE(runTask(db->roomKeys().roomSendKeyAdvance(room, 2, QByteArray(32, '\x04'), 9))); // stale epoch
    key = runTask(db->roomKeys().roomSendKeyGet(room));
    EXPECT_EQ(key->chainKey, QByteArray(32, '\x03'));
    EXPECT_EQ(key->counter, 1);

    // A second put replaces the row whole and starts the counter again.
    runTask(db->runInTransaction([&](AppDb::Txn& txn) {
        AppDbRoomKeys::roomSendKeyPut(room, 2, QByteArray(32, '\x05'), 200, QByteArray(), txn);
    }));
    key = runTask(db->roomKeys().roomSendKeyGet(room));
    EXPECT_EQ(key->epoch, 2);
    EXPECT_EQ(key->counter, 0);

    env.rawStore()->execScript("INSERT INTO room_recv_keys VALUES('group:abc', 'sd', 3, x'0a0b', 4, 5, NULL);");
    const auto recv = runTask(db->roomKeys().roomRecvKeyGet(room, QStringLiteral("sd"), 3));
    ASSERT_TRUE(recv);
    EXPECT_EQ(recv->chainKey, QByteArray("\x0a\x0b"));
    EXPECT_EQ(recv->signingPub, std::nullopt);
    EXPECT_EQ(runTask(db->roomKeys().roomRecvKeyGet(room, QStringLiteral("sd"), 4)), std::nullopt);
}

TEST(AppDbRoomKeys, DeliveryMarksAndConfirmationsOnlyRise)
{
    TestRuntime env;
    auto db = env.openStore();
    const QString room = QStringLiteral("group:r");
    auto row = [&](const char* dev) {
        return env.rawStore()
            ->queryText(("SELECT epoch || ',' || delivered_at_ms || ',' || confirmed_epoch || ',' || confirmed_at_ms "
                         "|| ',' || raw_epoch FROM room_key_delivery WHERE peer_device_id = '"
                + std::string(dev) + "'"))
            .value_or(QStringLiteral("<none>"));
    };
    runTask(db->roomKeys().roomKeyDeliveryMark(room, "m", 3, 100));
    runTask(db->roomKeys().roomKeyDeliveryMark(room, "m", 2, 200)); // older epoch: nothing moves
    EXPECT_EQ(row("m"), QStringLiteral("3,100,-1,0,-1"));
    runTask(db->roomKeys().roomKeyDeliveryMark(room, "m", 3, 300)); // same epoch refreshes the time
    EXPECT_EQ(row("m"), QStringLiteral("3,300,-1,0,-1"));

    runTask(db->roomKeys().roomKeyDeliveryConfirm(room, "m", 4, 400));
    runTask(db->roomKeys().roomKeyDeliveryConfirm(room, "m", 2, 500)); // lower: epoch and time stay
    runTask(db->roomKeys().roomKeyRawConfirm(room, "m", 3));
    runTask(db->roomKeys().roomKeyRawConfirm(room, "m", 1));
    EXPECT_EQ(row("m"), QStringLiteral("3,300,4,400,3"));
    runTask(db->roomKeys().roomKeyDeliveryConfirm(room, "ghost", 4, 1)); // no row: nothing made
    EXPECT_EQ(row("ghost"), QStringLiteral("<none>"));

    runTask(db->roomKeys().roomKeyDeliveryMark(room, "zero", 0, 1));
    runTask(db->roomKeys().roomKeyDeliveryConfirm(room, "zero", 0, 2));
    runTask(db->roomKeys().roomKeyDeliveryMark(room, "none", 0, 1));
    EXPECT_EQ(runTask(db->roomKeys().roomKeyConfirmedEpoch(room, "zero")), std::optional<int64_t>(0));
    EXPECT_EQ(runTask(db->roomKeys().roomKeyConfirmedEpoch(room, "none")), std::nullopt);

    EXPECT_EQ(runTask(db->roomKeys().roomKeyRawReadyDevices(room, 3)), QSet<QString>{"m"});
    EXPECT_TRUE(runTask(db->roomKeys().roomKeyRawReadyDevices(room, 4)).isEmpty());
    EXPECT_TRUE(runTask(db->roomKeys().roomKeyRawReadyDevices(room, 0)).contains("m"));
    EXPECT_FALSE(runTask(db->roomKeys().roomKeyRawReadyDevices(room, 0)).contains("none"));

    runTask(db->runInTransaction([&](AppDb::Txn& txn) { AppDbRoomKeys::roomKeyDeliveryClear(room, txn); }));
    EXPECT_EQ(runTask(db->roomKeys().roomKeyConfirmedEpoch(room, "m")), std::nullopt);
    EXPECT_TRUE(runTask(db->roomKeys().roomKeyRawReadyDevices(room, 0)).isEmpty());
}

TEST(AppDbRoomKeys, OutboundWiresAndTheirResendMarks)
{
    TestRuntime env;
    auto db = env.openStore();
    runTask(db->roomKeys().roomOutboundWirePut(
        QStringLiteral("group:r"), QStringLiteral("keep"), 1, QStringLiteral("x"), 1));
    runTask(db->roomKeys().roomOutboundWirePut(
        QStringLiteral("group:r"), QStringLiteral("p1"), 1, QStringLiteral("d2lyZQ=="), 1));
    EXPECT_EQ(env.rawStore()->queryText("SELECT room_id || ',' || epoch || ',' || wire_b64 FROM room_outbound_wires "
                                        "WHERE payload_event_id='p1'"),
        QStringLiteral("group:r,1,d2lyZQ=="));
    // More ids than SQLite binds in one statement (32,766).
    constexpr int kMany = 33000;
    env.rawStore()->execScript(
        "WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM c WHERE x < 32999) "
        "INSERT OR REPLACE INTO room_outbound_wires SELECT 'p' || x, 'group:r', 1, 'w', x FROM c;"
        "INSERT INTO room_outbound_resends VALUES('p1', 'u', 1), ('keep', 'u', 1);");
    runTask(db->roomKeys().roomOutboundWiresDelete({" ", ""})); // nothing to do
    EXPECT_EQ(count(env, "SELECT count(*) FROM room_outbound_wires"), kMany + 1);
    QStringList ids;
    for (int i = 0; i < kMany; ++i) {
        ids << QStringLiteral("p%1").arg(i);
    }
    ids << QStringLiteral("  ");
    runTask(db->roomKeys().roomOutboundWiresDelete(ids));
    EXPECT_EQ(env.rawStore()->queryText("SELECT group_concat(payload_event_id) FROM room_outbound_wires"),
        QStringLiteral("keep"));
    EXPECT_EQ(env.rawStore()->queryText("SELECT group_concat(payload_event_id) FROM room_outbound_resends"),
        QStringLiteral("keep"));
}
