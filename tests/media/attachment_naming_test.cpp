#include "media/attachment_naming.h"

#include "media_test_util.h"

#include "support/test_runtime.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

using namespace quorvell;
using namespace quorvell::test;

TEST(AttachmentNaming, SanitizerTable)
{
    const QString longPdf = QString(196, QLatin1Char('a')) + QStringLiteral(".pdf");
    const std::vector<std::pair<QString, QString>> cases{
        {QStringLiteral("  report.pdf "), QStringLiteral("report.pdf")},
        {QStringLiteral("../../etc/passwd"), QStringLiteral("passwd")},
        {QStringLiteral("C:\\Users\\me\\..\\photo.jpg"), QStringLiteral("photo.jpg")},
        {QStringLiteral(".."), QString()},
        {QStringLiteral("a/.."), QString()},
        {QStringLiteral("///"), QString()},
        {QStringLiteral("what?.txt"), QStringLiteral("what_.txt")},
        {QStringLiteral("a<b>c:d\"e|f*g"), QStringLiteral("a_b_c_d_e_f_g")},
        {QStringLiteral("tab\there\x01\x7f.txt"), QStringLiteral("tabhere.txt")},
        // Right-to-left override: "invoice<RLO>gpj.exe" would display as "invoiceexe.jpg".
        {QStringLiteral("invoice\u202Egpj.exe"), QStringLiteral("invoicegpj.exe")},
        {QStringLiteral("a\u2066b\u2069c\u202Ad.png"), QStringLiteral("abcd.png")},
        {longPdf, QString(176, QLatin1Char('a')) + QStringLiteral(".pdf")},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(sanitizeAttachmentFileName(in), out) << in.toStdString();
    }
}

TEST(AttachmentNaming, LongNamesFitTheFileSystemInBytes)
{
    // 170 Cyrillic letters are 170 UTF-16 units (under the unit cap) but 340
    // UTF-8 bytes, past the 255-byte limit of a Linux file name.
    const QString cyrillic = QString(170, QChar(0x0416)) + QStringLiteral(".docx");
    const QString cut = sanitizeAttachmentFileName(cyrillic);
    EXPECT_LE(cut.toUtf8().size(), 255);
    EXPECT_TRUE(cut.endsWith(QStringLiteral(".docx")));
    EXPECT_EQ(cut.size(), 125 + 5);

    // Emoji are surrogate pairs: a cut never leaves half of one.
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80").repeated(100) + QStringLiteral(".png");
    const QString cutEmoji = sanitizeAttachmentFileName(emoji);
    EXPECT_LE(cutEmoji.toUtf8().size(), 255);
    EXPECT_FALSE(cutEmoji.toUtf8().contains("\xEF\xBF\xBD"));
    EXPECT_EQ(QString::fromUtf8(cutEmoji.toUtf8()), cutEmoji);

    const QFileInfo probe(QDir::temp().filePath(cut));
    QFile f(probe.filePath());
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.remove();
}

TEST(AttachmentNaming, MimeAndExtension)
{
    using O = std::optional<QString>;
    EXPECT_EQ(attachmentExtensionFor(O("Photo.JPEG"), std::nullopt), QStringLiteral(".jpeg"));
    EXPECT_EQ(attachmentMimeFor(O("Photo.JPEG")), QStringLiteral("image/jpeg"));
    EXPECT_EQ(attachmentExtensionFor(O("x.abcdefghijkl"), O("application/pdf")), QStringLiteral(".pdf"));
    EXPECT_EQ(attachmentExtensionFor(O("x.abcdefghijk"), O("application/pdf")), QStringLiteral(".abcdefghijk"));
    EXPECT_EQ(attachmentMimeFor(O("clip.mov"), O("binary/octet-stream")), QStringLiteral("video/quicktime"));
    EXPECT_EQ(attachmentMimeFor(O("clip.mov"), O(" VIDEO/MP4 ; codecs=x")), QStringLiteral("video/mp4"));
    EXPECT_EQ(attachmentMimeFor(std::nullopt), QStringLiteral("application/octet-stream"));
    EXPECT_EQ(attachmentMimeForOrNull(O("notes.unknownext")), std::nullopt);
    EXPECT_EQ(attachmentMimeForOrNull(O("song.flac")), QStringLiteral("audio/flac"));
}

TEST(AttachmentNaming, ExportNames)
{
    using O = std::optional<QString>;
    EXPECT_EQ(attachmentExportFileName(0, O("archive"), QStringLiteral("file"), O("application/zip; charset=binary")),
        QStringLiteral("archive.zip"));
    EXPECT_EQ(attachmentExportFileName(0, O("archive"), QStringLiteral("file"), O("application/octet-stream")),
        QStringLiteral("archive"));
    const int64_t at = QDateTime(QDate(2025, 1, 2), QTime(9, 5, 3)).toMSecsSinceEpoch();
    EXPECT_EQ(attachmentExportFileName(at, std::nullopt, QStringLiteral("photo"), O("image/png")),
        QStringLiteral("photo_20250102_090503.png"));
    EXPECT_EQ(attachmentExportFileName(at, O("/.."), QStringLiteral("video"), O("video/mp4")),
        QStringLiteral("video_20250102_090503.mp4"));
}

TEST_F(RuntimeTest, ExportCopiesGetOwnFoldersAndOldOnesArePruned)
{
    const QString cached = dir.filePath(QStringLiteral("abc123.bin"));
    writeFile(cached, "payload");
    const auto name = std::optional<QString>(QStringLiteral("Holiday.JPG"));
    const QString a = runTask(prepareAttachmentFileForExport(ctx.paths(), 0, name, std::nullopt, cached));
    const QString b = runTask(prepareAttachmentFileForExport(ctx.paths(), 0, name, std::nullopt, cached));
    EXPECT_NE(a, b);
    EXPECT_EQ(QFileInfo(a).fileName(), QStringLiteral("Holiday.JPG"));
    EXPECT_EQ(readFile(b), QByteArray("payload"));
    // The copies live in this user's private cache, not the shared temp folder.
    EXPECT_TRUE(a.startsWith(ctx.paths().applicationCacheDirectory()));
    const QString root = QFileInfo(QFileInfo(a).absolutePath()).absolutePath();
    EXPECT_EQ(QFile::permissions(root) & (QFileDevice::ReadOther | QFileDevice::ReadGroup), QFileDevice::Permissions());

    // Already under its export name: the cached file itself.
    const QString named = dir.filePath(QStringLiteral("Holiday.JPG"));
    writeFile(named, "x");
    EXPECT_EQ(runTask(prepareAttachmentFileForExport(ctx.paths(), 0, name, std::nullopt, named)), named);

    // One folder made 601 s ago goes with the next export; a fresh one stays.
    const auto oldFolder = std::filesystem::path(QFileInfo(a).absolutePath().toStdString());
    std::filesystem::last_write_time(
        oldFolder, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(601));
    runTask(prepareAttachmentFileForExport(ctx.paths(), 0, name, std::nullopt, cached));
    EXPECT_FALSE(QFileInfo::exists(a));
    EXPECT_TRUE(QFileInfo::exists(b));
}
