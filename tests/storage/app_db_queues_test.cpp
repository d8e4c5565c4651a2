#include "delivery_test_support.h"

#include "storage/app_db_queues.h"

using namespace quorvell;
using namespace quorvell::test;

TEST(AppDbQueues, AcknowledgementsKeepTheirFirstSequence)
{
    TestRuntime env;
    auto db = env.openStore();
    runTask(db->queues().pendingAckUpsert(QStringLiteral("a"), 10, 10));
    runTask(db->queues().pendingAckUpsert(QStringLiteral("a"), 20, 99));
    runTask(db->queues().pendingAckUpsert(QStringLiteral("b"), 5, 3));
    const auto acks = runTask(db->queues().pendingAckList());
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[0].msgId, QStringLiteral("b"));
    EXPECT_EQ(acks[1].seq, 10);
    EXPECT_EQ(runTask(db->queues().pendingAckDeleteBelowSeq(10)), 1);
    runTask(db->queues().pendingAckDelete(QStringLiteral("a")));
    EXPECT_TRUE(runTask(db->queues().pendingAckList()).empty());
}

TEST(AppDbQueues, CallSignalsPruneAndDrain)
{
    TestRuntime env;
    auto db = env.openStore();
    EXPECT_TRUE(runTask(db->queues().pendingCallSignalsDrain()).empty());
    auto put = [&](const char* id, int64_t storedAt) {
        return db->queues().pendingCallSignalUpsert(QStringLiteral(" offer "), QStringLiteral("att"),
            QStringLiteral("call"), 1, QStringLiteral(" "), QStringLiteral(" prof "), storedAt,
            QStringLiteral("{\"a\":1}"), QString::fromLatin1(id));
    };
    runTask(put(" ", 1)); // blank id: nothing
    runTask(put("old", 1));
    runTask(put("s2", 300));
    runTask(put("s1", 200));
    runTask(db->queues().pendingCallSignalsPrune(100));
    const auto drained = runTask(db->queues().pendingCallSignalsDrain());
    ASSERT_EQ(drained.size(), 2u);
    EXPECT_EQ(drained[0].signalId, QStringLiteral("s1"));
    EXPECT_EQ(drained[0].action, QStringLiteral("offer"));
    EXPECT_EQ(drained[0].fromProfileId, QStringLiteral("prof"));
    EXPECT_FALSE(drained[0].fromDeviceId);
    EXPECT_EQ(drained[0].payloadJson, QStringLiteral("{\"a\":1}"));
    EXPECT_EQ(count(env, "SELECT count(*) FROM pending_call_signals"), 0);
}

TEST(AppDbQueues, NoDeviceSendsAndUploads)
{
    TestRuntime env;
    auto db = env.openStore();
    runTask(db->queues().pendingNoDeviceSendUpsert(
        2, QStringLiteral("e2"), QByteArray("\xff\x00hi", 4), QStringLiteral("p"), std::nullopt));
    runTask(db->queues().pendingNoDeviceSendUpsert(
        1, QStringLiteral("e1"), QByteArray("x"), QStringLiteral("p"), QStringLiteral("{}")));
    auto sends = runTask(db->queues().pendingNoDeviceSendListAll());
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_EQ(sends[0].localEventId, QStringLiteral("e1"));
    EXPECT_EQ(sends[1].payloadB64, QStringLiteral("/wBoaQ=="));
    runTask(db->queues().pendingNoDeviceSendDelete(QStringLiteral("e1")));
    EXPECT_EQ(runTask(db->queues().pendingNoDeviceSendListAll()).size(), 1u);

    const int64_t now = env.nowMs();
    runTask(db->queues().pendingUploadsReplaceForConvo(QStringLiteral("c"),
        {PendingUpload{"u1", "image", "", "s1", 5, 0}, PendingUpload{"u2", "file", "ignored", "s2", std::nullopt, 0}}));
    runTask(
        db->queues().pendingUploadsReplaceForConvo(QStringLiteral("d"), {PendingUpload{"u3", "file", "", "s3", 1, 0}}));
    auto uploads = runTask(db->queues().pendingUploadsAll());
    ASSERT_EQ(uploads.size(), 3u);
    EXPECT_EQ(uploads[0].id, QStringLiteral("u3"));
    EXPECT_EQ(uploads[2].id, QStringLiteral("u2"));
    EXPECT_EQ(uploads[2].convoId, QStringLiteral("c"));
    EXPECT_EQ(uploads[2].createdAtMs, now);
    EXPECT_EQ(uploads[2].updatedAtMs, now);
    runTask(db->queues().pendingUploadsReplaceForConvo(QStringLiteral("c"), {}));
    EXPECT_EQ(runTask(db->queues().pendingUploadsAll()).size(), 1u);
}
