#include "backup/restore_files.h"
#include "core/base64.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace quorvell {
namespace {

QString b64(const char* text)
{
    return QString::fromLatin1(b64Encode(QByteArray(text)));
}

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

TEST(RestoreFiles, WritesOnlyBelowTheFolderAndNeverThroughLinks)
{
    QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("docs"));
    const QString outside = dir.filePath(QStringLiteral("outside"));
    QDir().mkpath(root);
    QDir().mkpath(outside);
    // A link planted in the restore folder that points outside it, and a
    // file link next to a real file.
    ASSERT_TRUE(QFile::link(outside, root + QStringLiteral("/linked")));
    ASSERT_TRUE(QFile::link(outside + QStringLiteral("/target.txt"), root + QStringLiteral("/file-link.txt")));
    {
        QFile old(root + QStringLiteral("/avatars/me.png"));
        QDir().mkpath(root + QStringLiteral("/avatars"));
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("old");
    }

    const auto result = writeRestoredFiles(root,
        {
            {QStringLiteral("avatars/me.png"), b64("new")},
            {QStringLiteral(".\\gallery\\\\one.jpg"), b64("one")},
            {QStringLiteral("../outside/escape.txt"), b64("x")},
            {QStringLiteral("/tmp/absolute.txt"), b64("x")},
            {QStringLiteral("linked/through-link.txt"), b64("x")},
            {QStringLiteral("file-link.txt"), b64("x")},
            {QStringLiteral("bad.txt"), QStringLiteral("not base64!")},
        });
    EXPECT_EQ(result.written, (QStringList{QStringLiteral("avatars/me.png"), QStringLiteral("gallery/one.jpg")}));
    EXPECT_EQ(result.refused.size(), 5);
    EXPECT_EQ(readAll(root + QStringLiteral("/avatars/me.png")), QByteArray("new"));
    EXPECT_EQ(readAll(root + QStringLiteral("/gallery/one.jpg")), QByteArray("one"));
    EXPECT_TRUE(QDir(outside).entryList(QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("outside/escape.txt"))));
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("outside/target.txt"))));
    // No temporary file is left behind.
    EXPECT_EQ(QDir(root + QStringLiteral("/avatars")).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

} // namespace
} // namespace quorvell
