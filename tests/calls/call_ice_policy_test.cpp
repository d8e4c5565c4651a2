#include "calls/call_ice_policy.h"

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

CallIceServerConfig server(std::initializer_list<const char*> urls)
{
    CallIceServerConfig s;
    for (const char* u : urls) {
        s.urls << QString::fromLatin1(u);
    }
    return s;
}

TEST(CallIceConfig, ReadingTheRelaysAnswer)
{
    const Json answer = Json::parse(R"({"ice_servers":[
        {"urls":"turn:relay.example:3478","username":" u ","credential":"c"},
        {"urls":["", " stun:relay.example:3478 ", null]},
        {"urls":7},
        "not an object"],
        "expires_at_ms": 5000.9, "policy":"  RELAY_ONLY "})");
    const CallIceConfigSnapshot s = CallIceConfigSnapshot::fromJson(answer);
    ASSERT_EQ(s.servers.size(), 2u);
    EXPECT_EQ(s.servers[0].urls, QStringList{QStringLiteral("turn:relay.example:3478")});
    EXPECT_EQ(s.servers[0].username, std::optional<QString>(QStringLiteral("u")));
    EXPECT_EQ(s.servers[1].urls, QStringList{QStringLiteral("stun:relay.example:3478")});
    EXPECT_EQ(s.expiresAtMs, std::optional<int64_t>(5000));
    EXPECT_EQ(s.policy, CallNetworkPolicy::relayOnly);
    EXPECT_EQ(CallIceConfigSnapshot::parsePolicy(QStringLiteral("direct")), CallNetworkPolicy::p2pPreferred);
    EXPECT_THROW(CallIceConfigSnapshot::fromJson(Json::parse(R"({"ice_servers":{}})")), std::invalid_argument);
    EXPECT_THROW(CallIceConfigSnapshot::fromJson(Json::parse(R"({"ice_servers":[{"urls":"turn:x","username":5}]})")),
        std::invalid_argument);
}

TEST(CallIceConfig, ExpiryOrderAndAdjustments)
{
    CallIceConfigSnapshot s;
    s.policy = CallNetworkPolicy::relayPreferred;
    s.servers = {server({"stun:a:3478"}), server({"turn:b:3478"}), server({"turns:c:443"})};
    s.expiresAtMs = 1000;
    const Json ordered = s.toRtcIceServers();
    EXPECT_EQ(ordered.dump(), R"([{"urls":"turn:b:3478"},{"urls":"turns:c:443"},{"urls":"stun:a:3478"}])");
    EXPECT_FALSE(s.isExpired(999));
    const auto pruned = s.pruneExpiredCredentials(1000);
    EXPECT_EQ(pruned.policy, CallNetworkPolicy::p2pPreferred);
    ASSERT_EQ(pruned.servers.size(), 1u);
    EXPECT_TRUE(pruned.servers[0].isStun());
    CallIceConfigSnapshot relayOnly = s;
    relayOnly.policy = CallNetworkPolicy::relayOnly;
    EXPECT_TRUE(relayOnly.pruneExpiredCredentials(2000).servers.empty());
    EXPECT_TRUE(CallIceConfigSnapshot{}.isExpired(0)) << "an empty snapshot is expired";

    EXPECT_EQ(applyCallAddressPrivacy(s, true).policy, CallNetworkPolicy::relayOnly);
    const auto stealth = applyCallStealth(s, true);
    ASSERT_EQ(stealth.servers.size(), 1u);
    EXPECT_EQ(stealth.servers[0].urls, QStringList{QStringLiteral("turns:c:443")});
    struct Tls {
        const char* url;
        bool ok;
    };
    for (const Tls& t : {Tls{"TURNS:relay.example:443?transport=tcp", true}, Tls{"turns:relay.example:5349", false},
             Tls{"turn:relay.example:443", false}, Tls{"turns:relay.example", false}}) {
        EXPECT_EQ(CallIceServerConfig::isTlsTurnOn443(QString::fromLatin1(t.url)), t.ok) << t.url;
    }

    CallIceConfigSnapshot none;
    none.policy = CallNetworkPolicy::relayOnly;
    EXPECT_EQ(validateIceConfigForSession(none),
        std::optional<QString>(QStringLiteral("relay_only policy active but no usable TURN servers are available")));
    const auto fallback = augmentIceConfigWithFallback(none, QUrl(QStringLiteral("https://relay.example:8443/api")));
    EXPECT_EQ(fallback.policy, CallNetworkPolicy::p2pPreferred);
    ASSERT_EQ(fallback.servers.size(), 1u);
    EXPECT_EQ(fallback.servers[0].urls, QStringList{QStringLiteral("stun:relay.example:3478")});
    EXPECT_TRUE(fallbackStunServersFor(QUrl()).empty());

    CallIceConfigSnapshot p2p = s;
    p2p.policy = CallNetworkPolicy::p2pPreferred;
    EXPECT_EQ(optimizeIceConfigForConnectivity(p2p, true).policy, CallNetworkPolicy::relayPreferred);
    EXPECT_EQ(optimizeIceConfigForConnectivity(p2p, false).policy, CallNetworkPolicy::p2pPreferred);
}

TEST(CallIceConfig, PeerConnectionConfiguration)
{
    const Json servers = Json::parse(R"([{"urls":[" turn:b:3478 ",null,""],"username":" u ","credential":""},
        {"urls":["stun:a","stun:c"]}])");
    const Json config = buildPeerConnectionConfiguration(servers, QStringLiteral(" RELAY "));
    EXPECT_EQ(config.dump(),
        R"({"iceServers":[{"urls":"turn:b:3478","username":"u"},{"urls":["stun:a","stun:c"]}],)"
        R"("sdpSemantics":"unified-plan","iceTransportPolicy":"relay"})");
    EXPECT_FALSE(
        shouldApplyRuntimeIceConfiguration(servers, QStringLiteral("relay"), servers, QStringLiteral(" Relay")));
    EXPECT_TRUE(shouldApplyRuntimeIceConfiguration(servers, QStringLiteral("relay"), servers, QStringLiteral("all")));
    EXPECT_EQ(normalizeIceTransportPolicy(QStringLiteral("anything")), QStringLiteral("all"));
}

} // namespace
} // namespace quorvell::test
