// Which path carries a request: each path kind, blocked paths, the race
// between paths, and the answers the proxy gives itself.

#include "transport_proxy/proxy_fixture.h"

#include "proxy/race.h"
#include "servers/socks5_server.h"
#include "servers/tls_relay.h"

#include <gtest/gtest.h>

#include <future>

namespace brisolt {
namespace {

using namespace std::chrono_literals;
using test::ClientHeaders;
using test::FakeTor;
using test::kUpstreamNames;
using test::ProxyTest;
namespace ts = quorvell::testsrv;

// ---- each path kind reaches the upstream and names itself ------------------

struct KindCase {
    const char* kind;
};

class PathKindTest : public ProxyTest, public ::testing::WithParamInterface<KindCase> { };

TEST_P(PathKindTest, ForwardsOverThePathAndTagsTheResponse)
{
    const std::string kind = GetParam().kind;
    std::unique_ptr<ts::TlsRelay> relay;
    std::unique_ptr<ts::Socks5Server> socks;
    auto tor = std::make_shared<FakeTor>();
    std::string base = "https://relay.real:" + P(); // not resolvable: only the path's own route works
    std::string paths;
    std::string wantHost = "relay.real:" + P();
    std::string wantTarget = "/v1/x";
    if (kind == "direct") {
        base = "https://relay.test:" + P();
        paths = R"([{"kind":"direct"}])";
        wantHost = "relay.test:" + P();
    } else if (kind == "ip") {
        paths = R"([{"kind":"ip","ip":"127.0.0.1"}])";
    } else if (kind == "mirror") {
        paths = R"([{"kind":"mirror","relay":"https://mirror.hidden:)" + P() + R"(/m/","ip":"127.0.0.1"}])";
        wantHost = "mirror.hidden:" + P();
        wantTarget = "/m/v1/x";
    } else if (kind == "cdn") {
        paths = R"([{"kind":"cdn","relay":"https://cdn.test:)" + P() + R"("}])";
        wantHost = "cdn.test:" + P();
    } else if (kind == "proxy") {
        relay = std::make_unique<ts::TlsRelay>(
            *ca, std::vector<std::string>{"relay-proxy.test"}, "127.0.0.1", upstream->port());
        paths = R"([{"kind":"proxy","host":"relay-proxy.test","port":)" + std::to_string(relay->port()) + "}]";
    } else if (kind == "socks") {
        socks = std::make_unique<ts::Socks5Server>(std::map<std::string, std::string>{{"relay.real", "127.0.0.1"}});
        paths = R"([{"kind":"socks","addr":")" + socks->addr() + R"("}])";
    } else if (kind == "tor") {
        tor::install(tor);
        paths = R"([{"kind":"tor"}])";
    }
    start(listOf(base, paths), [](Policy& p) {
        p.allow_socks = true;
        p.allow_tor = true;
    });

    auto res = test::httpRequest(proxy->port(), "GET", "/v1/x",
        {{"x-transport-token", proxy->token()}, {"x-quorvell-proxy-token", proxy->token()},
            {"x-transport-service", "relay"}, {"x-quorvell-upstream", "keys"}, {"vary", "ignored-request-header"}});
    ASSERT_EQ(res.status, 200) << kind;
    EXPECT_EQ(res.body, "ok");
    EXPECT_EQ(res.header("x-transport-path"), kind);
    EXPECT_EQ(res.header("x-quorvell-path"), kind);
    auto vary = res.all("vary");
    ASSERT_GE(vary.size(), 2u);
    EXPECT_EQ(vary[vary.size() - 2], "x-transport-service");
    EXPECT_EQ(vary.back(), "x-quorvell-upstream");

    auto seen = upstream->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, wantTarget);
    EXPECT_EQ(seen[0].header("host"), wantHost);
    for (const char* h :
        {"x-transport-token", "x-quorvell-proxy-token", "x-transport-service", "x-quorvell-upstream"}) {
        EXPECT_FALSE(seen[0].hasHeader(h)) << h;
    }
    if (socks) {
        EXPECT_EQ(socks->requests(), std::vector<std::string>{"relay.real:" + P()});
    }
    if (kind == "tor") {
        EXPECT_EQ(tor->asked, std::vector<std::string>{"relay.real:" + P()});
    }
    if (relay) {
        EXPECT_EQ(relay->connectionCount(), 1u);
    }
    EXPECT_EQ(proxy->policy().last_good, 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PathKindTest,
    ::testing::Values(KindCase{"direct"}, KindCase{"ip"}, KindCase{"mirror"}, KindCase{"cdn"}, KindCase{"proxy"},
        KindCase{"socks"}, KindCase{"tor"}),
    [](const auto& info) { return std::string(info.param.kind); });

TEST_F(ProxyTest, PlainHttpServiceTravelsInsideTheRelayTlsWithoutASecondLayer)
{
    ts::LoopbackServer plain;
    plain.route("GET", "/v1/x", [](const ts::RecordedRequest&) { return ts::Response::text(200, "plain"); });
    ts::TlsRelay relay(*ca, {"relay-proxy.test"}, "127.0.0.1", plain.port());
    start(listOf("http://relay.real:" + std::to_string(plain.port()),
        R"([{"kind":"proxy","host":"relay-proxy.test","port":)" + std::to_string(relay.port()) + "}]"));
    auto res = request();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "plain");
}

// ---- blocked paths ---------------------------------------------------------

TEST_F(ProxyTest, BlockedPathsFailWithTheirReasonAndTheNextPathWins)
{
    ts::TestCa otherCa;
    ts::LoopbackServer untrusted({true, &otherCa, kUpstreamNames});
    ts::LoopbackServer wrongName({true, ca, {"other.test"}});
    ts::Tarpit tarpit;
    struct Case {
        const char* name;
        std::string base;
        std::string error;
        std::function<std::size_t()> attempts; // connections the blocked server saw
    };
    const Case cases[] = {
        {"refused", "https://refused.test:" + std::to_string(ts::unusedPort()), "direct: Connection refused", {}},
        {"tarpit", "https://tarpit.test:" + std::to_string(tarpit.port()), "direct: timeout",
            [&] { return tarpit.connectionCount(); }},
        {"name failure", "https://blocked.test:" + P(), "direct: could not resolve to any address", {}},
        {"untrusted ca", "https://relay.test:" + std::to_string(untrusted.port()), "certificate verify failed",
            [&] { return untrusted.connectionCount(); }},
        {"wrong name", "https://relay.test:" + std::to_string(wrongName.port()), "certificate verify failed",
            [&] { return wrongName.connectionCount(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Alone, the path fails and its reason is the race's last error.
        start(listOf(c.base, R"([{"kind":"direct"}])"));
        auto res = request();
        EXPECT_EQ(res.status, 502);
        EXPECT_EQ(res.body, "all paths failed");
        EXPECT_TRUE(res.header("x-quorvell-path").empty());
        EXPECT_TRUE(logged("all paths failed: direct: "));
        EXPECT_TRUE(logged(c.error));
        EXPECT_EQ(proxy->policy().memory.networks.at("").failed_at_ms.count(0), 1u);
        proxy.reset();

        // With a working mirror behind it, the mirror carries the request and
        // the next request goes to it first.
        start(listOf(c.base, R"([{"kind":"direct"},{"kind":"mirror","relay":"https://mirror.test:)" + P() + R"("}])"));
        res = request();
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.header("x-quorvell-path"), "mirror");
        const std::size_t before = c.attempts ? c.attempts() : 0;
        EXPECT_EQ(proxy->policy().order(0), (std::vector<std::size_t>{1, 0}));
        res = request();
        EXPECT_EQ(res.header("x-quorvell-path"), "mirror");
        if (c.attempts) {
            EXPECT_EQ(c.attempts(), before) << "second request went straight to the mirror";
        }
        proxy.reset();
        std::lock_guard g(logLock);
        logs.clear();
    }
}

TEST_F(ProxyTest, UpstreamStatusesSteerTheMemory)
{
    upstream->route("GET", "/v1/s502", [](const ts::RecordedRequest&) { return ts::Response::withStatus(502); });
    upstream->route("GET", "/v1/s504", [](const ts::RecordedRequest&) { return ts::Response::withStatus(504); });
    upstream->route("GET", "/v1/s500", [](const ts::RecordedRequest&) { return ts::Response::withStatus(500); });
    upstream->route("GET", "/v1/s429", [](const ts::RecordedRequest&) { return ts::Response::withStatus(429, "7"); });
    start(listOf("https://relay.test:" + P(),
        R"([{"kind":"direct"},{"kind":"cdn","relay":"https://cdn.test:)" + P() + R"("}])"));
    struct Case {
        const char* target;
        int status;
        bool failure;
    } cases[] = {{"/v1/s502", 502, true}, {"/v1/s504", 504, true}, {"/v1/s500", 500, false}, {"/v1/s429", 429, false}};
    for (const auto& c : cases) {
        auto res = request("relay", c.target);
        EXPECT_EQ(res.status, c.status) << c.target;
        EXPECT_EQ(res.header("x-quorvell-path"), "direct") << "upstream replies pass with the path headers";
        auto mem = proxy->policy().memory.networks.at("");
        EXPECT_EQ(mem.failed_at_ms.count(0), c.failure ? 1u : 0u) << c.target;
        if (c.failure) {
            // Demoted: the next request goes over the cdn path.
            EXPECT_EQ(request().header("x-quorvell-path"), "cdn");
            proxy->update_policy([](Policy& p) {
                p.memory = {};
                p.last_good.reset();
            });
        }
    }
    EXPECT_EQ(request("relay", "/v1/s429").header("retry-after"), "7");
}

// ---- race -------------------------------------------------------------------

TEST_F(ProxyTest, StaggeredRaceLetsALaterPathWinAndDropsTheLoser)
{
    ts::Tarpit tarpit;
    start(listOf("https://tarpit.test:" + std::to_string(tarpit.port()),
              R"([{"kind":"direct"},{"kind":"cdn","relay":"https://cdn.test:)" + P() + R"("}])"),
        [](Policy& p) {
            p.race = Race{50, 3};
        });
    auto res = request();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("x-quorvell-path"), "cdn");
    EXPECT_EQ(tarpit.connectionCount(), 1u);
    auto mem = proxy->policy().memory.networks.at("");
    EXPECT_TRUE(mem.failed_at_ms.empty()) << "the aborted attempt is not recorded";
    EXPECT_EQ(mem.last_ok, 1u);
}

TEST_F(ProxyTest, TwoFailuresLeaveTheSecondErrorAndPathsWithoutTargetsAreSkipped)
{
    start(listOf("https://blocked.test:1",
              R"([{"kind":"mirror","keys":"https://k"},{"kind":"direct"},{"kind":"socks","addr":"localhost:1"}])"),
        [](Policy& p) { p.allow_socks = true; });
    auto res = request();
    EXPECT_EQ(res.status, 502);
    EXPECT_TRUE(logged("all paths failed: socks: socks addr"));
    EXPECT_FALSE(logged("all paths failed: direct"));

    proxy.reset();
    start(listOf("https://relay.test:" + P(), R"([{"kind":"mirror","keys":"https://k"}])"));
    res = request();
    EXPECT_EQ(res.body, "all paths failed");
    EXPECT_TRUE(logged("all paths failed: no path leads to this service"));
    EXPECT_EQ(upstream->connectionCount(), 0u);
}

TEST_F(ProxyTest, PolicyChangeDuringARaceDropsItsFailures)
{
    ts::Tarpit tarpit;
    start(listOf("https://tarpit.test:" + std::to_string(tarpit.port()), R"([{"kind":"direct"}])"));
    auto pending = std::async(std::launch::async, [this] { return request(); });
    ASSERT_TRUE(tarpit.waitForConnections(1, 5s));
    proxy->update_policy([](Policy& p) { switchNetwork(p, p.network_id); });
    EXPECT_EQ(pending.get().status, 502);
    EXPECT_TRUE(proxy->policy().memory.networks.empty());
}

TEST_F(ProxyTest, TorWithoutConnectorFailsAtOnceAndAHangingOneTimesOut)
{
    start(listOf("https://relay.test:" + P(), R"([{"kind":"tor"}])"), [](Policy& p) { p.allow_tor = true; });
    EXPECT_EQ(request().status, 502);
    EXPECT_TRUE(logged("all paths failed: tor: tor: no Tor connector installed"));
    auto tor = std::make_shared<FakeTor>();
    tor->hang = true;
    tor::install(tor);
    EXPECT_EQ(request().status, 502);
    EXPECT_TRUE(logged("all paths failed: tor: timeout"));
}

// ---- the proxy's own replies ------------------------------------------------

TEST_F(ProxyTest, OwnRepliesForBadRequests)
{
    start(listOf("https://relay.test:" + P(), R"([{"kind":"direct"}])"));
    const std::string t = proxy->token();
    struct Case {
        const char* name;
        ClientHeaders headers;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"nothing", {}, 403, "proxy token"},
        {"wrong main token, right alias",
            {{"x-transport-token", t + "x"}, {"x-quorvell-proxy-token", t}, {"x-quorvell-upstream", "relay"}}, 403,
            "proxy token"},
        {"one character short", {{"x-quorvell-proxy-token", t.substr(1)}, {"x-quorvell-upstream", "relay"}}, 403,
            "proxy token"},
        {"no service", {{"x-quorvell-proxy-token", t}}, 400, "service"},
        {"empty service",
            {{"x-quorvell-proxy-token", t}, {"x-transport-service", ""}, {"x-quorvell-upstream", "relay"}}, 400,
            "service"},
        {"unknown service", {{"x-quorvell-proxy-token", t}, {"x-quorvell-upstream", "nope"}}, 400, "unknown service"},
        {"capital service", {{"x-quorvell-proxy-token", t}, {"x-quorvell-upstream", "RELAY"}}, 200, "ok"},
    };
    for (const auto& c : cases) {
        auto res = test::httpRequest(proxy->port(), "GET", "/v1/x", c.headers);
        EXPECT_EQ(res.status, c.status) << c.name;
        EXPECT_EQ(res.body, c.body) << c.name;
        if (c.status != 200) {
            EXPECT_TRUE(res.header("x-transport-path").empty()) << c.name;
        }
    }
    // A refused request without a body keeps the connection usable.
    test::RawClient raw(proxy->port());
    raw.send("GET /v1/x HTTP/1.1\r\nHost: a\r\n\r\nGET /v1/x HTTP/1.1\r\nHost: a\r\n"
             "x-quorvell-proxy-token: "
        + t + "\r\nx-quorvell-upstream: relay\r\n\r\n");
    auto both = raw.readUntil("\r\n\r\nok");
    EXPECT_NE(both.find("403"), std::string::npos);
    EXPECT_NE(both.find("200 OK"), std::string::npos);
}

TEST_F(ProxyTest, NoUsablePathGives503)
{
    start(listOf("https://relay.test:" + P(), R"([{"kind":"tor"},{"kind":"socks","addr":"127.0.0.1:1"}])"));
    auto res = request();
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(res.body, "no paths");
}

} // namespace
} // namespace brisolt
