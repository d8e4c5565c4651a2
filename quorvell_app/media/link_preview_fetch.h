#pragma once

// Turns a web link into a link preview: downloads the page, reads its title,
// description and image from the meta tags and shrinks the image to a small
// JPEG. Only public web servers are contacted. The host name is resolved
// once per request and the connection goes to the address that was checked
// (the Host header and the TLS name stay the link's), so a name that
// answers differently a moment later cannot steer the request to a private
// address; every redirect hop is checked again the same way. Previews are
// fetched only while the user has them on and the transport is direct: a
// fetch from the user's own address would reveal it to the site when a
// proxy or Tor is meant to hide it. Every failure gives no preview.

#include "models/link_preview_v1.h"

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <vector>

class QNetworkAccessManager;

namespace quorvell {

struct ParsedLinkPage {
    QString site;
    std::optional<QString> title;
    std::optional<QString> desc;
    std::optional<QUrl> image;
};

// What a fetch may do. Built by the owner from the user's preview switch and
// the transport settings.
struct LinkPreviewFetchPolicy {
    bool previewsEnabled = true;
    // False while requests are meant to leave through a proxy or Tor.
    bool directTransport = true;
    // Tests: loopback addresses and any port are allowed (other private
    // ranges stay refused).
    bool allowLoopbackForTests = false;
    // Replaces the system resolver (tests); answers the addresses of a name.
    std::function<QCoro::Task<std::vector<QHostAddress>>(QString host)> resolver;
};

class LinkPreviewFetcher {
public:
    static constexpr const char* kPageAccept = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.5";
    static constexpr const char* kImageAccept = "image/*";
    static constexpr const char* kUserAgent = "Mozilla/5.0 (compatible; QuorvellLinkPreview/1.0)";
    static constexpr int kMaxRequests = 4;
    static constexpr int kStepTimeoutMs = 5'000;
    static constexpr int64_t kPageLimitBytes = 393'216;
    static constexpr int64_t kImageLimitBytes = 3'145'728;
    static constexpr int64_t kMaxImagePixels = 40'000'000;
    static constexpr int kMaxThumbBytes = 49'152;

    // `network` may be none (a manager is made for the call).
    static QCoro::Task<std::optional<LinkPreviewV1>> fetch(
        QUrl uri, LinkPreviewFetchPolicy policy, QNetworkAccessManager* network = nullptr);

    static bool isSafeUri(const QUrl& uri, bool allowLoopbackForTests = false);
    // The vetted addresses of the URI's host, or none when it may not be
    // contacted (a refused address among them refuses the whole host).
    static QCoro::Task<std::optional<std::vector<QHostAddress>>> safeDestination(
        QUrl uri, LinkPreviewFetchPolicy policy);
    static bool isPrivateAddress(const QHostAddress& address);
    static bool isPrivateAddressBytes(const QByteArray& address);
    static std::optional<ParsedLinkPage> parseHtml(const QUrl& finalUri, const QString& page, const QUrl& requested);
    static std::optional<QByteArray> makeThumbnail(const QByteArray& bytes);
    static QString prettyHost(const QString& host);
    static QString _decodeEntities(const QString& text);
    static std::optional<QString> _metaContent(const QString& page, const QStringList& names);
};

} // namespace quorvell
