#include "media/link_preview_fetch.h"

#include "support/coro_test.h"
#include "support/servers/loopback_server.h"

#include <QBuffer>
#include <QImage>

#include <gtest/gtest.h>

#include <atomic>
#include <map>

using namespace quorvell;
using namespace quorvell::test;
using testsrv::RecordedRequest;
using testsrv::Response;

namespace {

Response html(const std::string& body, const std::string& type = "text/html; charset=utf-8")
{
    Response r = Response::text(200, body);
    r.headers = {{"Content-Type", type}};
    return r;
}

Response redirect(const std::string& location)
{
    Response r = Response::text(302, "redirect body must not be read");
    r.headers = {{"Location", location}};
    return r;
}

std::string pngBytes()
{
    QImage image(64, 32, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "png");
    return out.toStdString();
}

class LinkPreviewFetchTest : public ::testing::Test {
protected:
    LinkPreviewFetchTest()
    {
        policy.allowLoopbackForTests = true;
        // Names resolve by this table; every lookup is counted, so a test
        // sees how often a name was resolved.
        policy.resolver
            = [this](QString host) -> QCoro::Task<std::vector<QHostAddress>> { return resolveFor(this, host); };
    }

    static QCoro::Task<std::vector<QHostAddress>> resolveFor(LinkPreviewFetchTest* self, QString host)
    {
        ++self->lookups[host];
        std::vector<QHostAddress> out;
        const auto& answers = self->dns[host];
        if (!answers.empty()) {
            const size_t i = std::min<size_t>(self->lookups[host] - 1, answers.size() - 1);
            for (const auto& a : answers[i]) {
                out.emplace_back(QString::fromLatin1(a));
            }
        }
        co_return out;
    }

    QUrl url(const char* host, const std::string& path) const
    {
        return QUrl(QStringLiteral("http://%1:%2%3")
                        .arg(QLatin1String(host))
                        .arg(server.port())
                        .arg(QString::fromStdString(path)));
    }

    std::optional<LinkPreviewV1> fetch(const QUrl& uri)
    {
        return runTask(LinkPreviewFetcher::fetch(uri, policy), 20000);
    }

    testsrv::LoopbackServer server;
    LinkPreviewFetchPolicy policy;
    // host -> answers for the first, second, ... lookup (the last repeats)
    std::map<QString, std::vector<std::vector<const char*>>> dns{
        {QStringLiteral("pages.example"), {{"127.0.0.1"}}},
        {QStringLiteral("cdn.example"), {{"127.0.0.1"}}},
    };
    std::map<QString, int> lookups;
};

} // namespace

TEST_F(LinkPreviewFetchTest, PageWithImageThroughRedirects)
{
    const std::string port = std::to_string(server.port());
    server.route("GET", "/start", [](const RecordedRequest&) { return redirect("/hop2"); });
    server.route(
        "GET", "/hop2", [port](const RecordedRequest&) { return redirect("http://pages.example:" + port + "/hop3"); });
    server.route("GET", "/hop3", [](const RecordedRequest&) { return redirect("page"); });
    server.route("GET", "/page", [port](const RecordedRequest&) {
        return html("<title>Fallback</title><meta property=\"og:title\" content=\"Story &amp; more\">"
                    "<meta property=\"og:image\" content=\"http://cdn.example:"
            + port + "/pic.png\">");
    });
    server.route("GET", "/pic.png", [](const RecordedRequest&) { return html(pngBytes(), "image/png"); });

    const auto preview = fetch(url("pages.example", "/start"));
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->url, url("pages.example", "/start").toString(QUrl::FullyEncoded)); // the requested link
    EXPECT_EQ(preview->title, QStringLiteral("Story & more"));
    EXPECT_EQ(preview->site, QStringLiteral("pages.example"));
    ASSERT_TRUE(preview->thumb);
    EXPECT_EQ(QImage::fromData(*preview->thumb).size(), QSize(64, 32));

    // Every request went to the checked address with the link's own name.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0].header("Host"), "pages.example:" + port);
    EXPECT_EQ(requests[4].header("Host"), "cdn.example:" + port);
    EXPECT_EQ(requests[0].header("User-Agent"), LinkPreviewFetcher::kUserAgent);
    EXPECT_EQ(requests[4].header("Accept"), "image/*");
}

TEST_F(LinkPreviewFetchTest, RefusedDestinationsAndLimits)
{
    const std::string port = std::to_string(server.port());
    server.route("GET", "/to-private", [](const RecordedRequest&) { return redirect("http://10.0.0.1/admin"); });
    server.route("GET", "/to-internal-name",
        [port](const RecordedRequest&) { return redirect("http://internal.example:" + port + "/page"); });
    server.route("GET", "/loop", [](const RecordedRequest&) { return redirect("/loop"); });
    server.route("GET", "/json", [](const RecordedRequest&) { return html("{\"title\":\"x\"}", "application/json"); });
    server.route("GET", "/big", [](const RecordedRequest&) {
        return html(std::string(393'216, ' ') + "<meta property=\"og:title\" content=\"too late\">");
    });
    server.route("GET", "/bare", [](const RecordedRequest&) {
        Response r = Response::text(200, "<title>No type</title>");
        r.headers.clear();
        return r;
    });
    dns[QStringLiteral("internal.example")] = {{"10.1.2.3"}};
    dns[QStringLiteral("mixed.example")] = {{"127.0.0.1", "192.168.1.5"}};

    EXPECT_FALSE(fetch(url("pages.example", "/to-private")));
    EXPECT_FALSE(fetch(url("pages.example", "/to-internal-name")));
    EXPECT_FALSE(fetch(url("pages.example", "/loop")));
    EXPECT_EQ(server.requestCount(), 2u + 4u); // the loop stopped after four requests
    EXPECT_FALSE(fetch(url("mixed.example", "/bare")));
    EXPECT_FALSE(fetch(url("pages.example", "/json")));
    EXPECT_FALSE(fetch(url("pages.example", "/big")));
    const auto bare = fetch(url("pages.example", "/bare"));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->title, QStringLiteral("No type"));
    for (const auto& r : server.requests()) {
        EXPECT_NE(r.path(), "/admin");
    }
}

TEST_F(LinkPreviewFetchTest, RebindingNameCannotRedirectTheConnection)
{
    server.route("GET", "/page", [](const RecordedRequest&) { return html("<title>Public page</title>"); });
    // Vetted as loopback (allowed in tests), then the name answers a private
    // address: the request must still go where the check looked.
    dns[QStringLiteral("rebind.example")] = {{"127.0.0.1"}, {"10.9.9.9"}};
    const auto preview = fetch(url("rebind.example", "/page"));
    ASSERT_TRUE(preview);
    EXPECT_EQ(lookups[QStringLiteral("rebind.example")], 1);
    EXPECT_EQ(server.requests().at(0).header("Host"), "rebind.example:" + std::to_string(server.port()));

    // The reverse order is refused before any connection.
    dns[QStringLiteral("rebind2.example")] = {{"10.9.9.9"}, {"127.0.0.1"}};
    EXPECT_FALSE(fetch(url("rebind2.example", "/page")));
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(LinkPreviewFetchTest, NoFetchWhileOffOrNotDirect)
{
    server.route("GET", "/page", [](const RecordedRequest&) { return html("<title>t</title>"); });
    policy.directTransport = false; // a proxy or Tor is configured
    EXPECT_FALSE(fetch(url("pages.example", "/page")));
    policy.directTransport = true;
    policy.previewsEnabled = false;
    EXPECT_FALSE(fetch(url("pages.example", "/page")));
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_TRUE(lookups.empty());
}
