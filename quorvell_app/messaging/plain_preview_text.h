#pragma once

// Message texts carry a light markup (bold, italic and strike markers,
// inline and fenced code, spoilers, Markdown links, quote prefixes). Shown
// on one line outside its bubble (a preview, a notification) the markup
// disappears and a spoiler stays hidden; search matches the words, spoilers
// included, and shows only the masked text.

#include <QList>
#include <QString>

namespace quorvell {

// What a spoiler shows instead of its words.
inline constexpr char16_t kSpoilerMaskChar = u'\u2592';

struct ChatSearchableSegment {
    int plainStart = 0;
    int plainEnd = 0;
    int maskedStart = 0;
    int maskedEnd = 0;
    bool spoiler = false;

    bool operator==(const ChatSearchableSegment&) const = default;
};

struct ChatSearchableView {
    // Every piece joined, spoiler words visible: what search matches.
    QString plainText;
    // The same with every spoiler replaced by the mask: what is shown.
    QString maskedText;
    QList<ChatSearchableSegment> segments;

    // The offset in maskedText of an offset in plainText; inside a spoiler
    // the start of its mask (its end for the end of a match).
    int toMasked(int offset, bool isEnd = false) const;
};

// The one-line preview: markup flattened, spoilers masked, white-space runs
// collapsed to one space, trimmed.
QString chatPlainPreview(const QString& text);
// Offsets count UTF-16 code units; white space is kept as it is.
ChatSearchableView chatSearchableView(const QString& text);

} // namespace quorvell
