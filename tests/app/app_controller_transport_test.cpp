// The controller's transport paths with the real proxy library in the
// process: the user's proxy switch and the server's are kept apart, the
// user's network settings persist as the rules say and reach the running
// proxy, signed endpoint lists are checked under the first built-in key and
// then the second, and the daily report is built from the proxy's status.

#include "app/app_controller.h"
#include "app_controller_peer.h"

#include "core/base64.h"
#include "core/json.h"
#include "crypto/primitives.h"
#include "transport/transport_paths.h"
#include "transport/transport_report.h"

#include <QDateTime>

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

using Peer = AppControllerTestPeer;

// An endpoint list signed the way the publisher signs it.
QString signedList(const crypto::Ed25519KeyPair& key, int64_t issuedAtMs)
{
    const std::string doc = R"({"v":1,"issued_at_ms":)" + std::to_string(issuedAtMs)
        + R"(,"expires_at_ms":4102444800000,"logical":{"keys":"https://keys.invalid","relay":"https://relay.invalid"},)"
        + R"("paths":[{"kind":"direct"},{"kind":"socks","addr":"127.0.0.1:9"}]})";
    const QByteArray sig = crypto::ed25519Sign(key.seed, QByteArray::fromStdString("quorvell-endpoints-v1\n" + doc));
    Json w = Json::object();
    w["doc"] = doc;
    w["sig_b64"] = b64Encode(sig).toStdString();
    return QString::fromStdString(dumpJson(w));
}

class TransportPathsControllerTest : public ::testing::Test {
protected:
    TransportPathsControllerTest()
        : rt(QDateTime::currentMSecsSinceEpoch())
    {
        rt.installPrefs();
    }
    ~TransportPathsControllerTest() override
    {
        if (controller) {
            rt.drive(controller->dispose());
        }
    }
    void start()
    {
        controller = std::make_unique<AppController>(rt.ctx);
        // A refused key-server address: nothing here reaches a server.
        Peer::setUnreachableServers(*controller);
        rt.drive(controller->init());
    }
    std::optional<bool> pref(const char* key) const { return rt.prefs->getBool(QString::fromLatin1(key)); }
    TransportFlags flags(bool enabled, bool tor = false) const
    {
        TransportFlags f = TransportFlags::defaults();
        f.enabled = enabled;
        f.torEnabled = tor;
        return f;
    }
    bool running() const { return controller->transportStatus().has_value(); }
    Json policy() const { return *parseJson(controller->activeTransportPaths()->_policyJson().toStdString()); }

    TestRuntime rt;
    std::unique_ptr<AppController> controller;
};

TEST_F(TransportPathsControllerTest, TheServerTurningTheProxyBackOnKeepsTheUsersOwnSwitchOff)
{
    start();
    ASSERT_TRUE(running()); // started by init with the built-in list

    rt.drive(controller->setTransportPathsEnabled(false));
    EXPECT_EQ(pref("transport_proxy_disabled_v1"), true);
    EXPECT_FALSE(running());

    rt.drive(Peer::transportPaths(*controller)._applyTransportFlagsRecord(flags(false)));
    rt.drive(Peer::transportPaths(*controller)._applyTransportFlagsRecord(flags(true, true)));
    EXPECT_EQ(pref("transport_proxy_disabled_v1"), true); // the user's choice stands
    EXPECT_FALSE(pref("transport_proxy_server_disabled_v1").has_value());
    EXPECT_FALSE(controller->transportPathsEnabled());
    EXPECT_FALSE(running());

    rt.drive(controller->setTransportPathsEnabled(true));
    EXPECT_FALSE(pref("transport_proxy_disabled_v1").has_value());
    EXPECT_TRUE(running());
}

TEST_F(TransportPathsControllerTest, TheServerTurningTheProxyOffHoldsItOffUntilItTurnsItOnAgain)
{
    start();
    rt.drive(Peer::transportPaths(*controller)._applyTransportFlagsRecord(flags(false)));
    EXPECT_EQ(pref("transport_proxy_server_disabled_v1"), true);
    EXPECT_FALSE(pref("transport_proxy_disabled_v1").has_value());
    EXPECT_FALSE(running());
    rt.drive(controller->setTransportPathsEnabled(true));
    EXPECT_TRUE(controller->transportPathsUserEnabled());
    EXPECT_FALSE(running());

    // The same record again is not applied (nor logged) twice.
    rt.drive(Peer::transportPaths(*controller)._applyTransportFlagsRecord(flags(false)));
    EXPECT_EQ(rt.countLog(QStringLiteral("event=transport.flags_applied")), 1);

    rt.drive(Peer::transportPaths(*controller)._applyTransportFlagsRecord(flags(true)));
    EXPECT_FALSE(pref("transport_proxy_server_disabled_v1").has_value());
    EXPECT_TRUE(running());

    // Across a restart the server's switch still holds the proxy off.
    rt.drive(Peer::transportPaths(*controller)._applyTransportFlagsRecord(flags(false)));
    rt.drive(controller->dispose());
    start();
    EXPECT_FALSE(running());
}

TEST_F(TransportPathsControllerTest, SettingsAreStoredAsTheRulesSayAndReachTheRunningProxy)
{
    start();
    ASSERT_TRUE(running());
    rt.drive(controller->setTransportProxy(QStringLiteral("  Proxy.Example.ORG "), 8443));
    EXPECT_EQ(controller->transportProxyHost(), QStringLiteral("proxy.example.org"));
    EXPECT_EQ(controller->transportProxyPort(), 8443);
    rt.drive(controller->setTransportSocks(QStringLiteral(" 127.0.0.1:9050 ")));
    EXPECT_EQ(controller->transportSocksAddr(), QStringLiteral("127.0.0.1:9050"));
    const Json paths = controller->activeTransportPaths()->effectiveList().at("paths");
    EXPECT_NE(paths.dump().find("proxy.example.org"), std::string::npos) << paths.dump();
    EXPECT_NE(paths.dump().find("127.0.0.1:9050"), std::string::npos) << paths.dump();

    rt.drive(controller->setTransportProxy(QStringLiteral("   "), 9000));
    EXPECT_EQ(controller->transportProxyHost(), QString());
    EXPECT_FALSE(rt.prefs->containsKey(QStringLiteral("transport_proxy_port_v1")));
    EXPECT_EQ(controller->transportProxyPort(), 443);
    rt.drive(controller->setTransportSocks(QString()));
    EXPECT_FALSE(rt.prefs->containsKey(QStringLiteral("transport_socks_addr_v1")));

    // Tor stays off in the proxy while the server does not allow it.
    rt.drive(controller->setTransportTorAllowed(true));
    EXPECT_TRUE(controller->transportTorAllowed());
    EXPECT_EQ(policy().value("allow_tor", true), false);
    rt.drive(Peer::transportPaths(*controller)._applyTransportFlagsRecord(flags(true, true)));
    EXPECT_EQ(policy().value("allow_tor", false), true);
}

TEST_F(TransportPathsControllerTest, AnEndpointListOnlyTheSecondKeyVerifiesIsAcceptedAndCached)
{
    const auto first = crypto::ed25519Generate();
    const auto second = crypto::ed25519Generate();
    const auto stranger = crypto::ed25519Generate();
    start();
    Peer::transportPaths(*controller)
        .setEndpointKeysForTesting(
            {QString::fromLatin1(b64Encode(first.publicKey)), QString::fromLatin1(b64Encode(second.publicKey))});
    const int64_t issued = rt.nowMs() - 60'000;

    EXPECT_FALSE(rt.drive(controller->applyTransportEndpointsLink(signedList(stranger, issued))));
    EXPECT_TRUE(rt.drive(controller->applyTransportEndpointsLink(signedList(second, issued))));
    EXPECT_EQ(controller->activeTransportPaths()->issuedAtMs(), issued);
    const QString cached = rt.prefs->getString(QStringLiteral("transport_endpoints_cache_v1")).value_or(QString());
    EXPECT_TRUE(cached.contains(QString::number(issued))) << cached.toStdString();

    // The cached list is what the next start uses, and the memory is kept.
    rt.drive(controller->dispose());
    EXPECT_TRUE(rt.prefs->containsKey(QStringLiteral("transport_path_memory_v1")));
    start();
    ASSERT_TRUE(running());
    EXPECT_EQ(controller->activeTransportPaths()->issuedAtMs(), issued);
}

TEST_F(TransportPathsControllerTest, TheReportNamesTheDirectPathAndNothingRunsWithoutTheProxy)
{
    start();
    const auto report = controller->buildTransportReport(rt.nowMs());
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->platform, QStringLiteral("macos"));
    EXPECT_EQ(report->netKind, QStringLiteral("other"));
    EXPECT_EQ(report->pathUsed, QStringLiteral("direct"));
    EXPECT_TRUE(report->countryHint.isEmpty() || report->countryHint.size() == 2);

    rt.drive(controller->setTransportPathsEnabled(false));
    EXPECT_FALSE(controller->buildTransportReport(rt.nowMs()).has_value());
    // Reports follow the server's switch and the user's opt-out.
    EXPECT_TRUE(controller->transportReportsEnabled());
    rt.prefs->setBool(QStringLiteral("transport_report_optout_v1"), true);
    EXPECT_FALSE(controller->transportReportsEnabled());
}

} // namespace
} // namespace quorvell::test
