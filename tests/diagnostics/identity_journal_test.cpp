#include "diagnostics/identity_journal.h"

#include "core/path_provider.h"
#include "support/coro_test.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace quorvell {
namespace {

class IdentityJournalTest : public ::testing::Test {
protected:
    QString fileText() const
    {
        QFile f(IdentityJournal::_filePath(paths));
        if (!f.open(QIODevice::ReadOnly)) {
            return {};
        }
        return QString::fromUtf8(f.readAll());
    }
    void record(int64_t at, std::optional<QString> dev, std::optional<QString> prof, const char* reason,
        Json detail = Json::object())
    {
        test::runTask(IdentityJournal::record(paths, at, dev, prof, QString::fromUtf8(reason), detail));
    }

    QTemporaryDir dir;
    RootedPathProvider paths{dir.path()};
};

TEST_F(IdentityJournalTest, LineShapeAndKeyOrder)
{
    Json detail = Json::object();
    detail["db_file_present"] = true;
    detail["reason"] = "overridden";
    record(1700000000000, QStringLiteral("  dev-1234-5678  "), QStringLiteral("prof42"), "startup_profile_missing",
        detail);
    test::runTask(IdentityJournal::recordProfileIdCleared(
        paths, QStringLiteral("restore_from_recovery_kit"), true, 5, QStringLiteral("   "), std::nullopt));
    EXPECT_EQ(fileText(),
        QStringLiteral("{\"at_ms\":1700000000000,\"reason\":\"overridden\",\"prev_profile\":\"prof42\","
                       "\"prev_device\":\"dev-1234\",\"db_file_present\":true}\n"
                       "{\"at_ms\":5,\"reason\":\"profile_id_cleared\",\"by\":\"restore_from_recovery_kit\","
                       "\"device_id_cleared_too\":true}\n"));
}

TEST_F(IdentityJournalTest, KeepsTheLastFortyLines)
{
    for (int i = 1; i <= 41; ++i) {
        record(i, std::nullopt, std::nullopt, "session_revoked");
    }
    const QString text = fileText();
    EXPECT_TRUE(text.endsWith(QLatin1Char('\n')));
    EXPECT_EQ(text.count(QLatin1Char('\n')), 40);
    const auto events = test::runTask(IdentityJournal::read(paths));
    ASSERT_EQ(events.size(), 40u);
    EXPECT_EQ(events.front()["at_ms"], 2);
    EXPECT_EQ(events.back()["at_ms"], 41);
}

TEST_F(IdentityJournalTest, ReadSkipsBrokenLinesAndSummaryCountsObjects)
{
    EXPECT_EQ(test::runTask(IdentityJournal::summarize(paths)), QStringLiteral("identity_journal=empty"));
    QDir().mkpath(paths.applicationDocumentsDirectory());
    QFile f(IdentityJournal::_filePath(paths));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("{\"at_ms\":0,\"reason\":\"server_says_deleted\"}\n"
            "not json\n"
            "[1,2]\n"
            "\n"
            "{\"at_ms\":1700000000000,\"reason\":\"user_initiated\",\"action\":\"delete_account\"}\n"
            "{\"prev_device\":\"abc\"}\n");
    f.close();

    const QString summary = test::runTask(IdentityJournal::summarize(paths));
    const QStringList lines = summary.split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 4);
    EXPECT_EQ(lines[0], QStringLiteral("identity_journal (3):"));
    EXPECT_EQ(lines[1], QStringLiteral("  ? server_says_deleted ")); // nothing after the reason
    EXPECT_TRUE(QRegularExpression(
        QStringLiteral(R"(^  \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3} user_initiated \{"action":"delete_account"\}$)"))
                    .match(lines[2])
                    .hasMatch())
        << lines[2].toStdString();
    EXPECT_EQ(lines[3], QStringLiteral("  ? null {\"prev_device\":\"abc\"}"));

    // The next record keeps the broken lines that are still among the last 40.
    record(7, std::nullopt, std::nullopt, "no_local_profile");
    EXPECT_TRUE(fileText().contains(QStringLiteral("not json\n")));
}

TEST_F(IdentityJournalTest, UnwritableDirectoryIsSilent)
{
    QFile blocker(dir.filePath(QStringLiteral("documents")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    record(1, std::nullopt, std::nullopt, "server_says_deleted");
    EXPECT_TRUE(test::runTask(IdentityJournal::read(paths)).empty());
}

TEST(IdentityJournalPrefix, CutsAtEightCharacters)
{
    EXPECT_EQ(IdentityJournal::_prefix(QStringLiteral(" 12345678 ")), QStringLiteral("12345678"));
    EXPECT_EQ(IdentityJournal::_prefix(QStringLiteral("123456789")), QStringLiteral("12345678"));
    EXPECT_EQ(IdentityJournal::_prefix(QStringLiteral("abc")), QStringLiteral("abc"));
}

} // namespace
} // namespace quorvell
