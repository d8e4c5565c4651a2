#include "storage_test_support.h"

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
