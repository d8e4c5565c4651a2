#include "storage_test_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>

using namespace quorvell;
using namespace quorvell::test;

TEST(AppDbReceipts, RoomReceiptsNeverMoveBack)
{
    TestRuntime env;
    auto db = env.openStore();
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
        runTask(db->receipts().roomMessageReceiptUpsert(
            QStringLiteral(" pe "), QStringLiteral(" "), QStringLiteral("reader"), QString::fromUtf8(s.status), s.at));
        EXPECT_EQ(env.rawStore()->queryText("SELECT status || ',' || updated_at_ms FROM room_message_receipts"),
            QString::fromUtf8(s.want))
            << s.status;
        EXPECT_EQ(db->roomReceiptSeq(), s.seq) << s.status;
    }
    EXPECT_EQ(count(env, "SELECT count(*) FROM room_message_receipts WHERE reader_device_id IS NULL"), 1);
}

// A receipt written over another connection between the read and the write
// of an upsert must not be lowered by it: the upsert waits for the other
// writer and then reads what it wrote.
TEST(AppDbReceipts, ConcurrentWriterCannotBeLoweredByAnUpsert)
{
    TestRuntime env;
    auto db = env.openStore("pass-1", false);
    auto other = env.rawStore();
    other->execScript("PRAGMA busy_timeout = 7000;");
    other->execScript("BEGIN IMMEDIATE;");
    auto upsert = startTask(db->receipts().roomMessageReceiptUpsert(
        QStringLiteral("pe"), QStringLiteral("dev-b"), QStringLiteral("reader"), QStringLiteral("delivered"), 100));
    // Give the upsert time to reach the store (it must then wait for the lock).
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < test::scaledWaitMs(300)) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    other->execScript(
        "INSERT INTO room_message_receipts(payload_event_id, reader_profile_id, reader_device_id, status, "
        "updated_at_ms) VALUES('pe', 'reader', 'dev-a', 'read', 50); COMMIT;");
    upsert.await(15'000);
    EXPECT_EQ(other->queryText("SELECT status || ',' || updated_at_ms || ',' || reader_device_id FROM "
                               "room_message_receipts"),
        QStringLiteral("read,100,dev-b"));
    EXPECT_EQ(db->roomReceiptSeq(), 0); // the status it found stayed
    runTask(db->close());
}

TEST(AppDbReceipts, ListsSummariesAndReaders)
{
    TestRuntime env;
    auto db = env.openStore();
    runTask(db->receipts().roomMessageReceiptUpsert(
        QStringLiteral("pe"), std::nullopt, QStringLiteral("alice"), QStringLiteral("read"), 10));
    runTask(db->receipts().roomMessageReceiptUpsert(
        QStringLiteral("pe"), QStringLiteral(" d2 "), QStringLiteral("bob"), QStringLiteral("delivered"), 20));
    const auto list = runTask(db->receipts().roomMessageReceiptList(QStringLiteral(" pe ")));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].readerProfileId, QStringLiteral("bob"));
    EXPECT_EQ(list[0].readerDeviceId, QStringLiteral("d2"));
    EXPECT_FALSE(list[1].readerDeviceId.has_value());
    const auto summary = runTask(db->receipts().roomMessageReceiptSummary(QStringLiteral("pe")));
    EXPECT_EQ(summary.deliveredByProfileIds, (QStringList{"bob", "alice"}));
    EXPECT_EQ(summary.readByProfileIds, QStringList{"alice"});
    EXPECT_EQ(summary.deliveredCount, 2);
    EXPECT_EQ(summary.readCount, 1);
    EXPECT_TRUE(runTask(db->receipts().roomMessageReceiptList(QStringLiteral(" "))).empty());
    EXPECT_TRUE(runTask(db->receipts().roomReceiptEverFrom(QStringLiteral(" bob"))));
    EXPECT_FALSE(runTask(db->receipts().roomReceiptEverFrom(QStringLiteral("carol"))));
    EXPECT_FALSE(runTask(db->receipts().roomReceiptEverFrom(QString())));
}
