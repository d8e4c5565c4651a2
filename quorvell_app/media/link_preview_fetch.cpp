#include "media/link_preview_fetch.h"

#include "core/worker_run.h"
#include "media/link_preview.h"

#include <QBuffer>
#include <QHostInfo>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPainter>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>
#include <QtEndian>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include <chrono>
#include <memory>

namespace quorvell {

namespace {

QString normalizedHost(const QUrl& uri)
{
    QString host = uri.host().trimmed().toLower();
    if (host.endsWith(QLatin1Char('.'))) {
        host.chop(1);
    }
    return host;
}

bool isPrivateV4(const uint8_t* a)
{
    return a[0] == 0 || a[0] == 10 || a[0] == 127 || (a[0] == 100 && a[1] >= 64 && a[1] <= 127)
        || (a[0] == 169 && a[1] == 254) || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168)
        || (a[0] == 192 && a[1] == 0 && a[2] == 0) || (a[0] == 198 && (a[1] == 18 || a[1] == 19)) || a[0] >= 224;
}

QByteArray addressBytes(const QHostAddress& address)
{
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        const quint32 v = address.toIPv4Address();
        QByteArray b(4, '\0');
        qToBigEndian<quint32>(v, b.data());
        return b;
    }
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        const Q_IPV6ADDR v6 = address.toIPv6Address();
        return QByteArray(reinterpret_cast<const char*>(v6.c), 16);
    }
    return {};
}

struct LinkResponse {
    int status = 0;
    QString location;
    QString contentType;
    QByteArray body;
    QUrl finalUri;
};

// One request to one vetted address. Bodies of answers that are not 2xx
// are never read: the transfer is cut as soon as the head is in.
QCoro::Task<std::optional<LinkResponse>> requestOnce(
    QNetworkAccessManager* network, QUrl uri, QHostAddress address, QByteArray accept, int64_t limit)
{
    QUrl target = uri;
    target.setHost(address.toString());
    QNetworkRequest request(target);
    QString hostHeader = normalizedHost(uri);
    if (uri.port() != -1) {
        hostHeader += QLatin1Char(':') + QString::number(uri.port());
    }
    request.setRawHeader("Host", hostHeader.toUtf8());
    request.setRawHeader("Accept", accept);
    request.setRawHeader("User-Agent", LinkPreviewFetcher::kUserAgent);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setPeerVerifyName(normalizedHost(uri));
    // Idle limit: the head and every chunk must come within 5 s.
    request.setTransferTimeout(LinkPreviewFetcher::kStepTimeoutMs);

    auto state = std::make_shared<LinkResponse>();
    auto done = std::make_shared<bool>(false);
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> reply(
        network->get(request), [](QNetworkReply* r) { r->deleteLater(); });
    QNetworkReply* raw = reply.get();
    QObject::connect(raw, &QNetworkReply::metaDataChanged, raw, [raw, state] {
        state->status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        state->location = QString::fromUtf8(raw->rawHeader("Location"));
        state->contentType = QString::fromUtf8(raw->rawHeader("Content-Type")).toLower();
        if (state->status < 200 || state->status > 299) {
            raw->abort();
        }
    });
    QObject::connect(raw, &QNetworkReply::readyRead, raw, [raw, state, limit, done] {
        if (*done) {
            return;
        }
        const int64_t room = limit - state->body.size();
        const QByteArray chunk = raw->read(std::max<int64_t>(room, 0));
        state->body += chunk;
        if (state->body.size() >= limit) {
            *done = true; // what arrived up to the limit is used
            raw->abort();
        }
    });
    if (!raw->isFinished()) {
        co_await qCoro(raw, &QNetworkReply::finished, std::chrono::milliseconds(120'000));
    }
    if (state->status == 0) {
        co_return std::nullopt;
    }
    if (state->status >= 200 && state->status <= 299 && !*done && raw->error() != QNetworkReply::NoError) {
        co_return std::nullopt;
    }
    if (state->status >= 200 && state->status <= 299 && !*done) {
        state->body += raw->read(std::max<int64_t>(limit - state->body.size(), 0));
    }
    state->finalUri = uri;
    LinkResponse copy = *state;
    co_return copy;
}

// One resource with checked redirects: at most four requests, each to an
// address vetted just before it.
QCoro::Task<std::optional<LinkResponse>> getChecked(
    QNetworkAccessManager* network, QUrl uri, QByteArray accept, int64_t limit, LinkPreviewFetchPolicy policy)
{
    for (int i = 0; i < LinkPreviewFetcher::kMaxRequests; ++i) {
        const auto addresses = co_await LinkPreviewFetcher::safeDestination(uri, policy);
        if (!addresses || addresses->empty()) {
            co_return std::nullopt;
        }
        auto response = co_await requestOnce(network, uri, addresses->front(), accept, limit);
        if (!response) {
            co_return std::nullopt;
        }
        if (response->status >= 300 && response->status <= 399) {
            if (response->location.trimmed().isEmpty()) {
                co_return std::nullopt;
            }
            uri = uri.resolved(QUrl(response->location.trimmed()));
            continue;
        }
        if (response->status >= 200 && response->status <= 299) {
            co_return response;
        }
        co_return std::nullopt;
    }
    co_return std::nullopt;
}

QString cleanHtmlText(const QString& text)
{
    static const QRegularExpression kTags(QStringLiteral("<[^>]+>"));
    static const QRegularExpression kSpaces(QStringLiteral("\\s+"));
    QString t = text;
    t.replace(kTags, QStringLiteral(" "));
    t.replace(kSpaces, QStringLiteral(" "));
    return LinkPreviewFetcher::_decodeEntities(t.trimmed());
}

std::map<QString, QString> tagAttributes(const QString& tag)
{
    static const QRegularExpression kAttr(QStringLiteral("([a-z_:.\\-]+)\\s*=\\s*(\"|')(.*?)\\2"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    std::map<QString, QString> attrs;
    auto it = kAttr.globalMatch(tag);
    while (it.hasNext()) {
        const auto m = it.next();
        attrs[m.captured(1).toLower()] = m.captured(3);
    }
    return attrs;
}

std::optional<QString> firstNonEmpty(std::initializer_list<std::optional<QString>> candidates)
{
    for (const auto& c : candidates) {
        if (c && !c->trimmed().isEmpty()) {
            return c->trimmed();
        }
    }
    return std::nullopt;
}

std::optional<QString> htmlTitle(const QString& page)
{
    static const QRegularExpression kTitle(QStringLiteral("<title[^>]*>(.*?)</title>"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    const auto m = kTitle.match(page);
    if (!m.hasMatch() || m.captured(1).trimmed().isEmpty()) {
        return std::nullopt;
    }
    return cleanHtmlText(m.captured(1));
}

} // namespace

QString LinkPreviewFetcher::prettyHost(const QString& host)
{
    QString h = host.trimmed().toLower();
    if (h.startsWith(QStringLiteral("www."))) {
        h = h.mid(4);
    }
    return h;
}

bool LinkPreviewFetcher::isPrivateAddressBytes(const QByteArray& bytes)
{
    const auto* a = reinterpret_cast<const uint8_t*>(bytes.constData());
    if (bytes.size() == 4) {
        return isPrivateV4(a);
    }
    if (bytes.size() != 16) {
        return true;
    }
    bool zeroTo9 = true;
    for (int i = 0; i < 10; ++i) {
        zeroTo9 = zeroTo9 && a[i] == 0;
    }
    bool allZero = zeroTo9 && a[10] == 0 && a[11] == 0 && a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] == 0;
    if (allZero) {
        return true;
    }
    if (zeroTo9 && a[10] == 0xFF && a[11] == 0xFF) {
        return isPrivateV4(a + 12); // IPv4-mapped
    }
    // IPv4-compatible (::a.b.c.d, deprecated): nothing legitimate uses it,
    // and a stack may still route it to the embedded IPv4 address.
    if (zeroTo9 && a[10] == 0 && a[11] == 0) {
        return true;
    }
    // NAT64 (64:ff9b::/96): the gateway forwards to the embedded IPv4 address.
    static const uint8_t kNat64[12] = {0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
    if (std::equal(a, a + 12, kNat64)) {
        return isPrivateV4(a + 12);
    }
    if (a[0] == 0xFF || (a[0] & 0xFE) == 0xFC) {
        return true;
    }
    // Link-local FE80::/10 and the deprecated site-local FEC0::/10.
    if (a[0] == 0xFE && ((a[1] & 0xC0) == 0x80 || (a[1] & 0xC0) == 0xC0)) {
        return true;
    }
    return false;
}

bool LinkPreviewFetcher::isPrivateAddress(const QHostAddress& address)
{
    if (address.isLoopback() || address.isLinkLocal() || address.isMulticast()) {
        return true;
    }
    return isPrivateAddressBytes(addressBytes(address));
}

bool LinkPreviewFetcher::isSafeUri(const QUrl& uri, bool allowLoopbackForTests)
{
    const QString scheme = uri.scheme().toLower();
    if (scheme != QStringLiteral("http") && scheme != QStringLiteral("https")) {
        return false;
    }
    if (!uri.userInfo().isEmpty()) {
        return false;
    }
    if (uri.port() != -1 && uri.port() != 80 && uri.port() != 443 && !allowLoopbackForTests) {
        return false;
    }
    const QString host = normalizedHost(uri);
    if (host.isEmpty() || host == QStringLiteral("localhost")) {
        return false;
    }
    for (const char* suffix : {".localhost", ".local", ".internal", ".lan", ".home.arpa"}) {
        if (host.endsWith(QLatin1String(suffix))) {
            return false;
        }
    }
    if (!host.contains(QLatin1Char('.'))) {
        return false;
    }
    QHostAddress literal;
    if (literal.setAddress(host)) {
        if (allowLoopbackForTests && literal.isLoopback()) {
            return true;
        }
        return !isPrivateAddress(literal);
    }
    return true;
}

QCoro::Task<std::optional<std::vector<QHostAddress>>> LinkPreviewFetcher::safeDestination(
    QUrl uri, LinkPreviewFetchPolicy policy)
{
    if (!isSafeUri(uri, policy.allowLoopbackForTests)) {
        co_return std::nullopt;
    }
    const QString host = normalizedHost(uri);
    QHostAddress literal;
    if (literal.setAddress(host)) {
        co_return std::vector<QHostAddress>{literal};
    }
    std::vector<QHostAddress> addresses;
    if (policy.resolver) {
        addresses = co_await policy.resolver(host);
    } else {
        // The timer ends the wait: after 5 s, or at once when the answer
        // comes (the callback restarts it with no delay).
        auto info = std::make_shared<std::optional<QHostInfo>>();
        auto wake = std::make_unique<QTimer>();
        wake->setSingleShot(true);
        wake->start(kStepTimeoutMs);
        QTimer* wakeRaw = wake.get();
        const int id = QHostInfo::lookupHost(host, wakeRaw, [info, wakeRaw](const QHostInfo& result) {
            *info = result;
            wakeRaw->start(0);
        });
        co_await *wake;
        if (!*info) {
            QHostInfo::abortHostLookup(id);
            co_return std::nullopt;
        }
        for (const auto& a : (*info)->addresses()) {
            addresses.push_back(a);
        }
    }
    if (addresses.empty()) {
        co_return std::nullopt;
    }
    for (const auto& a : addresses) {
        const bool loopbackAllowed = policy.allowLoopbackForTests && a.isLoopback();
        if (!loopbackAllowed && isPrivateAddress(a)) {
            co_return std::nullopt;
        }
    }
    co_return addresses;
}

QString LinkPreviewFetcher::_decodeEntities(const QString& text)
{
    static const QRegularExpression kEntity(QStringLiteral("&(#x?[0-9a-fA-F]+|[a-zA-Z]+);"));
    QString out;
    qsizetype last = 0;
    auto it = kEntity.globalMatch(text);
    while (it.hasNext()) {
        const auto m = it.next();
        out += text.mid(last, m.capturedStart(0) - last);
        last = m.capturedEnd(0);
        const QString inner = m.captured(1).toLower();
        static const std::map<QString, QString> kNamed{{QStringLiteral("amp"), QStringLiteral("&")},
            {QStringLiteral("lt"), QStringLiteral("<")}, {QStringLiteral("gt"), QStringLiteral(">")},
            {QStringLiteral("quot"), QStringLiteral("\"")}, {QStringLiteral("apos"), QStringLiteral("'")},
            {QStringLiteral("#39"), QStringLiteral("'")}, {QStringLiteral("nbsp"), QStringLiteral(" ")}};
        if (auto hit = kNamed.find(inner); hit != kNamed.end()) {
            out += hit->second;
            continue;
        }
        bool ok = false;
        uint code = 0;
        if (inner.startsWith(QStringLiteral("#x"))) {
            code = inner.mid(2).toUInt(&ok, 16);
        } else if (inner.startsWith(QLatin1Char('#'))) {
            code = inner.mid(1).toUInt(&ok, 10);
        }
        if (ok && code >= 1 && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF)) {
            const char32_t c = code;
            out += QString::fromUcs4(&c, 1);
        } else {
            out += m.captured(0);
        }
    }
    out += text.mid(last);
    return out;
}

std::optional<QString> LinkPreviewFetcher::_metaContent(const QString& page, const QStringList& names)
{
    QStringList wanted;
    for (const auto& n : names) {
        wanted << n.toLower();
    }
    static const QRegularExpression kMeta(QStringLiteral("<meta\\b[^>]*>"), QRegularExpression::CaseInsensitiveOption);
    auto it = kMeta.globalMatch(page);
    while (it.hasNext()) {
        const auto attrs = tagAttributes(it.next().captured(0));
        QString key;
        for (const char* k : {"property", "name", "itemprop"}) {
            if (auto hit = attrs.find(QLatin1String(k)); hit != attrs.end()) {
                key = hit->second.toLower();
                break;
            }
        }
        if (!wanted.contains(key)) {
            continue;
        }
        auto content = attrs.find(QStringLiteral("content"));
        if (content != attrs.end() && !content->second.trimmed().isEmpty()) {
            return cleanHtmlText(content->second);
        }
    }
    return std::nullopt;
}

std::optional<ParsedLinkPage> LinkPreviewFetcher::parseHtml(
    const QUrl& finalUri, const QString& page, const QUrl& requested)
{
    const auto title = firstNonEmpty({_metaContent(page, {QStringLiteral("og:title")}),
        _metaContent(page, {QStringLiteral("twitter:title")}), htmlTitle(page)});
    const auto desc = firstNonEmpty({_metaContent(page, {QStringLiteral("og:description")}),
        _metaContent(page, {QStringLiteral("twitter:description")}),
        _metaContent(page, {QStringLiteral("description")})});
    const auto imageText
        = firstNonEmpty({_metaContent(page, {QStringLiteral("og:image"), QStringLiteral("og:image:url")}),
            _metaContent(page, {QStringLiteral("twitter:image"), QStringLiteral("twitter:image:src")})});
    std::optional<QUrl> image;
    if (imageText) {
        const QUrl resolved = finalUri.resolved(QUrl(*imageText));
        if (resolved.isValid() && isSafeUri(resolved, true)) {
            image = resolved;
        }
    }
    if ((!title || title->isEmpty()) && (!desc || desc->isEmpty()) && !image) {
        return std::nullopt;
    }
    ParsedLinkPage parsed;
    parsed.site = cleanText(displayHost(requested), 120).value_or(prettyHost(requested.host()));
    parsed.title = title ? cleanText(*title, 300) : std::nullopt;
    parsed.desc = desc ? cleanText(*desc, 600) : std::nullopt;
    parsed.image = image;
    return parsed;
}

std::optional<QByteArray> LinkPreviewFetcher::makeThumbnail(const QByteArray& bytes)
{
    QBuffer in;
    in.setData(bytes);
    in.open(QIODevice::ReadOnly);
    QImageReader reader(&in);
    const QSize declared = reader.size();
    if (declared.isValid() && static_cast<int64_t>(declared.width()) * declared.height() > kMaxImagePixels) {
        return std::nullopt;
    }
    QImage image = reader.read();
    if (image.isNull() || static_cast<int64_t>(image.width()) * image.height() > kMaxImagePixels) {
        return std::nullopt;
    }
    if (image.hasAlphaChannel()) {
        QImage flat(image.size(), QImage::Format_RGB32);
        flat.fill(Qt::white);
        QPainter p(&flat);
        p.drawImage(0, 0, image);
        p.end();
        image = flat;
    }
    for (const int width : {640, 480, 320}) {
        const QImage scaled = image.width() > width ? image.scaledToWidth(width, Qt::SmoothTransformation) : image;
        for (const int quality : {72, 58, 44}) {
            QByteArray out;
            QBuffer buffer(&out);
            buffer.open(QIODevice::WriteOnly);
            QImageWriter writer(&buffer, "jpeg");
            writer.setQuality(quality);
            if (writer.write(scaled) && out.size() <= kMaxThumbBytes) {
                return out;
            }
        }
    }
    return std::nullopt;
}

QCoro::Task<std::optional<LinkPreviewV1>> LinkPreviewFetcher::fetch(
    QUrl uri, LinkPreviewFetchPolicy policy, QNetworkAccessManager* network)
{
    if (!policy.previewsEnabled || !policy.directTransport) {
        co_return std::nullopt;
    }
    std::unique_ptr<QNetworkAccessManager> own;
    if (!network) {
        own = std::make_unique<QNetworkAccessManager>();
        // No proxy detection: the policy above already said the path is direct.
        own->setProxy(QNetworkProxy::NoProxy);
        network = own.get();
    }
    QPointer<QNetworkAccessManager> guard(network);
    try {
        const auto page = co_await getChecked(network, uri, kPageAccept, kPageLimitBytes, policy);
        if (!page || !guard) {
            co_return std::nullopt;
        }
        if (!page->contentType.isEmpty() && !page->contentType.contains(QStringLiteral("html"))
            && !page->contentType.contains(QStringLiteral("xml"))) {
            co_return std::nullopt;
        }
        if (page->body.isEmpty()) {
            co_return std::nullopt;
        }
        const QString text = QString::fromUtf8(page->body);
        const auto parsed = parseHtml(page->finalUri, text, uri);
        if (!parsed) {
            co_return std::nullopt;
        }
        std::optional<QByteArray> thumb;
        if (parsed->image) {
            const auto image = co_await getChecked(network, *parsed->image, kImageAccept, kImageLimitBytes, policy);
            if (guard && image && !image->body.isEmpty()
                && (image->contentType.isEmpty() || image->contentType.startsWith(QStringLiteral("image/")))) {
                const QByteArray body = image->body;
                std::function<std::optional<QByteArray>()> job = [body] { return makeThumbnail(body); };
                thumb = co_await runOnWorker<std::optional<QByteArray>>(std::move(job));
            }
        }
        LinkPreviewV1 preview{
            linkString(uri), parsed->site, parsed->title.value_or(QString()), parsed->desc.value_or(QString()), thumb};
        if (isEmpty(preview)) {
            co_return std::nullopt;
        }
        co_return preview;
    } catch (...) {
        co_return std::nullopt;
    }
}

} // namespace quorvell
