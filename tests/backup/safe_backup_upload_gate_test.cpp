#include "backup/safe_backup_upload_gate.h"
#include "core/async.h"
#include "support/test_runtime.h"

#include <gtest/gtest.h>

namespace quorvell {
namespace {

class UploadGateTest : public test::RuntimeTest {
protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1000);
    SafeBackupUploadGate gate{clock};
    std::vector<QString> log;

    QCoro::Task<std::optional<int>> upload(
        QString text, std::optional<int64_t> skipSince, int64_t takesMs = 10, bool fail = false)
    {
        std::function<bool(const int&)> ok = [](const int&) { return true; };
        std::function<QCoro::Task<int>()> work
            = [this, text, takesMs, fail]() -> QCoro::Task<int> { return doUpload(text, takesMs, fail); };
        co_return co_await gate.run<int>(std::move(ok), text, std::move(work), skipSince);
    }

    QCoro::Task<int> doUpload(QString text, int64_t takesMs, bool fail)
    {
        log.push_back(QStringLiteral("start ") + text);
        co_await scheduler->sleep(takesMs);
        log.push_back(QStringLiteral("end ") + text);
        if (fail) {
            throw std::runtime_error("upload failed");
        }
        co_return static_cast<int>(text.size());
    }
};

TEST_F(UploadGateTest, RunsInOrderAndSkipsAFreshDuplicate)
{
    auto three = [this]() -> QCoro::Task<std::vector<std::optional<int>>> {
        SharedTask<std::optional<int>> first(upload(QStringLiteral("backup-A"), std::nullopt, 50));
        SharedTask<std::optional<int>> second(upload(QStringLiteral("backup-A"), 1000));
        SharedTask<std::optional<int>> third(upload(QStringLiteral("backup-B"), 1000));
        std::vector<std::optional<int>> out;
        out.push_back(co_await third);
        out.push_back(co_await second);
        out.push_back(co_await first);
        co_return out;
    };
    const auto results = drive(three());
    EXPECT_EQ(results[2], 8);
    EXPECT_EQ(results[1], std::nullopt); // the same text, uploaded since 1000: skipped
    EXPECT_EQ(results[0], 8);
    EXPECT_EQ(log,
        (std::vector<QString>{QStringLiteral("start backup-A"), QStringLiteral("end backup-A"),
            QStringLiteral("start backup-B"), QStringLiteral("end backup-B")}));
    // Asked to skip only what started at a later time: uploads again.
    clock->advanceMs(10);
    EXPECT_EQ(drive(upload(QStringLiteral("backup-B"), 1011)), 8);
}

TEST_F(UploadGateTest, AFailureDoesNotBlockTheNextOrCountAsSuccess)
{
    auto both = [this]() -> QCoro::Task<std::optional<int>> {
        SharedTask<std::optional<int>> failing(upload(QStringLiteral("backup-A"), std::nullopt, 10, true));
        SharedTask<std::optional<int>> next(upload(QStringLiteral("backup-A"), 0));
        const auto answer = co_await next;
        bool failed = false;
        try {
            co_await failing;
        } catch (const std::runtime_error&) {
            failed = true;
        }
        EXPECT_TRUE(failed);
        co_return answer;
    };
    EXPECT_EQ(drive(both()), 8); // not skipped: the failed run left no success
}

} // namespace
} // namespace quorvell
