#include "sessions/room_key_manager.h"

#include "crypto/crypto_errors.h"
#include "crypto/primitives.h"
#include "storage/app_db_room_keys.h"
#include "support/test_runtime.h"

#include <gtest/gtest.h>

namespace quorvell {
namespace {

using test::runTask;

class RoomKeys : public ::testing::Test {
protected:
    void SetUp() override { db = rt.openStore(); }
    void TearDown() override { runTask(db->close()); }

    void confirmAll(const QStringList& devices, int64_t epoch)
    {
        for (const auto& d : devices) {
            runTask(db->roomKeys().roomKeyDeliveryMark("room-1", d, epoch, 1));
            runTask(db->roomKeys().roomKeyDeliveryConfirm("room-1", d, epoch, 2));
        }
    }

    test::TestRuntime rt;
    std::unique_ptr<AppDb> db;
};

TEST(RoomKeyManagerStatic, CanonicalMembers)
{
    EXPECT_EQ(RoomKeyManager::canonicalMembers({" b", "a", "a", "", "x,y"}), QStringList({"a", "b"}));
}

TEST_F(RoomKeys, FirstSendRotatesAndIsBlockedUntilEveryMemberConfirms)
{
    RoomKeyManager m(db->roomKeys());
    auto outcome = runTask(m.prepareSend({"b", " a", "me"}, "me", 1'000, "room-1"));
    auto* blocked = std::get_if<RoomSendBlocked>(&outcome);
    ASSERT_TRUE(blocked);
    EXPECT_EQ(blocked->missing, QStringList({"a", "b"}));
    EXPECT_EQ(blocked->rotated, QStringLiteral("first_use"));
    const auto row = runTask(db->roomKeys().roomSendKeyGet("room-1"));
    EXPECT_EQ(row->epoch, 1);
    EXPECT_EQ(row->counter, 0);
    EXPECT_EQ(runTask(db->roomKeys().roomMemberSnapshotGet("room-1")), QStringList({"a", "b", "me"}));

    // Still blocked, without a new rotation; a member order change is no change.
    outcome = runTask(m.prepareSend({"a", "me", "b "}, "me", 2'000, "room-1"));
    ASSERT_TRUE(std::holds_alternative<RoomSendBlocked>(outcome));
    EXPECT_FALSE(std::get<RoomSendBlocked>(outcome).rotated);

    confirmAll({"a"}, 1);
    EXPECT_EQ(runTask(m.recipientsMissingKey({"a", "b"}, "room-1")), QStringList({"b"}));
    confirmAll({"b"}, 1);
    outcome = runTask(m.prepareSend({"a", "b", "me"}, "me", 3'000, "room-1"));
    auto* ready = std::get_if<RoomSendReady>(&outcome);
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->slot.epoch, 1);
    EXPECT_EQ(ready->slot.counter, 0);
    EXPECT_TRUE(ready->slot.signingSeed);
    EXPECT_TRUE(runTask(m.commitSend(ready->slot)));
    EXPECT_EQ(runTask(db->roomKeys().roomSendKeyGet("room-1"))->counter, 1);

    // Membership change: a new epoch, every confirmation forgotten; a slot of
    // the old epoch no longer commits.
    auto again = runTask(m.prepareSend({"a", "b", "me"}, "me", 3'500, "room-1"));
    ASSERT_TRUE(std::holds_alternative<RoomSendReady>(again));
    outcome = runTask(m.prepareSend({"a", "b", "c", "me"}, "me", 4'000, "room-1"));
    blocked = std::get_if<RoomSendBlocked>(&outcome);
    ASSERT_TRUE(blocked);
    EXPECT_EQ(blocked->rotated, QStringLiteral("membership"));
    EXPECT_EQ(blocked->missing, QStringList({"a", "b", "c"}));
    EXPECT_FALSE(runTask(m.commitSend(std::get<RoomSendReady>(again).slot)));
    EXPECT_EQ(runTask(db->roomKeys().roomSendKeyGet("room-1"))->epoch, 2);
}

TEST_F(RoomKeys, RotationReasonsInOrder)
{
    RoomKeyManager m(db->roomKeys());
    const QStringList members{"a", "me"};
    EXPECT_EQ(runTask(m.rotationReason(members, 0, "room-1")), QStringLiteral("first_use"));
    runTask(m.rotate(members, 10'000, "room-1"));
    EXPECT_FALSE(runTask(m.rotationReason(members, 10'000 + RoomKeyManager::kMaxEpochAgeMs, "room-1")));
    EXPECT_EQ(
        runTask(m.rotationReason(members, 10'001 + RoomKeyManager::kMaxEpochAgeMs, "room-1")), QStringLiteral("age"));
    EXPECT_EQ(runTask(m.rotationReason({"a"}, 10'000, "room-1")), QStringLiteral("membership"));
    auto row = runTask(db->roomKeys().roomSendKeyGet("room-1"));
    EXPECT_TRUE(runTask(db->roomKeys().roomSendKeyAdvance("room-1", row->epoch, row->chainKey, 1999)));
    EXPECT_FALSE(runTask(m.rotationReason(members, 10'000, "room-1")));
    EXPECT_TRUE(runTask(db->roomKeys().roomSendKeyAdvance("room-1", row->epoch, row->chainKey, 2000)));
    EXPECT_EQ(runTask(m.rotationReason(members, 10'000, "room-1")), QStringLiteral("exhausted"));
    runTask(db->runInTransaction([&](AppDb::Txn& txn) {
        AppDbRoomKeys::roomSendKeyPut("room-1", 5, row->chainKey, 0, QByteArray(31, 's'), txn);
    }));
    EXPECT_EQ(runTask(m.rotationReason(members, 1, "room-1")), QStringLiteral("unsigned"));
}

TEST_F(RoomKeys, GrantOpenCommitAndSpentPositions)
{
    RoomKeyManager sender(db->roomKeys());
    runTask(sender.rotate({"me", "peer"}, 1'000, "room-1"));
    const auto grant = runTask(sender.keyGrantFor("room-1"));
    ASSERT_TRUE(grant);
    EXPECT_TRUE(grant->toString().endsWith("key=<redacted>)"));
    ASSERT_TRUE(grant->signingPub);

    RoomKeyManager m(db->roomKeys()); // the same store stands in for the receiver's
    EXPECT_FALSE(runTask(m.acceptKeyGrant(QByteArray(31, 'k'), 3, 1, 1, "room-1", "sender", std::nullopt)));
    const QByteArray chain(32, 'c');
    EXPECT_TRUE(runTask(m.acceptKeyGrant(chain, 3, 1, 1, "room-1", "sender", grant->signingPub)));
    EXPECT_FALSE(runTask(m.acceptKeyGrant(QByteArray(32, 'd'), 0, 1, 1, "room-1", "sender", std::nullopt)));
    EXPECT_EQ(runTask(db->roomKeys().roomRecvKeyGet("room-1", "sender", 1))->chainKey, chain);

    // The sender's chain from position 3 on, for comparison.
    SecretBytes<32> key;
    SecretBytes<32>::fromByteArray(chain, key);
    const auto expect7 = RoomKeyChain::advanceTo(key, 3, "room-1", 7);

    auto slot = runTask(m.openInbound(7, 1, "room-1", "sender"));
    ASSERT_TRUE(slot);
    EXPECT_FALSE(slot->fromSkipped);
    EXPECT_EQ(slot->signingPub, grant->signingPub);
    EXPECT_TRUE(slot->messageKey == expect7->messageKey);
    EXPECT_EQ(slot->skipped.size(), 4u); // 3, 4, 5, 6
    runTask(m.commitInbound(50, *slot));
    EXPECT_EQ(runTask(db->roomKeys().roomRecvKeyGet("room-1", "sender", 1))->counter, 8);

    auto five = runTask(m.openInbound(5, 1, "room-1", "sender"));
    ASSERT_TRUE(five);
    EXPECT_TRUE(five->fromSkipped);
    EXPECT_TRUE(five->messageKey == expect7->skipped.at(5));
    EXPECT_FALSE(runTask(m.isSpentPosition(5, 1, "room-1", "sender")));
    runTask(m.commitInbound(60, *five));
    EXPECT_TRUE(runTask(m.isSpentPosition(5, 1, "room-1", "sender")));
    EXPECT_FALSE(runTask(m.openInbound(5, 1, "room-1", "sender")));
    EXPECT_TRUE(runTask(m.isSpentPosition(7, 1, "room-1", "sender")));
    EXPECT_FALSE(runTask(m.isSpentPosition(8, 1, "room-1", "sender")));
    EXPECT_FALSE(runTask(m.isSpentPosition(4, 1, "room-1", "someone else")));
    // More than 200 ahead, or an unknown chain: no key, nothing stored.
    EXPECT_FALSE(runTask(m.openInbound(8 + 201, 1, "room-1", "sender")));
    EXPECT_FALSE(runTask(m.openInbound(0, 2, "room-1", "sender")));
}

TEST_F(RoomKeys, StoreTableRules)
{
    auto& rk = db->roomKeys();
    runTask(rk.roomSkippedKeyPut("r", "s", 1, 4, "first", 1));
    runTask(rk.roomSkippedKeyPut("r", "s", 1, 4, "second", 2));
    EXPECT_EQ(runTask(rk.roomSkippedKeyGet("r", "s", 1, 4)), QByteArray("first"));
    runTask(rk.roomRecvKeyAdvance("r", "s", 1, "x", 9, 1)); // no chain: no effect
    EXPECT_FALSE(runTask(rk.roomRecvKeyGet("r", "s", 1)));

    runTask(rk.roomKeyDeliveryConfirm("r", "nobody", 3, 5)); // no delivery row: nothing, no error
    runTask(rk.roomKeyRawConfirm("r", "nobody", 3));
    runTask(rk.roomKeyDeliveryMark("r", "d", 3, 1));
    runTask(rk.roomKeyDeliveryConfirm("r", "d", 3, 10));
    runTask(rk.roomKeyDeliveryConfirm("r", "d", 2, 20)); // lower: both stay
    EXPECT_EQ(runTask(rk.roomKeyConfirmedEpoch("r", "d")), 3);

    RoomKeyManager m(db->roomKeys());
    for (int i = 0; i < 25; ++i) {
        runTask(m.rotate({"d"}, 1, QStringLiteral("room-%1").arg(i, 2, 10, QLatin1Char('0'))));
    }
    const auto diag = runTask(rk.roomSenderKeyDiagnostics());
    ASSERT_EQ(diag.size(), 20u);
    EXPECT_EQ(diag.front().roomId, "room-00");
    EXPECT_EQ(diag.back().roomId, "room-19");
    EXPECT_EQ(diag.front().confirmed, 0);
    runTask(rk.roomKeyDeliveryMark("room-00", "d", 1, 1));
    EXPECT_EQ(runTask(rk.roomSenderKeyDiagnostics()).front().delivered, 1);
}

} // namespace
} // namespace quorvell
