// The start-up transport policy, the transport report and the link readers.

#include "core/json.h"
#include "transport/transport_core.h"
#include "transport/transport_paths.h"
#include "transport/transport_policy.h"
#include "transport/transport_report.h"

#include <gtest/gtest.h>

using namespace quorvell;

namespace {

QUrl u(const char* text)
{
    return QUrl(QString::fromUtf8(text));
}

} // namespace

// Plain http and ws reach only this machine: the host must be a loopback
// address or "localhost", never a name that merely starts like one.
TEST(TransportPolicy, LoopbackHostTable)
{
    const struct {
        const char* host;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", true},
        {"127.255.10.2", true},
        {" LOCALHOST ", true},
        {"::1", true},
        {"[::1]", true},
        {"127.example.net", false},
        {"127.0.0.1.nip.io", false},
        {"127.1", false},
        {"128.0.0.1", false},
        {"10.0.0.1", false},
        {"192.168.1.2", false},
        {"::2", false},
        {"::ffff:127.0.0.1", false},
        {"localhost.evil.com", false},
        {"", false},
        {"0x7f.0.0.1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TransportPolicy::_isLoopbackHost(QString::fromUtf8(c.host)), c.loopback) << c.host;
    }
}

TEST(TransportPolicy, SchemesAndReason)
{
    EXPECT_TRUE(
        TransportPolicy::evaluate(u("https://k.example"), u("https://r.example"), u("wss://r.example/ws")).allowed);
    EXPECT_TRUE(
        TransportPolicy::evaluate(u("http://127.0.0.1:8080"), u("http://localhost:9"), u("ws://[::1]:7/ws")).allowed);

    const auto remote = TransportPolicy::evaluate(u("http://127.example.net"), u("https://r"), u("wss://r"));
    EXPECT_FALSE(remote.allowed);
    EXPECT_TRUE(remote.reason->contains(u"Keys URL is insecure in release build: http://127.example.net"));

    const auto two = TransportPolicy::evaluate(u("ftp://k"), u("http://10.0.0.1"), u("https://r"));
    EXPECT_EQ(*two.reason,
        "Transport policy blocked network startup. Keys URL has unsupported scheme \"ftp\": ftp://k | Relay HTTP URL "
        "is "
        "insecure in release build: http://10.0.0.1 | Relay WS URL has unsupported scheme \"https\": https://r. Use "
        "HTTPS/WSS, or (dev-only) pass -DQUORVELL_ALLOW_INSECURE_TRANSPORT=true when configuring the build.");
    EXPECT_EQ(*TransportPolicy::evaluate(u("k.example"), u("https://r"), u("wss://r")).reason,
        "Transport policy blocked network startup. Keys URL missing scheme: k.example. Use HTTPS/WSS, or (dev-only) "
        "pass -DQUORVELL_ALLOW_INSECURE_TRANSPORT=true when configuring the build.");
}

// The refusal's hint names a switch that works: a development build
// configured with it lets plain schemes through for any host, while a
// missing or unknown scheme still fails. CI builds the shipped
// configuration, which leaves it off.
TEST(TransportPolicy, TheInsecureTransportSwitchDoesWhatTheHintSays)
{
    EXPECT_FALSE(TransportPolicy::kAllowInsecureTransport);
    EXPECT_TRUE(
        TransportPolicy::_evaluate(u("http://10.0.0.1"), u("http://relay.example"), u("ws://relay.example/ws"), true)
            .allowed);
    EXPECT_FALSE(
        TransportPolicy::_evaluate(u("http://10.0.0.1"), u("http://relay.example"), u("ws://relay.example/ws"), false)
            .allowed);
    const auto still = TransportPolicy::_evaluate(u("ftp://k"), u("r.example"), u("wss://r"), true);
    EXPECT_EQ(*still.reason,
        "Transport policy blocked network startup. Keys URL has unsupported scheme \"ftp\": ftp://k | Relay HTTP URL "
        "missing scheme: r.example. Use HTTPS/WSS, or (dev-only) pass -DQUORVELL_ALLOW_INSECURE_TRANSPORT=true when "
        "configuring the build.");
}

TEST(TransportReport, CountryAndFailedKinds)
{
    EXPECT_EQ(TransportReport::countryFromLocale(QStringLiteral(" de ")), "DE");
    EXPECT_EQ(TransportReport::countryFromLocale(QStringLiteral("419")), "");
    EXPECT_EQ(TransportReport::countryFromLocale(std::nullopt), "");

    const int64_t now = 1'000'000'000;
    const Json paths = Json::parse(
        R"([{"kind":"direct"},{"kind":"socks","addr":"a"},{"kind":"proxy","host":"h"},{"kind":"proxy","host":"i"},{}])");
    const QString memory = QStringLiteral(R"({"networks":{"wifi":{"failed_at_ms":{
        "1":%1,"2":%2,"3":%3,"0":%4,"4":%1,"9":%1,"x":%1,"2b":"late"}}}})")
                               .arg(now - 5)
                               .arg(now - 86'400'000)
                               .arg(now - 10)
                               .arg(now - 86'400'001);
    EXPECT_EQ(TransportReport::failedKindsFromMemory(memory, "wifi", now, paths), QStringList({"proxy", "socks"}));
    EXPECT_TRUE(TransportReport::failedKindsFromMemory(memory, "cell", now, paths).isEmpty());
    EXPECT_TRUE(TransportReport::failedKindsFromMemory("not json", "wifi", now, paths).isEmpty());

    TransportReport r;
    r.build = 812;
    r.pathsFailed = {"proxy"};
    EXPECT_EQ(dumpJson(r.toJson()),
        R"({"build":812,"platform":"macos","net_kind":"other","path_used":"direct","paths_failed":["proxy"],"country_hint":""})");
}

TEST(TransportLinks, ProxyLinks)
{
    using P = std::optional<std::pair<QString, int>>;
    EXPECT_EQ(tryParseTransportProxyUri(u("quorvell://proxy#Relay.Example.org")), P({"relay.example.org", 443}));
    EXPECT_EQ(tryParseTransportProxyUri(u("quorvell://proxy#relay.example.org:8080")), P({"relay.example.org", 8080}));
    EXPECT_EQ(tryParseTransportProxyUri(u("https://quorvell.app/proxy/#a.b:99")), P({"a.b", 99}));
    EXPECT_EQ(tryParseTransportProxyUri(u("quorvell://proxy#relay.example.org:0")), std::nullopt);
    EXPECT_EQ(tryParseTransportProxyUri(u("quorvell://proxy#relay.example.org:7")), std::nullopt);
    EXPECT_EQ(tryParseTransportProxyUri(u("quorvell://proxy#relay.example.org:99999")), std::nullopt);
    EXPECT_EQ(tryParseTransportProxyUri(u("quorvell://proxy#localhost")), std::nullopt) << "one label";
    EXPECT_EQ(tryParseTransportProxyUri(u("https://elsewhere.example/proxy#a.b")), std::nullopt);
    EXPECT_EQ(tryParseTransportProxyUri(u("https://quorvell.app/other#a.b")), std::nullopt);
}

TEST(TransportLinks, EndpointLinks)
{
    const QByteArray doc = R"({"doc":"{}","sig_b64":"c2ln"})";
    const QString frag
        = QString::fromLatin1(doc.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    EXPECT_EQ(
        tryParseTransportEndpointsUri(QUrl(QStringLiteral("quorvell://endpoints#") + frag)), QString::fromUtf8(doc));
    EXPECT_EQ(tryParseTransportEndpointsUri(QUrl(QStringLiteral("quorvell://proxy#") + frag)), std::nullopt);
    const QString noSig = QString::fromLatin1(QByteArray(R"({"doc":"{}"})").toBase64(QByteArray::Base64UrlEncoding));
    EXPECT_EQ(tryParseTransportEndpointsUri(QUrl(QStringLiteral("quorvell://endpoints#") + noSig)), std::nullopt);
    EXPECT_EQ(tryParseTransportEndpointsUri(QUrl(QStringLiteral("quorvell://endpoints#") + QString(16385, u'A'))),
        std::nullopt);
    EXPECT_EQ(tryParseTransportEndpointsUri(QUrl(QStringLiteral("quorvell://endpoints#!!"))), std::nullopt);
}

TEST(TransportPathsRouting, OriginsAndDateTrust)
{
    EXPECT_EQ(TransportPaths::_origin(u("https://Keys.Example.org/v1")), "keys.example.org:443");
    EXPECT_EQ(TransportPaths::_origin(u("ws://r.example:8080/ws")), "r.example:8080");
    EXPECT_EQ(TransportPaths::_origin(u("http://r.example")), "r.example:80");
    EXPECT_EQ(TransportPaths::_origin(u("wss://r.example")), "r.example:443");
    EXPECT_TRUE(TransportPaths::trustsDateFrom(std::nullopt));
    EXPECT_TRUE(TransportPaths::trustsDateFrom(QString()));
    EXPECT_TRUE(TransportPaths::trustsDateFrom(QStringLiteral(" Direct ")));
    EXPECT_TRUE(TransportPaths::trustsDateFrom(QStringLiteral("ip")));
    for (const char* k : {"proxy", "socks", "tor", "cdn", "mirror"}) {
        EXPECT_FALSE(TransportPaths::trustsDateFrom(QString::fromLatin1(k))) << k;
    }
    EXPECT_EQ(TransportPaths::_issuedAtOf(R"({"issued_at_ms":12.9})"), 12);
    EXPECT_EQ(TransportPaths::_issuedAtOf(R"({"issued_at_ms":"12"})"), 0);
    EXPECT_EQ(TransportPaths::_issuedAtOf("[]"), 0);

    const QString list = TransportPaths::bootstrapListJson(
        {{"relay.example", "203.0.113.5"}}, u("https://keys.example/base/?q#f"), u("https://Relay.Example:8443/x/"));
    EXPECT_EQ(list,
        R"({"v":1,"issued_at_ms":0,"expires_at_ms":4102444800000,"logical":{"keys":"https://keys.example",)"
        R"("relay":"https://relay.example:8443"},"paths":[{"kind":"direct"},{"kind":"ip","ip":"203.0.113.5"}]})");
}

// This test program does not link the transport library: the binding finds
// nothing and the application runs without the proxy.
TEST(TransportCoreBinding, MissingLibraryGivesNone)
{
    EXPECT_FALSE(TransportCore::tryLoad().has_value());
}
