#include "media/link_preview.h"
#include "media/link_preview_fetch.h"

#include "core/base64.h"
#include "core/json.h"

#include <QBuffer>
#include <QImage>

#include <gtest/gtest.h>

using namespace quorvell;

namespace {

const QByteArray kPngStart = QByteArray("\x89PNG\r\n\x1A\n", 8) + QByteArray(8, 'p');

} // namespace

TEST(LinkPreviewRecord, ReadingCleansAndBoundsEveryField)
{
    Json j = {{"url", "HTTPS://Example.com/a"}, {"site", "evil.example"}, {"title", std::string(301, 'T') + "\u202E x"},
        {"desc", "line\u202Eone\n\n two"}};
    auto p = linkPreviewFromJson(j);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->site, QStringLiteral("example.com")); // the sender's label is never read
    EXPECT_EQ(p->title, QString(300, QLatin1Char('T')));
    EXPECT_EQ(p->desc, QStringLiteral("line one two"));

    j["title"] = "\x01\x02   ";
    j["desc"] = nullptr;
    EXPECT_FALSE(linkPreviewFromJson(j)); // url and site alone: empty

    const std::string gifB64 = b64EncodeStd(QByteArray("GIF89a-not-allowed"));
    const std::string pngB64 = b64EncodeStd(kPngStart);
    const std::string bigB64 = b64EncodeStd(kPngStart + QByteArray(49'153 - kPngStart.size(), 'x'));
    j["title"] = "kept";
    for (const auto& [thumb, kept] : {std::pair{gifB64, false}, {pngB64, true}, {bigB64, false},
             {std::string(65'541, 'A'), false}, {std::string("@@@"), false}}) {
        j["thumb"] = thumb;
        const auto withThumb = linkPreviewFromJson(j);
        ASSERT_TRUE(withThumb);
        EXPECT_EQ(withThumb->thumb.has_value(), kept) << thumb.substr(0, 10);
    }
    for (const char* url : {"ftp://example.com/", "https:///nohost", "javascript:alert(1)"}) {
        EXPECT_FALSE(linkPreviewFromJson(Json{{"url", url}, {"title", "t"}})) << url;
    }
}

TEST(LinkPreviewRecord, DisplayHost)
{
    EXPECT_EQ(displayHost(QUrl(QStringLiteral("https://WWW.Example.COM./x"))), QStringLiteral("example.com"));
    EXPECT_EQ(displayHost(QUrl(QStringLiteral("https://пример.рф/"))), QStringLiteral("пример.рф"));
    const QString mixed = displayHost(QUrl(QStringLiteral("https://пример-shop.рф/")));
    EXPECT_TRUE(mixed.startsWith(QStringLiteral("xn--"))) << mixed.toStdString();
}

TEST(LinkPreviewRecord, OutgoingAndIncomingPolicies)
{
    const QString text = QStringLiteral("see https://a.example/x and https://b.example/y");
    LinkPreviewV1 first{
        QStringLiteral("https://a.example/x"), QStringLiteral("a.example"), QStringLiteral("A"), {}, std::nullopt};
    LinkPreviewV1 second{
        QStringLiteral("https://b.example/y"), QStringLiteral("b.example"), QStringLiteral("B"), {}, std::nullopt};
    EXPECT_EQ(linkPreviewForOutgoing(first, text), first);
    EXPECT_FALSE(linkPreviewForOutgoing(second, text)); // only the first link counts
    EXPECT_EQ(acceptIncomingLinkPreview(second, text), second); // any visible link
    EXPECT_FALSE(acceptIncomingLinkPreview(first, QStringLiteral("no link here")));

    // Exactly at the limit goes out whole; one byte more drops the thumbnail.
    LinkPreviewV1 heavy = first;
    heavy.thumb = kPngStart;
    const int withThumb = static_cast<int>(dumpJsonBytes(heavy.toJson()).size());
    const QString base = QStringLiteral("https://a.example/x ");
    const QString exact = base + QString(kLinkPreviewMaxOutgoingBytes - withThumb - base.size(), QLatin1Char('z'));
    EXPECT_EQ(linkPreviewForOutgoing(heavy, exact), heavy);
    const auto bare = linkPreviewForOutgoing(heavy, exact + QLatin1Char('z'));
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->thumb);
    LinkPreviewV1 onlyThumb = heavy;
    onlyThumb.title.clear();
    const int onlyThumbSize = static_cast<int>(dumpJsonBytes(onlyThumb.toJson()).size());
    EXPECT_FALSE(linkPreviewForOutgoing(
        onlyThumb, base + QString(kLinkPreviewMaxOutgoingBytes - onlyThumbSize - base.size() + 1, QLatin1Char('z'))));
}

TEST(LinkPreviewRecord, LinksInText)
{
    const auto links = extractChatMessageLinks(
        QStringLiteral("go to www.Example.com/path). or [x](https://md.example/a) and ftp://no.example"));
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(linkString(links[0].uri), QStringLiteral("https://www.example.com/path"));
    EXPECT_EQ(linkString(links[1].uri), QStringLiteral("https://md.example/a"));
}

TEST(LinkPreviewAddresses, RefusedRanges)
{
    const std::vector<std::pair<const char*, bool>> table{
        {"8.8.8.8", false},
        {"93.184.216.34", false},
        {"0.1.2.3", true},
        {"10.0.0.1", true},
        {"100.64.0.1", true},
        {"100.128.0.1", false},
        {"127.0.0.1", true},
        {"169.254.169.254", true},
        {"172.16.0.1", true},
        {"172.32.0.1", false},
        {"192.168.1.1", true},
        {"192.0.0.8", true},
        {"198.18.0.1", true},
        {"224.0.0.1", true},
        {"255.255.255.255", true},
        {"::", true},
        {"::1", true},
        {"::ffff:10.0.0.1", true},
        {"::ffff:8.8.8.8", false},
        {"fc00::1", true},
        {"fd12::1", true},
        {"fe80::1", true},
        {"ff02::1", true},
        {"2001:4860:4860::8888", false},
        // NAT64 reaches the embedded IPv4 address; IPv4-compatible and
        // site-local addresses are refused outright.
        {"64:ff9b::10.0.0.1", true},
        {"64:ff9b::7f00:1", true},
        {"64:ff9b::8.8.8.8", false},
        {"::127.0.0.1", true},
        {"::8.8.8.8", true},
        {"fec0::1", true},
        {"feff::1", true},
    };
    for (const auto& [text, priv] : table) {
        EXPECT_EQ(LinkPreviewFetcher::isPrivateAddress(QHostAddress(QString::fromLatin1(text))), priv) << text;
    }
    EXPECT_TRUE(LinkPreviewFetcher::isPrivateAddressBytes(QByteArray(5, '\0')));
}

TEST(LinkPreviewAddresses, UnsafeLinksNeedNoLookup)
{
    const std::vector<std::pair<const char*, bool>> table{
        {"https://example.com/", true},
        {"HTTP://example.com:80/", true},
        {"https://example.com:443/", true},
        {"https://example.com:8080/", false},
        {"https://user@example.com/", false},
        {"https://localhost/", false},
        {"https://printer.local/", false},
        {"https://nas.home.arpa/", false},
        {"https://router.lan/", false},
        {"https://intranet/", false},
        {"https://[::1]/", false},
        {"https://10.1.2.3/", false},
        {"https://8.8.8.8/", true},
        {"ftp://example.com/", false},
    };
    for (const auto& [text, safe] : table) {
        EXPECT_EQ(LinkPreviewFetcher::isSafeUri(QUrl(QString::fromLatin1(text))), safe) << text;
    }
}

TEST(LinkPreviewPage, MetaTagsAndEntities)
{
    const QUrl uri(QStringLiteral("https://www.news.example/story"));
    const QString page = QStringLiteral("<html><head><title>Plain &amp; title</title>"
                                        "<meta property=\"og:title\" content=\"  \">"
                                        "<meta name='twitter:title' content='Twitter &AMP; title &#x41; &#0; &eacute;'>"
                                        "<meta name=\"description\" content=\"Desc \n  on two lines\">"
                                        "<meta property=\"og:image:url\" content=\"/img/first.png\">"
                                        "<meta property=\"og:image\" content=\"https://cdn.example/second.png\">"
                                        "</head></html>");
    const auto parsed = LinkPreviewFetcher::parseHtml(uri, page, uri);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->site, QStringLiteral("news.example"));
    EXPECT_EQ(parsed->title, QStringLiteral("Twitter & title A &#0; &eacute;"));
    EXPECT_EQ(parsed->desc, QStringLiteral("Desc on two lines"));
    EXPECT_EQ(parsed->image, QUrl(QStringLiteral("https://www.news.example/img/first.png")));
    EXPECT_FALSE(LinkPreviewFetcher::parseHtml(uri, QStringLiteral("<html>nothing</html>"), uri));

    // A tag naming og:title by property counts as og:title only.
    const auto both = LinkPreviewFetcher::parseHtml(
        uri, QStringLiteral("<meta property=\"og:title\" name=\"description\" content=\"only og\">"), uri);
    ASSERT_TRUE(both);
    EXPECT_EQ(both->title, QStringLiteral("only og"));
    EXPECT_FALSE(both->desc);
}

TEST(LinkPreviewPage, Thumbnails)
{
    QImage clear(40, 20, QImage::Format_ARGB32);
    clear.fill(Qt::transparent);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    clear.save(&buffer, "png");
    const auto thumb = LinkPreviewFetcher::makeThumbnail(png);
    ASSERT_TRUE(thumb);
    const QImage back = QImage::fromData(*thumb);
    EXPECT_EQ(back.size(), QSize(40, 20));
    EXPECT_GT(qGray(back.pixel(20, 10)), 245); // transparent became white

    QImage wide(5000, 100, QImage::Format_RGB32);
    wide.fill(Qt::darkGreen);
    QByteArray jpeg;
    QBuffer wb(&jpeg);
    wb.open(QIODevice::WriteOnly);
    wide.save(&wb, "jpeg");
    EXPECT_EQ(QImage::fromData(*LinkPreviewFetcher::makeThumbnail(jpeg)).width(), 640);
    EXPECT_FALSE(LinkPreviewFetcher::makeThumbnail("not an image"));
}
