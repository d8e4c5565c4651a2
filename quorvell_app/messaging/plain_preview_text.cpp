#include "messaging/plain_preview_text.h"

#include <QRegularExpression>
#include <QStringList>

#include <array>

namespace quorvell {

namespace {

enum class MarkupKind { text, code, spoiler };

struct MarkupPiece {
    QString text;
    bool spoiler = false;
};

struct Marker {
    QLatin1String token;
    MarkupKind kind;
};

// Tried in this order; at equal openings the longer marker wins.
const std::array<Marker, 6> kMarkers = {{
    {QLatin1String("```"), MarkupKind::code},
    {QLatin1String("**"), MarkupKind::text},
    {QLatin1String("__"), MarkupKind::text},
    {QLatin1String("~~"), MarkupKind::text},
    {QLatin1String("||"), MarkupKind::spoiler},
    {QLatin1String("`"), MarkupKind::code},
}};

const QString& spoilerMask()
{
    static const QString mask(3, QChar(kSpoilerMaskChar));
    return mask;
}

// Immutable compiled patterns, shared read-only by every thread.
const QRegularExpression& mdLinkPattern()
{
    static const QRegularExpression re(
        QStringLiteral(R"(\[([^\[\]\n]+)\]\((https?:\/\/[^\s()<>]+)\))"), QRegularExpression::CaseInsensitiveOption);
    return re;
}

const QRegularExpression& urlPattern()
{
    static const QRegularExpression re(
        QStringLiteral(R"((?:https?:\/\/|www\.)(?:(?!\]\()[^\s<>"`|])+)"), QRegularExpression::CaseInsensitiveOption);
    return re;
}

const QRegularExpression& quotePrefix()
{
    static const QRegularExpression re(QStringLiteral(R"(^(?:> )+|^>$)"));
    return re;
}

const QRegularExpression& anySpace()
{
    static const QRegularExpression re(QStringLiteral(R"(\s+)"));
    return re;
}

bool mayHaveMarkup(const QString& text)
{
    for (const char* hint : {"**", "__", "~~", "||", "`", "](", ">"}) {
        if (text.contains(QLatin1String(hint))) {
            return true;
        }
    }
    return false;
}

QString stripQuotes(const QString& text)
{
    if (!text.contains(QLatin1Char('>'))) {
        return text;
    }
    QStringList lines = text.split(QLatin1Char('\n'));
    bool inFence = false;
    for (QString& line : lines) {
        if (!inFence) {
            const QRegularExpressionMatch m = quotePrefix().match(line);
            if (m.hasMatch()) {
                line.remove(m.capturedStart(), m.capturedLength());
            }
        }
        if (line.count(QLatin1String("```")) % 2 == 1) {
            inFence = !inFence;
        }
    }
    return lines.join(QLatin1Char('\n'));
}

struct Span {
    qsizetype start;
    qsizetype end;
    QString label;
};

void parseMarkup(const QString& text, QList<MarkupPiece>& out);

class MarkupParser {
public:
    MarkupParser(const QString& text, QList<MarkupPiece>& out)
        : _text(text)
        , _out(out)
    {
        auto links = mdLinkPattern().globalMatch(_text);
        while (links.hasNext()) {
            const QRegularExpressionMatch m = links.next();
            _links.push_back({m.capturedStart(), m.capturedEnd(), m.captured(1)});
        }
        auto urls = urlPattern().globalMatch(_text);
        while (urls.hasNext()) {
            const QRegularExpressionMatch m = urls.next();
            QString matched = m.captured();
            while (!matched.isEmpty() && QStringView(u".,!?;:)]}*~_").contains(matched.back())) {
                matched.chop(1);
            }
            _urls.push_back({m.capturedStart(), m.capturedStart() + matched.size(), QString()});
        }
    }

    void run()
    {
        const qsizetype end = _text.size();
        qsizetype c = 0;
        while (c < end) {
            const Marker* chosen = nullptr;
            qsizetype open = -1;
            qsizetype close = -1;
            for (const Marker& marker : kMarkers) {
                const qsizetype o = _find(marker.token, c);
                if (o < 0) {
                    continue;
                }
                const qsizetype contentStart = o + marker.token.size();
                const qsizetype cl = _find(marker.token, contentStart);
                if (cl < 0 || cl == contentStart) {
                    continue;
                }
                if (!chosen || o < open || (o == open && marker.token.size() > chosen->token.size())) {
                    chosen = &marker;
                    open = o;
                    close = cl;
                }
            }
            if (!chosen) {
                _plain(c, end);
                return;
            }
            if (open > c) {
                _plain(c, open);
            }
            const qsizetype contentStart = open + chosen->token.size();
            const QString content = _text.mid(contentStart, close - contentStart);
            switch (chosen->kind) {
            case MarkupKind::text:
                parseMarkup(content, _out);
                break;
            case MarkupKind::code:
                _out.push_back({content, false});
                break;
            case MarkupKind::spoiler: {
                QList<MarkupPiece> inner;
                parseMarkup(content, inner);
                QString joined;
                for (const MarkupPiece& p : inner) {
                    joined += p.text;
                }
                _out.push_back({joined, true});
                break;
            }
            }
            c = close + chosen->token.size();
        }
    }

private:
    bool _guarded(qsizetype pos) const
    {
        for (const auto* spans : {&_links, &_urls}) {
            for (const Span& s : *spans) {
                if (pos >= s.start && pos < s.end) {
                    return true;
                }
            }
        }
        return false;
    }

    qsizetype _find(QLatin1String token, qsizetype from) const
    {
        for (qsizetype at = _text.indexOf(token, from); at >= 0; at = _text.indexOf(token, at + 1)) {
            if (!_guarded(at)) {
                return at;
            }
        }
        return -1;
    }

    // The stretch with Markdown links shown as their labels.
    void _plain(qsizetype from, qsizetype to)
    {
        qsizetype pos = from;
        for (const Span& link : _links) {
            if (link.start < from || link.end > to) {
                continue;
            }
            if (link.start > pos) {
                _out.push_back({_text.mid(pos, link.start - pos), false});
            }
            parseMarkup(link.label, _out);
            pos = link.end;
        }
        if (pos < to) {
            _out.push_back({_text.mid(pos, to - pos), false});
        }
    }

    const QString& _text;
    QList<MarkupPiece>& _out;
    std::vector<Span> _links;
    std::vector<Span> _urls;
};

void parseMarkup(const QString& text, QList<MarkupPiece>& out)
{
    if (text.isEmpty()) {
        return;
    }
    MarkupParser(text, out).run();
}

QList<MarkupPiece> markupPieces(const QString& text)
{
    QList<MarkupPiece> out;
    if (text.isEmpty()) {
        return out;
    }
    if (!mayHaveMarkup(text)) {
        out.push_back({text, false});
        return out;
    }
    parseMarkup(stripQuotes(text), out);
    return out;
}

} // namespace

QString chatPlainPreview(const QString& text)
{
    QString joined;
    for (const MarkupPiece& p : markupPieces(text)) {
        joined += p.spoiler ? spoilerMask() : p.text;
    }
    return joined.replace(anySpace(), QStringLiteral(" ")).trimmed();
}

ChatSearchableView chatSearchableView(const QString& text)
{
    ChatSearchableView view;
    for (const MarkupPiece& p : markupPieces(text)) {
        ChatSearchableSegment s;
        s.spoiler = p.spoiler;
        s.plainStart = static_cast<int>(view.plainText.size());
        s.maskedStart = static_cast<int>(view.maskedText.size());
        view.plainText += p.text;
        view.maskedText += p.spoiler ? spoilerMask() : p.text;
        s.plainEnd = static_cast<int>(view.plainText.size());
        s.maskedEnd = static_cast<int>(view.maskedText.size());
        view.segments.push_back(s);
    }
    return view;
}

int ChatSearchableView::toMasked(int offset, bool isEnd) const
{
    for (const ChatSearchableSegment& s : segments) {
        const bool holds
            = isEnd ? (s.plainStart < offset && s.plainEnd >= offset) : (s.plainStart <= offset && s.plainEnd > offset);
        if (!holds) {
            continue;
        }
        if (s.spoiler) {
            return isEnd ? s.maskedEnd : s.maskedStart;
        }
        return s.maskedStart + (offset - s.plainStart);
    }
    return static_cast<int>(maskedText.size());
}

} // namespace quorvell
