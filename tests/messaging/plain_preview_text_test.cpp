#include "messaging/plain_preview_text.h"

#include <gtest/gtest.h>

namespace quorvell {
namespace {

const QString kMask = QString(3, QChar(kSpoilerMaskChar));

TEST(PlainPreviewText, PreviewTable)
{
    struct Case {
        QString text;
        QString preview;
    };
    const Case cases[] = {
        {QString(), QString()},
        {QStringLiteral("  plain\n\ttext  "), QStringLiteral("plain text")},
        {QStringLiteral("**bold** and __it__ ~~gone~~"), QStringLiteral("bold and it gone")},
        {QStringLiteral("a ||secret **x**|| b"), QStringLiteral("a ") + kMask + QStringLiteral(" b")},
        {QStringLiteral("`**stars**` stay"), QStringLiteral("**stars** stay")},
        {QStringLiteral("```\n> q\n```"), QStringLiteral("> q")},
        {QStringLiteral("****"), QStringLiteral("****")},
        {QStringLiteral("lone ** marker"), QStringLiteral("lone ** marker")},
        {QStringLiteral("see https://x.org/a**b**c_ now"), QStringLiteral("see https://x.org/a**b**c_ now")},
        {QStringLiteral("[**docs**](https://x.org/d) here"), QStringLiteral("docs here")},
        {QStringLiteral("[docs](ftp://x.org/d)"), QStringLiteral("[docs](ftp://x.org/d)")},
        {QStringLiteral("> quoted\nnext"), QStringLiteral("quoted next")},
        {QStringLiteral(">\nafter"), QStringLiteral("after")},
        {QStringLiteral("> > deep"), QStringLiteral("deep")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(chatPlainPreview(c.text), c.preview) << c.text.toStdString();
    }
}

TEST(PlainPreviewText, SearchableViewMapsSpoilersToTheirMask)
{
    const ChatSearchableView empty = chatSearchableView(QString());
    EXPECT_TRUE(empty.segments.isEmpty());
    EXPECT_EQ(empty.toMasked(0), 0);

    const ChatSearchableView v = chatSearchableView(QStringLiteral("hi ||secret word|| **end**"));
    EXPECT_EQ(v.plainText, QStringLiteral("hi secret word end"));
    EXPECT_EQ(v.maskedText, QStringLiteral("hi ") + kMask + QStringLiteral(" end"));
    const int word = static_cast<int>(v.plainText.indexOf(QLatin1String("word")));
    EXPECT_EQ(v.toMasked(word), 3) << "a hit inside a spoiler starts at its mask";
    EXPECT_EQ(v.toMasked(word + 4, true), 6) << "and ends at the mask's end";
    const int end = static_cast<int>(v.plainText.indexOf(QLatin1String("end")));
    EXPECT_EQ(v.toMasked(end), 7);
    EXPECT_EQ(v.toMasked(1), 1);
    EXPECT_EQ(v.toMasked(500), v.maskedText.size());

    // White space is kept as written.
    EXPECT_EQ(chatSearchableView(QStringLiteral(" a\n b ")).plainText, QStringLiteral(" a\n b "));
}

} // namespace
} // namespace quorvell
