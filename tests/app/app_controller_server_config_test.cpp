// The signed server configuration reaching the controller's families: the
// server's transport switch stops and restarts the local proxy.

#include "app/app_controller.h"
#include "app/relay_client_session.h"
#include "app_controller_peer.h"

#include "server_config/config_test_signer.h"
#include "server_config/server_config_repository.h"

#include <QDateTime>

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

using Peer = AppControllerTestPeer;

class ScriptedConfigSource : public ServerConfigSource {
public:
    QCoro::Task<Json> getConfig() override
    {
        Json copy = document;
        co_return copy;
    }
    Json document = Json::object();
};

class NoIssuedAtYet : public ConfigIssuedAtStore {
public:
    QCoro::Task<std::optional<QString>> read() override { co_return std::nullopt; }
    QCoro::Task<void> write(QString) override { co_return; }
};

// A signed-in controller (on a refused server address) whose repository
// fetches the documents the test composes, signed with the test keys.
class ServerConfigTest : public ::testing::Test {
protected:
    ServerConfigTest()
        : rt(QDateTime::currentMSecsSinceEpoch())
    {
        rt.installPrefs();
        rt.prefs->setString(QStringLiteral("device_id"), QStringLiteral("dev-cfg-1"));
        rt.prefs->setString(QStringLiteral("profile_id"), QStringLiteral("prof-cfg-1"));
    }
    ~ServerConfigTest() override
    {
        if (controller) {
            rt.drive(controller->dispose());
        }
    }
    // loopback: servers on a closed loopback port, so the transport is not
    // blocked and the relay runtime binds; else a refused address.
    void start(bool loopback = false)
    {
        controller = std::make_unique<AppController>(rt.ctx);
        if (loopback) {
            Peer::setServers(*controller, QStringLiteral("http://127.0.0.1:1"), QStringLiteral("http://127.0.0.1:1"),
                QStringLiteral("ws://127.0.0.1:1/ws"));
        } else {
            // A refused address: nothing reaches a server.
            Peer::setUnreachableServers(*controller);
        }
        rt.drive(controller->init());
        Peer::config(*controller)
            .setRepositoryForTesting(std::make_unique<ServerConfigRepository>(
                rt.ctx, source, std::make_shared<NoIssuedAtYet>(), signer.keys()));
    }
    void serve(const std::vector<std::pair<std::string, Json>>& blocks)
    {
        Json doc = Json::object();
        signer.putPayload(doc, rt.nowMs());
        for (auto [name, block] : blocks) {
            block["issued_at_ms"] = rt.nowMs();
            signer.putBlock(doc, name, block);
        }
        source->document = doc;
    }
    void refresh() { rt.drive(controller->refreshServerConfigNow()); }
    Json block(const char* text) const { return *parseJson(std::string_view(text)); }
    std::optional<bool> pref(const char* key) const { return rt.prefs->getBool(QString::fromLatin1(key)); }

    TestRuntime rt;
    ConfigSigner signer;
    std::shared_ptr<ScriptedConfigSource> source = std::make_shared<ScriptedConfigSource>();
    std::unique_ptr<AppController> controller;
};

TEST_F(ServerConfigTest, TheServersTransportSwitchStopsAndRestartsTheProxyWithoutTouchingTheUsers)
{
    start();
    ASSERT_TRUE(controller->transportStatus().has_value());
    serve({{"transport", block(R"({"enabled":false,"report_enabled":true,"tor_enabled":false})")}});
    refresh();
    EXPECT_EQ(pref("transport_proxy_server_disabled_v1"), true);
    EXPECT_FALSE(pref("transport_proxy_disabled_v1").has_value());
    EXPECT_FALSE(controller->transportStatus().has_value());

    refresh(); // the same record: applied once
    EXPECT_EQ(rt.countLog(QStringLiteral("event=transport.flags_applied")), 1);

    serve({{"transport", block(R"({"enabled":true,"report_enabled":false,"tor_enabled":false})")}});
    refresh();
    EXPECT_FALSE(pref("transport_proxy_server_disabled_v1").has_value());
    EXPECT_TRUE(controller->transportStatus().has_value());
    EXPECT_FALSE(controller->transportReportsEnabled());
}

// The relay client's single-flight pull follows this device's rollout bucket,
// both when the runtime is bound and when a configuration is applied later.
TEST_F(ServerConfigTest, TheSingleFlightPullIsDecidedByThisDevicesBucketAtBindingAsOnApply)
{
    const QString profile = QStringLiteral("prof-cfg-1");
    std::array<int, Client2Flags::kCount> shares{};
    shares[static_cast<size_t>(Client2Feature::wakeSingleFlight)] = 50;
    const Client2Flags half = Client2Flags::fromShares(shares);
    // A device whose bucket differs from its profile's.
    QString device;
    for (int i = 0; i < 200 && device.isEmpty(); ++i) {
        const QString candidate = QStringLiteral("dev-cfg-%1").arg(i);
        if (half.enabledFor(Client2Feature::wakeSingleFlight, candidate)
            != half.enabledFor(Client2Feature::wakeSingleFlight, profile)) {
            device = candidate;
        }
    }
    ASSERT_FALSE(device.isEmpty());
    rt.prefs->setString(QStringLiteral("device_id"), device);
    const bool expected = half.enabledFor(Client2Feature::wakeSingleFlight, device);

    start(true);
    ASSERT_FALSE(controller->transportBlocked());
    serve({{"client2", block(R"({"wake_single_flight_share":50})")}});
    refresh();
    auto* session = dynamic_cast<RelayClientSession*>(Peer::relay(*controller));
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->client().forceInboxSingleFlight, expected);

    // A runtime bound after the configuration decides the same way.
    Peer::installRelay(*controller, nullptr);
    rt.drive(Peer::rebindRelayRuntime(*controller));
    session = dynamic_cast<RelayClientSession*>(Peer::relay(*controller));
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->client().forceInboxSingleFlight, expected);
}

} // namespace
} // namespace quorvell::test
