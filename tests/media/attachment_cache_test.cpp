#include "media/attachment_cache.h"

#include "media_test_util.h"

#include "support/test_runtime.h"

#include <QDateTime>
#include <QDir>

#include <gtest/gtest.h>

using namespace quorvell;
using namespace quorvell::test;

namespace {

void ageFile(const QString& path, int64_t seconds)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.setFileTime(QDateTime::currentDateTime().addSecs(-seconds), QFileDevice::FileModificationTime));
}

} // namespace

TEST(AttachmentCachePolicy, DownloadChoiceAndConnectionKinds)
{
    EXPECT_EQ(cellularAutoDownloadFromPref(QStringLiteral("photosOnly")), CellularAutoDownload::photosOnly);
    EXPECT_EQ(cellularAutoDownloadFromPref(QStringLiteral("PhotosOnly")), CellularAutoDownload::everything);
    EXPECT_EQ(cellularAutoDownloadFromPref(std::nullopt), CellularAutoDownload::everything);
    EXPECT_EQ(toText(CellularAutoDownload::upTo15Mb), QStringLiteral("CellularAutoDownload.upTo15Mb"));

    EXPECT_TRUE(cellularAllowsDownload(CellularAutoDownload::upTo15Mb, 15'728'640, QString()));
    EXPECT_FALSE(cellularAllowsDownload(CellularAutoDownload::upTo15Mb, 15'728'641, QString()));
    EXPECT_FALSE(cellularAllowsDownload(CellularAutoDownload::upTo15Mb, 0, QString()));
    EXPECT_TRUE(cellularAllowsDownload(CellularAutoDownload::photosOnly, 1, QStringLiteral("image/png")));
    EXPECT_FALSE(cellularAllowsDownload(CellularAutoDownload::nothing, 1, QStringLiteral("image/png")));

    const std::vector<std::pair<QStringList, std::optional<bool>>> kinds{
        {{}, std::nullopt},
        {{QStringLiteral("wifi"), QStringLiteral("mobile")}, false},
        {{QStringLiteral("mobile"), QStringLiteral("vpn")}, true},
        {{QStringLiteral("vpn")}, std::nullopt},
        {{QStringLiteral("ethernet")}, false},
    };
    for (const auto& [list, expected] : kinds) {
        EXPECT_EQ(isCellularOnly(list), expected) << list.join(QLatin1Char(',')).toStdString();
    }
}

TEST_F(RuntimeTest, LegacyFilesMoveWithConflictsSetAside)
{
    const QString legacy = dir.filePath(QStringLiteral("legacy"));
    const QString current = dir.filePath(QStringLiteral("docs/attachments"));
    QDir().mkpath(legacy);
    QDir().mkpath(current);
    writeFile(legacy + QStringLiteral("/new.bin"), "new");
    writeFile(legacy + QStringLiteral("/same.bin"), "same");
    writeFile(current + QStringLiteral("/same.bin"), "SAME");
    writeFile(legacy + QStringLiteral("/clash.bin"), "longer one");
    writeFile(current + QStringLiteral("/clash.bin"), "short");
    EXPECT_EQ(moveLegacyAttachmentFiles(legacy, current), 1);
    EXPECT_EQ(readFile(current + QStringLiteral("/new.bin")), QByteArray("new"));
    EXPECT_EQ(readFile(current + QStringLiteral("/same.bin")), QByteArray("SAME"));
    EXPECT_EQ(
        readFile(dir.filePath(QStringLiteral("docs/attachments_move_conflicts/clash.bin"))), QByteArray("longer one"));
    EXPECT_FALSE(QFileInfo::exists(legacy));

    QDir().mkpath(legacy);
    writeFile(legacy + QStringLiteral("/late.bin"), "late");
    const QString wanted = dir.filePath(QStringLiteral("docs/attachments/sub/late.bin"));
    EXPECT_EQ(adoptLegacyAttachmentFile(ctx.diag(), legacy, wanted), wanted);
    EXPECT_EQ(readFile(wanted), QByteArray("late"));
    EXPECT_EQ(adoptLegacyAttachmentFile(ctx.diag(), std::nullopt, wanted), wanted);
}

TEST_F(RuntimeTest, SweepDeletesOnlyStaleDecryptedCopies)
{
    EXPECT_EQ(runTask(sweepDecryptedTempCopies(ctx)), 0);
    EXPECT_EQ(countLog(QStringLiteral("decrypted_temp_swept")), 0);

    const QString edited = decryptedTempDirectory(ctx.paths());
    ASSERT_FALSE(edited.isEmpty());
    EXPECT_TRUE(edited.startsWith(ctx.paths().applicationCacheDirectory() + QLatin1Char('/')));
    writeFile(edited + QStringLiteral("/stale.jpg"), "s");
    ageFile(edited + QStringLiteral("/stale.jpg"), 1801);
    writeFile(edited + QStringLiteral("/fresh.jpg"), "f");
    ageFile(edited + QStringLiteral("/fresh.jpg"), 29 * 60);
    QDir().mkpath(edited + QStringLiteral("/sub"));
    writeFile(edited + QStringLiteral("/sub/old.jpg"), "o");
    ageFile(edited + QStringLiteral("/sub/old.jpg"), 7200);

    EXPECT_EQ(runTask(sweepDecryptedTempCopies(ctx)), 1);
    EXPECT_FALSE(QFileInfo::exists(edited + QStringLiteral("/stale.jpg")));
    EXPECT_TRUE(QFileInfo::exists(edited + QStringLiteral("/fresh.jpg")));
    EXPECT_TRUE(QFileInfo::exists(edited + QStringLiteral("/sub/old.jpg")));
    EXPECT_EQ(countLog(QStringLiteral("storage.decrypted_temp_swept files=1")), 1);
}
