#include "connectivity/connectivity_service.h"

#include "config/config_service.h"
#include "connectivity/connectivity_host.h"
#include "connectivity/relay_session.h"
#include "sessions/encryption_switches.h"
#include "sessions/session_manager_v3.h"
#include "support/test_runtime.h"
#include "transport/keys_client.h"
#include "transport/relay_client.h"
#include "transport/relay_response_keys.h"

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

// What the service asks of the relay session, counted.
class CountingRelay final : public RelaySession {
public:
    struct Counts {
        int connects = 0;
        int inboxPulls = 0;
        int outboxPumps = 0;
        int staleMarks = 0;
        int reconnectRequests = 0;
        int healthProbes = 0;
        bool operator==(const Counts&) const = default;
    };
    QCoro::Task<void> connect() override
    {
        ++counts.connects;
        co_return;
    }
    QCoro::Task<void> disconnect() override { co_return; }
    QCoro::Task<void> close() override { co_return; }
    QCoro::Task<void> pumpInbox(bool) override
    {
        ++counts.inboxPulls;
        co_return;
    }
    QCoro::Task<void> pumpOutbox() override
    {
        ++counts.outboxPumps;
        co_return;
    }
    void markWsStaleAndReconnect(bool) override { ++counts.staleMarks; }
    void requestReconnect() override { ++counts.reconnectRequests; }
    QCoro::Task<ServiceHealthStatus> healthStatus() override
    {
        ++counts.healthProbes;
        ServiceHealthStatus status;
        status.reachable = true;
        status.status = QStringLiteral("ok");
        status.service = QStringLiteral("relay");
        co_return status;
    }
    Counts counts;
};

// The configuration as a signed-out account without a configuration has it.
class NoConfigHost final : public ConfigHost {
public:
    QString deviceId() const override { return QStringLiteral("dev-1"); }
    QString profileId() const override { return QStringLiteral("prof-1"); }
    bool backgroundInboundRuntime() const override { return false; }
    bool transportBlocked() const override { return false; }
    PreferencesStore* preferences() override { return nullptr; }
    bool localKvOpen() const override { return false; }
    QCoro::Task<std::optional<QString>> localKvGet(QString) override { co_return std::nullopt; }
    QCoro::Task<void> localKvSet(QString, QString) override { co_return; }
    std::shared_ptr<ServerConfigSource> configSource() override { return nullptr; }
    void multideviceFlagsApplied(const MultideviceFlags&) override { }
    void client2FlagsApplied(const Client2Flags&) override { }
    void disappearingFlagsApplied() override { }
    void healThrottlePersistenceOn() override { }
    QCoro::Task<void> applyTransportFlags(const ServerConfigRepository&) override { co_return; }
    void serverConfigApplied() override { }
};

// The account as the service sees it: no store, a relay session the test
// holds, and the start-up steps of other families doing nothing.
class FakeConnectivityHost final : public ConnectivityHost {
public:
    explicit FakeConnectivityHost(PreferencesStore& prefs)
        : prefs(prefs)
    {
    }
    AppDb* connectivityStore() override { return nullptr; }
    PreferencesStore& connectivityPreferences() override { return prefs; }
    std::shared_ptr<PreferencesStore> connectivitySharedPreferences() override { return nullptr; }
    std::unique_ptr<KeysClient>& connectivityKeys() override { return keys; }
    std::shared_ptr<RelaySession>& connectivityRelay() override { return relay; }
    std::unique_ptr<RelaySession> connectivityMakeRelayClientSession(RelayClientConfig,
        std::function<void(RelaySession*, bool)>, std::function<void()>, std::function<void(RelayClient&)>) override
    {
        return nullptr;
    }
    QString connectivityDeviceId() const override { return QStringLiteral("dev-1"); }
    QString connectivityProfileId() const override { return QStringLiteral("prof-1"); }
    bool connectivityBackgroundRuntime() const override { return false; }
    bool connectivityDisposed() const override { return false; }
    QString connectivityKeysBaseUrl() const override { return QStringLiteral("http://127.0.0.1:9/keys"); }
    QString connectivityRelayHttpBaseUrl() const override { return QStringLiteral("http://127.0.0.1:9"); }
    QString connectivityRelayWsUrl() const override { return QStringLiteral("ws://127.0.0.1:9/ws"); }
    int64_t connectivityReadyAtMs() const override { return 0; }
    void connectivityRaiseChange(const char*) override { }
    void connectivityStartupMark(const QString&) override { }
    QCoro::Task<bool> connectivityHandleDelivered(QString, QString) override { co_return false; }
    bool connectivityTakeEnvelopeKept(const QString&) override { return false; }
    QCoro::Task<void> connectivityFlushReceiptsAndPumpOutbox(std::weak_ptr<RelaySession> weak) override
    {
        if (const auto session = weak.lock()) {
            co_await session->pumpOutbox();
        }
    }
    QCoro::Task<void> connectivityWatchdogProfileSteps(bool) override { co_return; }
    QCoro::Task<void> connectivityWatchdogReliabilitySteps(bool) override { co_return; }
    QCoro::Task<void> connectivityRecoveryTickStep(QString) override { co_return; }
    QCoro::Task<void> connectivityRecoverClosedStore(QString) override
    {
        ++storeRecoveries;
        co_return;
    }
    bool connectivityCanStartAuthenticatedRuntime() const override { return true; }
    bool connectivityShouldBootstrapAuthenticatedRuntime() const override { return true; }
    void connectivityUpdateAuthFlowState() override { }
    void connectivityApplyUnauthenticatedMode(std::optional<QString>) override { }
    QCoro::Task<void> connectivityPersistServerBindingIfMissing(PreferencesStore&) override { co_return; }
    QCoro::Task<bool> connectivityEnsureKeysSetup(bool, bool) override { co_return false; }
    QCoro::Task<void> connectivityMaybeRunAutoSafeBackup(bool) override
    {
        ++autoBackupChecks;
        co_return;
    }
    bool connectivityIsRelinkRequired(const std::exception&) const override { return false; }
    QCoro::Task<void> connectivityCheckDesktopStillLinked() override { co_return; }
    QCoro::Task<std::optional<bool>> connectivityDeviceListedOnKeys() override { co_return std::nullopt; }
    bool connectivityHasSessionManagers() const override { return true; }
    void connectivityCreateSessionManagers() override { }

    PreferencesStore& prefs;
    std::unique_ptr<KeysClient> keys;
    std::shared_ptr<RelaySession> relay;
    int storeRecoveries = 0;
    int autoBackupChecks = 0;
};

class ConnectivityServiceTest : public RuntimeTest {
protected:
    ConnectivityServiceTest()
        : host(installPrefs())
        , config(ctx, ratchetSwitches, roomSwitches, responseKeys, configHost)
        , service(ctx, state, config, host)
    {
        auto counting = std::make_shared<CountingRelay>();
        relay = counting.get();
        host.relay = counting;
    }

    FakeConnectivityHost host;
    NoConfigHost configHost;
    RatchetSessionSwitches ratchetSwitches;
    RoomSenderKeySwitches roomSwitches;
    RelayResponseKeys responseKeys;
    ServiceState state;
    ConfigService config;
    ConnectivityService service;
    CountingRelay* relay = nullptr;
};

// The session stops its services without the controller's teardown: stop()
// alone must silence every timer of the running system, a reconnect kick
// already scheduled included, or a stopped account keeps talking to the relay.
TEST_F(ConnectivityServiceTest, StopSilencesEveryTimerAndAScheduledReconnectKick)
{
    service._startRunningSystem(host.prefs);
    drainEvents();
    advanceMs(ConnectivityService::kWatchdogPeriodMs);
    drainEvents();
    // Running: the pump pulled the inbox and the watchdog probed the relay.
    EXPECT_GT(relay->counts.inboxPulls, 0);
    EXPECT_GT(relay->counts.healthProbes, 1);
    EXPECT_TRUE(service.pumpTimer().isActive());
    // The start and the watchdog's tick ask the backup service for a due run.
    EXPECT_GE(host.autoBackupChecks, 2);

    service._scheduleRelayReconnectKick();
    service.stop();
    const CountingRelay::Counts atStop = relay->counts;
    const int recoveriesAtStop = host.storeRecoveries;
    const int backupChecksAtStop = host.autoBackupChecks;

    advanceMs(ConnectivityService::kKeysPulsePeriodMs + ConnectivityService::kRecoverySweepPeriodMs);
    drainEvents();
    EXPECT_EQ(relay->counts, atStop);
    EXPECT_EQ(host.storeRecoveries, recoveriesAtStop);
    EXPECT_EQ(host.autoBackupChecks, backupChecksAtStop);
    EXPECT_FALSE(service.pumpTimer().isActive());
    EXPECT_FALSE(service.heartbeatTimer().isActive());
    EXPECT_FALSE(service.serviceWatchdogTimer().isActive());
    EXPECT_FALSE(service.relayReconnectKickTimer().isActive());
}

} // namespace
} // namespace quorvell::test
