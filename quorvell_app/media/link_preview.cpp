#include "media/link_preview.h"

#include "core/base64.h"
#include "core/json.h"

#include <QRegularExpression>

namespace quorvell {

namespace {

bool isUnsafeChar(char32_t c)
{
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E)
        || (c >= 0x2066 && c <= 0x2069);
}

bool isCyrillicHostChar(char32_t c)
{
    return c == U'-' || c == U'.' || (c >= U'0' && c <= U'9') || (c >= 0x0430 && c <= 0x044F) || c == 0x0451;
}

int utf8Length(const QString& text)
{
    return static_cast<int>(text.toUtf8().size());
}

} // namespace

std::optional<QString> cleanText(const QString& value, int maxScalars)
{
    QList<uint> scalars = value.toUcs4();
    QString spaced;
    spaced.reserve(value.size());
    for (uint c : scalars) {
        if (isUnsafeChar(c)) {
            spaced += QLatin1Char(' ');
        } else {
            const char32_t ch = c;
            spaced += QString::fromUcs4(&ch, 1);
        }
    }
    static const QRegularExpression kSpaces(QStringLiteral("\\s+"));
    QString text = spaced.replace(kSpaces, QStringLiteral(" ")).trimmed();
    if (text.isEmpty()) {
        return std::nullopt;
    }
    scalars = text.toUcs4();
    if (scalars.size() <= maxScalars) {
        return text;
    }
    scalars.resize(maxScalars);
    QString cut = QString::fromUcs4(reinterpret_cast<const char32_t*>(scalars.constData()), scalars.size());
    while (!cut.isEmpty() && cut.back().isSpace()) {
        cut.chop(1);
    }
    return cut;
}

std::optional<QString> cleanText(const Json& value, int maxScalars)
{
    if (!value.is_string()) {
        return std::nullopt;
    }
    return cleanText(QString::fromStdString(value.get<std::string>()), maxScalars);
}

QString displayHost(const QUrl& uri)
{
    QString host = uri.host(QUrl::FullyEncoded).trimmed().toLower();
    if (host.endsWith(QLatin1Char('.'))) {
        host.chop(1);
    }
    if (host.startsWith(QStringLiteral("www."))) {
        host = host.mid(4);
    }
    // QUrl keeps an international name in its ACE ("xn--") form; show an
    // all-Cyrillic name readably and leave every other one as it is.
    QString decoded
        = host.contains(QLatin1Char('%')) ? QUrl::fromPercentEncoding(host.toLatin1()) : QUrl::fromAce(host.toLatin1());
    decoded = decoded.toLower();
    if (decoded == host) {
        return host;
    }
    for (uint c : decoded.toUcs4()) {
        if (!isCyrillicHostChar(c)) {
            return host;
        }
    }
    return decoded;
}

bool looksLikeImage(const QByteArray& b)
{
    if (b.size() < 12) {
        return false;
    }
    return b.startsWith("\xFF\xD8\xFF") || b.startsWith("\x89PNG") || (b.startsWith("RIFF") && b.mid(8, 4) == "WEBP");
}

bool isEmpty(const LinkPreviewV1& p)
{
    return p.title.isEmpty() && p.desc.isEmpty() && (!p.thumb || p.thumb->isEmpty());
}

LinkPreviewV1 withoutThumbnail(const LinkPreviewV1& p)
{
    return LinkPreviewV1{p.url, p.site, p.title, p.desc, std::nullopt};
}

std::optional<LinkPreviewV1> linkPreviewFromJson(const Json& value)
{
    if (!value.is_object()) {
        return std::nullopt;
    }
    auto entry = [&](const char* key) -> const Json& {
        static const Json kNull;
        const Json* v = json::member(value, key);
        return v ? *v : kNull;
    };
    const auto url = cleanText(entry("url"), 2048);
    if (!url) {
        return std::nullopt;
    }
    const QUrl uri(*url, QUrl::StrictMode);
    const QString scheme = uri.scheme().toLower();
    if (!uri.isValid() || (scheme != QStringLiteral("http") && scheme != QStringLiteral("https"))
        || uri.host().isEmpty()) {
        return std::nullopt;
    }
    LinkPreviewV1 p;
    p.url = *url;
    p.site = cleanText(displayHost(uri), 120).value_or(uri.host());
    p.title = cleanText(entry("title"), 300).value_or(QString());
    p.desc = cleanText(entry("desc"), 600).value_or(QString());
    const Json& thumb = entry("thumb");
    if (thumb.is_string()) {
        const std::string text = thumb.get<std::string>();
        if (!text.empty() && text.size() <= static_cast<size_t>(kLinkPreviewMaxThumbB64Chars)) {
            const auto bytes = b64DecodeAny(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
            if (bytes && !bytes->isEmpty() && bytes->size() <= kLinkPreviewMaxThumbBytes && looksLikeImage(*bytes)) {
                p.thumb = *bytes;
            }
        }
    }
    if (isEmpty(p)) {
        return std::nullopt;
    }
    return p;
}

QString linkString(const QUrl& uri)
{
    return uri.toString(QUrl::FullyEncoded);
}

std::vector<ChatMessageLink> extractChatMessageLinks(const QString& text)
{
    std::vector<ChatMessageLink> links;
    static const QRegularExpression kCandidate(
        QStringLiteral("(?:https?://|www\\.)[^\\s<>\"`|]+"), QRegularExpression::CaseInsensitiveOption);
    auto it = kCandidate.globalMatch(text);
    while (it.hasNext()) {
        const auto m = it.next();
        QString candidate = m.captured(0);
        const qsizetype md = candidate.indexOf(QStringLiteral("]("));
        if (md >= 0) {
            candidate = candidate.left(md);
        }
        while (!candidate.isEmpty() && QStringLiteral(".,!?;:)]}*~_").contains(candidate.back())) {
            candidate.chop(1);
        }
        if (candidate.isEmpty()) {
            continue;
        }
        QString full = candidate;
        if (full.startsWith(QStringLiteral("www."), Qt::CaseInsensitive)) {
            full = QStringLiteral("https://") + full;
        }
        const QUrl uri(full, QUrl::TolerantMode);
        const QString scheme = uri.scheme().toLower();
        if (!uri.isValid() || uri.host().trimmed().isEmpty()
            || (scheme != QStringLiteral("http") && scheme != QStringLiteral("https"))) {
            continue;
        }
        const int start = static_cast<int>(m.capturedStart(0));
        links.push_back({start, start + static_cast<int>(candidate.size()), candidate, uri});
    }
    return links;
}

std::optional<ChatMessageLink> firstChatMessageLink(const QString& text)
{
    auto links = extractChatMessageLinks(text);
    if (links.empty()) {
        return std::nullopt;
    }
    return links.front();
}

std::optional<QUrl> linkPreviewTargetFor(const QString& messageText)
{
    const auto first = firstChatMessageLink(messageText);
    if (!first) {
        return std::nullopt;
    }
    const QString scheme = first->uri.scheme().toLower();
    if (scheme != QStringLiteral("http") && scheme != QStringLiteral("https")) {
        return std::nullopt;
    }
    return first->uri;
}

std::optional<LinkPreviewV1> linkPreviewForOutgoing(
    const std::optional<LinkPreviewV1>& preview, const QString& messageText)
{
    if (!preview) {
        return std::nullopt;
    }
    const auto target = linkPreviewTargetFor(messageText);
    if (!target || linkString(*target) != preview->url) {
        return std::nullopt;
    }
    auto sizeWith = [&](const LinkPreviewV1& p) {
        return utf8Length(messageText) + static_cast<int>(dumpJsonBytes(p.toJson()).size());
    };
    if (sizeWith(*preview) <= kLinkPreviewMaxOutgoingBytes) {
        return preview;
    }
    if (preview->thumb) {
        const LinkPreviewV1 bare = withoutThumbnail(*preview);
        if (!isEmpty(bare) && sizeWith(bare) <= kLinkPreviewMaxOutgoingBytes) {
            return bare;
        }
    }
    return std::nullopt;
}

std::optional<LinkPreviewV1> acceptIncomingLinkPreview(
    const std::optional<LinkPreviewV1>& preview, const QString& messageText)
{
    if (!preview) {
        return std::nullopt;
    }
    for (const auto& link : extractChatMessageLinks(messageText)) {
        if (linkString(link.uri) == preview->url) {
            return preview;
        }
    }
    return std::nullopt;
}

} // namespace quorvell
