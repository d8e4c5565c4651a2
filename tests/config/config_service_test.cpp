// The signed server configuration: when the bootstrap runs, and what applying
// the families kept here does (the sticky group-call encryption requirement,
// the background gate).

#include "config_test_support.h"

#include "core/preferences_store.h"

namespace quorvell::test {
namespace {

using ConfigServiceTest = ConfigServiceFixture;

TEST_F(ConfigServiceTest, TheBootstrapRunsOnceAndNeverForAProfileThatOnlyExistsHere)
{
    struct Case {
        const char* name;
        QString profile;
        bool blocked;
    };
    const Case skipped[] = {
        {"local profile", QStringLiteral("LOCAL-abc"), false},
        {"no profile", QString(), false},
        {"refused server address", QStringLiteral("prof-cfg-1"), true},
    };
    for (const Case& c : skipped) {
        host.profile = c.profile;
        host.blocked = c.blocked;
        ConfigService fresh(ctx, ratchetSwitches, roomSenderKeySwitches, relayResponseKeys, host);
        drive(fresh.runServerConfigBootstrap());
        EXPECT_EQ(fresh.repository(), nullptr) << c.name;
        drive(fresh.refreshServerConfigNow()); // no repository: nothing
        EXPECT_EQ(host.sourcesMade, 0) << c.name;
    }

    // A real profile: the bootstrap makes the repository once, even though
    // its fetch fails (the key server is not there).
    host.profile = QStringLiteral("prof-cfg-1");
    host.blocked = false;
    host.source->fail = true;
    ConfigService fresh(ctx, ratchetSwitches, roomSenderKeySwitches, relayResponseKeys, host);
    drive(fresh.runServerConfigBootstrap());
    ASSERT_NE(fresh.repository(), nullptr);
    const void* first = fresh.repository();
    drive(fresh.runServerConfigBootstrap());
    EXPECT_EQ(fresh.repository(), first);
    EXPECT_EQ(host.sourcesMade, 1);
}

TEST_F(ConfigServiceTest, AStoppedServiceAppliesNothing)
{
    serve({{"calls", block(R"({"group_calls_enabled":true,"e2ee_required":true})")}});
    service->stop();
    refresh();
    EXPECT_FALSE(service->callFlags().e2eeRequired);
    EXPECT_EQ(host.applied, 0);
}

TEST_F(ConfigServiceTest, GroupCallEncryptionOnceRequiredStaysRequiredAcrossRestarts)
{
    serve({{"calls", block(R"({"group_calls_enabled":true,"e2ee_required":true})")}});
    refresh();
    EXPECT_TRUE(service->callFlags().e2eeRequired);
    EXPECT_EQ(host.applied, 1);

    serve({{"calls", block(R"({"group_calls_enabled":true,"e2ee_required":false})")}});
    refresh();
    EXPECT_FALSE(service->flags().call.e2eeRequired); // as applied
    EXPECT_TRUE(service->callFlags().e2eeRequired); // as the calls read it

    start();
    refresh();
    EXPECT_TRUE(service->callFlags().e2eeRequired);
}

TEST_F(ConfigServiceTest, TheIdentityRotationSwitchIsKeptForTheNextSession)
{
    serve({{"identity", block(R"({"rotation_on_state_loss_enabled":true})")}});
    refresh();
    EXPECT_TRUE(service->flags().identityRotationOnStateLossEnabled);
    start();
    EXPECT_TRUE(service->flags().identityRotationOnStateLossEnabled);
}

TEST_F(ConfigServiceTest, TheBackgroundGateFollowsTheClient3BlockOnceARefreshReachesIt)
{
    auto& switches = ratchetSwitches;
    // A refresh that never reaches the block changes neither the switch nor the gate.
    switches.ratchetCasEnabled.store(true);
    host.source->fail = true;
    refresh();
    drainEvents();
    EXPECT_TRUE(switches.ratchetCasEnabled.load());
    EXPECT_FALSE(prefs->containsKey(QStringLiteral("client3_bg_gate_v1")));

    host.source->fail = false;
    serve({{"client3", block(R"({"ratchet_cas_share":0,"nack_store_share":0,"bg_receipts_share":100})")}});
    refresh();
    drainEvents();
    EXPECT_FALSE(switches.ratchetCasEnabled.load());
    EXPECT_EQ(ConfigService::readClient3BackgroundGate(*prefs, nowMs()), std::make_pair(false, true));
    const QString written = prefs->getString(QStringLiteral("client3_bg_gate_v1")).value_or(QString());
    EXPECT_TRUE(written.startsWith(QStringLiteral("{\"cas\":false,\"bgr\":true,\"at\":"))) << written.toStdString();

    serve({{"client3", block(R"({"ratchet_cas_share":100,"nack_store_share":0,"bg_receipts_share":100})")}});
    refresh();
    drainEvents();
    EXPECT_TRUE(switches.ratchetCasEnabled.load());
    EXPECT_EQ(ConfigService::readClient3BackgroundGate(*prefs, nowMs()), std::make_pair(true, true));

    // The background isolate ignores a gate older than three days, or malformed.
    EXPECT_EQ(ConfigService::readClient3BackgroundGate(*prefs, nowMs() + 259'200'001), std::make_pair(false, false));
    prefs->setString(QStringLiteral("client3_bg_gate_v1"), QStringLiteral("{\"cas\":1}"));
    EXPECT_EQ(ConfigService::readClient3BackgroundGate(*prefs, nowMs()), std::make_pair(false, false));
}

} // namespace
} // namespace quorvell::test
