// The signed server configuration in the controller: when the bootstrap
// runs, and what applying each family does (the proxy switch, the sticky
// group-call encryption requirement, the background gate).

#include "app/app_controller.h"
#include "app_controller_peer.h"

#include "server_config/config_test_signer.h"
#include "server_config/server_config_repository.h"
#include "sessions/session_manager_v3.h"
#include "storage/app_db.h"
#include "storage/app_db_kv.h"

#include <QDateTime>

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

using Peer = AppControllerTestPeer;

class ScriptedConfigSource : public ServerConfigSource {
public:
    QCoro::Task<Json> getConfig() override
    {
        if (fail) {
            throw std::runtime_error("key server unreachable");
        }
        Json copy = document;
        co_return copy;
    }
    Json document = Json::object();
    bool fail = false;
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
    // withRepository: the test's own repository; else a key server that
    // refuses connections on the loopback (no name lookup, no answer).
    void start(bool withRepository = true)
    {
        controller = std::make_unique<AppController>(rt.ctx);
        if (withRepository) {
            // A refused address: nothing reaches a server.
            Peer::setUnreachableServers(*controller);
        } else {
            Peer::setServers(*controller, QStringLiteral("http://127.0.0.1:1"), QStringLiteral("http://127.0.0.1:1"),
                QStringLiteral("ws://127.0.0.1:1/ws"));
        }
        rt.drive(controller->init());
        if (withRepository) {
            Peer::installServerConfig(*controller,
                std::make_unique<ServerConfigRepository>(
                    rt.ctx, source, std::make_shared<NoIssuedAtYet>(), signer.keys()));
        }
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

TEST_F(ServerConfigTest, TheBootstrapRunsOnceAndNeverForAProfileThatOnlyExistsHere)
{
    rt.prefs->setString(QStringLiteral("profile_id"), QStringLiteral("LOCAL-abc"));
    start(false);
    rt.drive(controller->runServerConfigBootstrap());
    EXPECT_FALSE(Peer::hasServerConfig(*controller));
    rt.drive(controller->refreshServerConfigNow()); // no repository: nothing
    EXPECT_FALSE(Peer::hasServerConfig(*controller));
    rt.drive(controller->dispose());

    // A real profile: the bootstrap makes the repository once, even though
    // its fetch fails (the key server is not there).
    rt.prefs->setString(QStringLiteral("profile_id"), QStringLiteral("prof-cfg-1"));
    start(false);
    rt.drive(controller->runServerConfigBootstrap());
    ASSERT_TRUE(Peer::hasServerConfig(*controller));
    const void* first = Peer::serverConfig(*controller);
    rt.drive(controller->runServerConfigBootstrap());
    EXPECT_EQ(Peer::serverConfig(*controller), first);
}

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

TEST_F(ServerConfigTest, GroupCallEncryptionOnceRequiredStaysRequiredAcrossRestarts)
{
    start();
    serve({{"calls", block(R"({"group_calls_enabled":true,"e2ee_required":true})")}});
    refresh();
    EXPECT_TRUE(controller->callFlags().e2eeRequired);

    serve({{"calls", block(R"({"group_calls_enabled":true,"e2ee_required":false})")}});
    refresh();
    EXPECT_FALSE(controller->rolloutFlags().call.e2eeRequired); // as applied
    EXPECT_TRUE(controller->callFlags().e2eeRequired); // as the calls read it

    rt.drive(controller->dispose());
    start();
    refresh();
    EXPECT_TRUE(controller->callFlags().e2eeRequired);
}

TEST_F(ServerConfigTest, TheBackgroundGateFollowsTheClient3BlockOnceARefreshReachesIt)
{
    start();
    auto& switches = RatchetSessionManagerV3::switches(rt.ctx);
    // A refresh that never reaches the block changes neither the switch nor the gate.
    switches.ratchetCasEnabled.store(true);
    source->fail = true;
    refresh();
    rt.drainEvents();
    EXPECT_TRUE(switches.ratchetCasEnabled.load());
    EXPECT_FALSE(rt.prefs->containsKey(QStringLiteral("client3_bg_gate_v1")));

    source->fail = false;
    serve({{"client3", block(R"({"ratchet_cas_share":0,"nack_store_share":0,"bg_receipts_share":100})")}});
    refresh();
    rt.drainEvents();
    EXPECT_FALSE(switches.ratchetCasEnabled.load());
    EXPECT_EQ(AppController::readClient3BackgroundGate(*rt.prefs, rt.nowMs()), std::make_pair(false, true));
    const QString written = rt.prefs->getString(QStringLiteral("client3_bg_gate_v1")).value_or(QString());
    EXPECT_TRUE(written.startsWith(QStringLiteral("{\"cas\":false,\"bgr\":true,\"at\":"))) << written.toStdString();

    serve({{"client3", block(R"({"ratchet_cas_share":100,"nack_store_share":0,"bg_receipts_share":100})")}});
    refresh();
    rt.drainEvents();
    EXPECT_TRUE(switches.ratchetCasEnabled.load());
    EXPECT_EQ(AppController::readClient3BackgroundGate(*rt.prefs, rt.nowMs()), std::make_pair(true, true));

    // The background isolate ignores a gate older than three days, or malformed.
    EXPECT_EQ(
        AppController::readClient3BackgroundGate(*rt.prefs, rt.nowMs() + 259'200'001), std::make_pair(false, false));
    rt.prefs->setString(QStringLiteral("client3_bg_gate_v1"), QStringLiteral("{\"cas\":1}"));
    EXPECT_EQ(AppController::readClient3BackgroundGate(*rt.prefs, rt.nowMs()), std::make_pair(false, false));
}

} // namespace
} // namespace quorvell::test
