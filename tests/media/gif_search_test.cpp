#include "media/gif_search.h"

#include "support/coro_test.h"
#include "support/servers/loopback_server.h"

#include <gtest/gtest.h>

using namespace quorvell;
using namespace quorvell::test;

namespace {

std::string gifResult(const char* id, bool withPreview = true)
{
    std::string images = "{";
    if (withPreview) {
        images += "\"fixed_width_small\":{\"url\":\"https://media.example/" + std::string(id) + "/s.gif\"},";
    }
    images += "\"downsized\":{\"url\":\"https://media.example/" + std::string(id) + "/d.gif\"}}";
    return "{\"id\":\"" + std::string(id) + "\",\"images\":" + images + "}";
}

} // namespace

TEST(GifQueries, PlanTable)
{
    using A = GifQueryAttempt;
    const std::vector<std::pair<QString, std::vector<A>>> table{
        {QStringLiteral("Привет"), {{"hello", "en"}, {"привет", "ru"}}},
        {QStringLiteral("ёлка"), {{"елка", "ru"}, {"elka", "en"}}},
        {QStringLiteral("смешной кот"), {{"cat", "en"}, {"смешной кот", "ru"}}},
        {QStringLiteral("котенок"), {{"kitten", "en"}, {"котенок", "ru"}}},
        {QStringLiteral("  Funny   Cats "), {{"funny cats", "en"}}},
        {QStringLiteral("catЖ"), {{"catж", "ru"}, {"catzh", "en"}}},
        {QStringLiteral("   "), {}},
    };
    for (const auto& [query, plan] : table) {
        EXPECT_EQ(gifQueryPlan(query), plan) << query.toStdString();
    }
    EXPECT_EQ(gifTransliterate(QStringLiteral("Щука съела")), QStringLiteral("schuka sela"));
}

TEST(GifQueries, PagesFromFixtures)
{
    const std::string data = "[" + gifResult("a") + "," + gifResult("b", false) + "," + gifResult("c") + "]";
    auto page = parseGifPage(QByteArray::fromStdString("{\"data\":" + data + "}"), 0);
    EXPECT_FALSE(page.failed);
    ASSERT_EQ(page.items.size(), 2u);
    EXPECT_EQ(page.items[0].previewUrl, QStringLiteral("https://media.example/a/s.gif"));
    EXPECT_EQ(page.count, 3); // the skipped result still counts
    EXPECT_FALSE(page.hasMore);
    page = parseGifPage(
        QByteArray::fromStdString("{\"data\":" + data + ",\"pagination\":{\"total_count\":100,\"count\":10}}"), 90);
    EXPECT_EQ(page.count, 10);
    EXPECT_FALSE(page.hasMore);
    std::string thirty = "[";
    for (int i = 0; i < 30; ++i) {
        thirty += (i ? "," : "") + gifResult("x");
    }
    EXPECT_TRUE(parseGifPage(QByteArray::fromStdString("{\"data\":" + thirty + "]}"), 0).hasMore);
    EXPECT_TRUE(parseGifPage("[1,2]", 0).failed);
    EXPECT_TRUE(parseGifPage("{\"pagination\":{\"count\":\"3\"}}", 0).failed);
}

TEST(GifQueries, FetchAgainstTheLoopbackService)
{
    testsrv::LoopbackServer server;
    server.route("GET", "/api/v1/gifs/search", [](const testsrv::RecordedRequest&) {
        auto r = testsrv::Response::text(200, "{\"data\":[" + gifResult("q") + "]}");
        r.headers = {{"Content-Type", "application/json"}};
        return r;
    });
    server.route("GET", "/api/v1/gifs/trending",
        [](const testsrv::RecordedRequest&) { return testsrv::Response::withStatus(429); });
    GifServiceConfig config{QUrl(QString::fromStdString(server.baseUrl() + "/api")), QStringLiteral("k-1"), true};
    const auto page = runTask(fetchGifPage(config, 30, QStringLiteral(" котик "), QStringLiteral("ru")));
    ASSERT_FALSE(page.failed);
    EXPECT_EQ(page.items.size(), 1u);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target,
        "/api/v1/gifs/search?api_key=k-1&limit=30&offset=30&rating=pg-13&lang=ru&q=%D0%BA%D0%BE%D1%82%D0%B8%D0%BA");
    EXPECT_TRUE(runTask(fetchGifPage(config, 0, std::nullopt)).failed); // 429
    EXPECT_EQ(server.requests().at(1).target, "/api/v1/gifs/trending?api_key=k-1&limit=30&rating=pg-13&lang=en");

    // Not configured (no key): nothing is sent.
    GifServiceConfig empty{config.apiBase, QString(), true};
    EXPECT_FALSE(empty.configured());
    EXPECT_TRUE(runTask(fetchGifPage(empty, 0, QStringLiteral("cat"))).failed);
    EXPECT_EQ(server.requestCount(), 2u);
}

TEST(GifRecents, RecordRules)
{
    const RecentGif a{QStringLiteral("https://m/a.gif"), QStringLiteral("https://m/A.gif")};
    const RecentGif b{QStringLiteral("https://m/b.gif"), QStringLiteral("https://m/B.gif")};
    auto list
        = withRecentGif({a, b}, RecentGif{QStringLiteral(" https://m/new.gif "), QStringLiteral("https://m/B.gif")});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].previewUrl, QStringLiteral("https://m/new.gif"));
    EXPECT_EQ(list[1], a);
    EXPECT_EQ(
        withRecentGif(list, RecentGif{QStringLiteral("http://m/x.gif"), QStringLiteral("https://m/x.gif")}), list);
    for (int i = 0; i < 12; ++i) {
        list = withRecentGif(
            list, RecentGif{QStringLiteral("https://m/%1").arg(i), QStringLiteral("https://m/F%1").arg(i)});
    }
    EXPECT_EQ(list.size(), 8u);
    EXPECT_EQ(decodeRecentGifs(encodeRecentGifs(list)), list);
    const QString longUrl = QStringLiteral("https://m/") + QString(2049 - 10, QLatin1Char('x'));
    EXPECT_EQ(decodeRecentGifs(
                  QStringLiteral("[{\"p\":\"%1\",\"f\":\"https://m/f\"},{\"p\":\"https://m/p\",\"f\":\"https://m/f\"}]")
                      .arg(longUrl))
                  .size(),
        1u);
    EXPECT_TRUE(decodeRecentGifs(QStringLiteral("[{\"p\":1,\"f\":\"https://m/f\"}]")).empty());
    EXPECT_EQ(recentGifsKvKey(QStringLiteral(" p-1 ")), QStringLiteral("gifrec:p-1"));
}
