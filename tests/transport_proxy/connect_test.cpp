#include "proxy/connect.h"
#include "proxy/proxy.h"

#include <gtest/gtest.h>

namespace brisolt {
namespace {

TEST(TargetTest, FromBase)
{
    struct Case {
        const char* base;
        std::optional<Target> want;
    } cases[] = {
        {"https://[2001:db8::1]:8443/x/", Target{"2001:db8::1", "/x", std::nullopt, 8443, true}},
        {"HTTPS://relay.example", Target{"relay.example", "", std::nullopt, 443, true}},
        {"http://h:8080/api//?q=1", Target{"h", "/api", std::nullopt, 8080, false}},
        {"http://h/", Target{"h", "", std::nullopt, 80, false}},
        {"https://user@h:1/p#frag", Target{"h", "/p", std::nullopt, 1, true}},
        {"ftp://h/", std::nullopt},
        {"https:///path", std::nullopt},
        {"relay.example", std::nullopt},
        {"https://h:99999", std::nullopt},
        {"https://h x", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Target::from_base(c.base, std::nullopt), c.want) << c.base;
    }
    auto v6 = Target::from_base("https://[2001:db8::1]:8443/x/", std::nullopt);
    EXPECT_EQ(v6->addr(), "[2001:db8::1]:8443");
}

TEST(TargetTest, ResolveByKind)
{
    auto list = parseEndpointList(
        R"({"v":1,"issued_at_ms":1,"expires_at_ms":2,"logical":{"keys":"https://keys.example","relay":"https://relay.example:444/r"},)"
        R"("paths":[{"kind":"direct"},{"kind":"ip","ip":"10.0.0.1"},{"kind":"mirror","relay":"https://m.example/mr","ip":"10.0.0.2"},)"
        R"({"kind":"cdn","relay":"https://c.example"},{"kind":"proxy","host":"p"},{"kind":"socks","addr":"1.2.3.4:1"},)"
        R"({"kind":"tor"},{"kind":"mirror","relay":"ftp://bad"},{"kind":"cdn"}]})");
    struct Case {
        std::size_t index;
        std::optional<std::string> addr;
        std::string host;
        std::string basePath;
    } cases[] = {
        {0, "relay.example:444", "relay.example", "/r"},
        {1, "10.0.0.1:444", "relay.example", "/r"},
        {2, "10.0.0.2:443", "m.example", "/mr"},
        {3, "c.example:443", "c.example", ""},
        {4, "relay.example:444", "relay.example", "/r"},
        {5, "relay.example:444", "relay.example", "/r"},
        {6, "relay.example:444", "relay.example", "/r"},
        {7, std::nullopt, "", ""},
        {8, std::nullopt, "", ""},
    };
    for (const auto& c : cases) {
        auto t = Target::resolve(list, list.paths[c.index], "relay");
        ASSERT_EQ(t.has_value(), c.addr.has_value()) << c.index;
        if (t) {
            EXPECT_EQ(t->addr(), *c.addr) << c.index;
            EXPECT_EQ(t->host, c.host) << c.index;
            EXPECT_EQ(t->base_path, c.basePath) << c.index;
        }
    }
}

TEST(TargetTest, HostHeaderAndForwardTarget)
{
    EXPECT_EQ(hostHeaderValue(Target{"::1", "", std::nullopt, 443, true}), "[::1]");
    EXPECT_EQ(hostHeaderValue(Target{"::1", "", std::nullopt, 8443, true}), "[::1]:8443");
    EXPECT_EQ(hostHeaderValue(Target{"::1", "", std::nullopt, 443, false}), "[::1]:443");
    EXPECT_EQ(hostHeaderValue(Target{"h", "", "10.0.0.1", 80, false}), "h");

    struct Case {
        const char* target;
        const char* base;
        std::optional<std::string> want;
    } cases[] = {
        {"/a/b?x=1", "/api", "/api/a/b?x=1"},
        {"/a/b?x=1", "", "/a/b?x=1"},
        {"http://host:1/p?q", "/b", "/b/p?q"},
        {"http://host:1", "", "/"},
        {"http://host:1?q=1", "", "/?q=1"},
        {"host:443", "/b", "/b/"},
        {"*", "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(forwardTarget(c.target, c.base), c.want) << c.target;
    }
}

TEST(ProxyRulesTest, TokenServiceAndPeerChecks)
{
    EXPECT_TRUE(token_eq("abc", "abc"));
    EXPECT_FALSE(token_eq("abd", "abc"));
    EXPECT_FALSE(token_eq("ab", "abc"));
    auto t = makeToken();
    EXPECT_EQ(t.size(), 32u);
    EXPECT_EQ(
        t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
    EXPECT_NE(makeToken(), t);

    EXPECT_EQ(normalizeService("RELAY"), "relay");
    EXPECT_EQ(normalizeService("a b\tc"), "a b\tc");
    EXPECT_FALSE(normalizeService(""));
    EXPECT_FALSE(normalizeService("re\x7Flay"));
    EXPECT_FALSE(normalizeService("r\xC3\xA9"));

    EXPECT_TRUE(isLoopbackPeer(asio::ip::make_address("127.0.0.1")));
    EXPECT_TRUE(isLoopbackPeer(asio::ip::make_address("127.8.9.10")));
    EXPECT_TRUE(isLoopbackPeer(asio::ip::make_address("::1")));
    EXPECT_FALSE(isLoopbackPeer(asio::ip::make_address("10.0.0.1")));
    EXPECT_FALSE(isLoopbackPeer(asio::ip::make_address("::ffff:127.0.0.1")));
}

TEST(ConnectRulesTest, SocksAddressAndDnsNames)
{
    EXPECT_EQ(parseSocketAddress("127.0.0.1:1080")->port(), 1080);
    EXPECT_TRUE(parseSocketAddress("[::1]:9050")->address().is_v6());
    for (const char* bad : {"localhost:1080", "127.0.0.1", "::1:9050", "[127.0.0.1]:1", "1.2.3.4:70000", ""}) {
        EXPECT_FALSE(parseSocketAddress(bad)) << bad;
    }
    EXPECT_TRUE(isValidDnsName("relay.example.com"));
    EXPECT_TRUE(isValidDnsName("localhost"));
    for (const char* bad : {"", "a..b", "-a.b", "a-.b", "a b", "a.b."}) {
        EXPECT_FALSE(isValidDnsName(bad)) << bad;
    }
}

} // namespace
} // namespace brisolt
