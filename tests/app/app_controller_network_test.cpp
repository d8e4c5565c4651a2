// The controller's network phase against the fake relay and a loopback key
// server: a signed-in device reaches running with the relay online, keeps it
// online across a relay restart, and a refused address blocks networking.

#include "app/app_controller.h"
#include "app/relay_client_session.h"
#include "app_controller_peer.h"
#include "loopback_controller_setup.h"

#include "core/lifetime.h"
#include "security/device_keys.h"
#include "servers/loopback_server.h"
#include "support/coro_test.h"
#include "support/fakes/fake_relay.h"

#include <QDateTime>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

using Peer = AppControllerTestPeer;

const QString kDevice = QStringLiteral("dev-net-1");
const QString kProfile = QStringLiteral("prof-net-1");

// A relay session whose pumps wait for a gate, as the relay client's work
// does: work that resumes after its session is gone stops at once.
class GatedRelay final : public RelaySession {
public:
    static inline int alive = 0;
    GatedRelay(Scheduler& scheduler, std::shared_ptr<RecordingRelay::Counters> counters, std::shared_ptr<bool> gate)
        : _scheduler(scheduler)
        , _c(std::move(counters))
        , _gate(std::move(gate))
    {
        ++alive;
    }
    ~GatedRelay() override { --alive; }
    QCoro::Task<void> connect() override { co_return; }
    QCoro::Task<void> disconnect() override { co_return; }
    QCoro::Task<void> close() override { co_return; }
    QCoro::Task<void> pumpInbox(bool force) override
    {
        auto token = _lifetime.token();
        co_await waitGate(_scheduler, _gate);
        if (token) {
            ++_c->inboxPumps;
            _c->forcedInboxPumps += force ? 1 : 0;
        }
    }
    QCoro::Task<void> pumpOutbox() override
    {
        auto token = _lifetime.token();
        co_await waitGate(_scheduler, _gate);
        if (token) {
            ++_c->outboxPumps;
        }
    }
    void markWsStaleAndReconnect(bool) override { }
    void requestReconnect() override { }
    QCoro::Task<ServiceHealthStatus> healthStatus() override
    {
        co_return ServiceHealthStatus::unreachable(QStringLiteral("relay"));
    }

private:
    static QCoro::Task<void> waitGate(Scheduler& scheduler, std::shared_ptr<bool> gate)
    {
        while (!*gate) {
            co_await scheduler.sleep(5);
        }
    }
    Scheduler& _scheduler;
    std::shared_ptr<RecordingRelay::Counters> _c;
    std::shared_ptr<bool> _gate;
    LifetimeGuard _lifetime;
};

class NetworkPhaseTest : public ::testing::Test {
protected:
    // The fake relay checks signing times against the real clock.
    NetworkPhaseTest()
        : rt(QDateTime::currentMSecsSinceEpoch())
    {
        prepareLoopbackServers(rt, keys, relay, kDevice, kProfile);
    }

    ~NetworkPhaseTest() override
    {
        if (controller) {
            rt.drive(controller->dispose());
            controller.reset();
        }
        spinUntil([] { return false; }, 50);
    }

    // The controller's relay session, if any, never opened a socket.
    void expectNeverConnected()
    {
        if (auto* session = dynamic_cast<RelayClientSession*>(Peer::relay(*controller))) {
            EXPECT_FALSE(session->client().isConnected());
            EXPECT_FALSE(session->client().greetingPending());
            EXPECT_EQ(session->wsLifecycleSummary(), QString());
        }
    }

    void start(const QString& keysUrl, const QString& relayHttp, const QString& relayWs)
    {
        controller = std::make_unique<AppController>(rt.ctx);
        trustLoopbackRelay(*controller, relay);
        Peer::setServers(*controller, keysUrl, relayHttp, relayWs);
        QObject::connect(controller.get(), &AppController::relayConnectionChanged,
            [this](bool online) { lastConnectionEvent = online; });
        rt.drive(controller->init());
    }

    void startAgainstFakes()
    {
        auto deviceKeys = DeviceKeys::create(rt.ctx);
        const auto pair = runTask(deviceKeys.loadIdentityKeyPair(kDevice, kProfile));
        relay.addDevice(kDevice.toStdString(), pair.publicKey);
        start(QString::fromStdString(keys.baseUrl()), QString::fromStdString(relay.baseUrl()),
            QString::fromStdString(relay.wsUrl()));
    }

    // Waits for the relay session's own connection event (the greeting
    // answered, or the socket gone) and the controller's state with it.
    bool waitOnline(bool online, int timeoutMs = 5000)
    {
        return spinUntil(
            [&] {
                TestRuntime::drainEvents();
                return lastConnectionEvent == online && controller->relayOnline() == online;
            },
            timeoutMs);
    }

    TestRuntime rt;
    testsrv::LoopbackServer keys;
    FakeRelay relay;
    std::unique_ptr<AppController> controller;
    std::optional<bool> lastConnectionEvent;
};

TEST_F(NetworkPhaseTest, ASignedInDeviceReachesRunningWithTheRelayOnline)
{
    startAgainstFakes();

    EXPECT_FALSE(controller->transportBlocked());
    EXPECT_TRUE(controller->keysOnline()); // a signed-in device does not wait for the key server
    EXPECT_EQ(controller->authFlowState(), AuthFlowState::authenticated);
    EXPECT_TRUE(Peer::connectivity(*controller).serviceWatchdogTimer().isActive());
    EXPECT_TRUE(Peer::connectivity(*controller).pumpTimer().isActive());
    EXPECT_TRUE(Peer::connectivity(*controller).heartbeatTimer().isActive());
    const QStringList& phases = controller->startupPhases();
    ASSERT_GE(phases.size(), 2);
    EXPECT_EQ(phases.at(phases.size() - 2), QStringLiteral("auto_backup_dispatched"));
    EXPECT_EQ(phases.last(), QStringLiteral("transport"));
    EXPECT_TRUE(controller->startupTrace().split(QStringLiteral(", ")).last().startsWith(QStringLiteral("ИТОГО=")));
    EXPECT_EQ(
        rt.prefs->getString(QStringLiteral("bg_fetch_relay_http_base_url")), QString::fromStdString(relay.baseUrl()));

    ASSERT_TRUE(waitOnline(true));
    EXPECT_TRUE(spinUntil([&] {
        TestRuntime::drainEvents();
        return relay.session(kDevice.toStdString()).has_value();
    }));
    EXPECT_TRUE(relay.refusals().empty());
    EXPECT_FALSE(controller->relayWsLifecycleSummary().isEmpty());
}

// A controller that ran against the real servers leaves neither a socket nor
// a thread behind once disposed (the first start brings up what the process
// keeps for good, such as Qt's D-Bus connection, so a second one is counted).
TEST_F(NetworkPhaseTest, DisposeLeavesNoSocketOrThreadBehind)
{
    startAgainstFakes();
    ASSERT_TRUE(waitOnline(true));
    rt.drive(controller->dispose());
    controller.reset();
    // The baseline once the relay has seen the first controller's socket go.
    ASSERT_TRUE(spinUntil([&] {
        TestRuntime::drainEvents();
        return !relay.session(kDevice.toStdString()).has_value();
    }));
    const int socketsBefore = socketCount();
    const int threadsBefore = threadCount();

    lastConnectionEvent.reset();
    start(QString::fromStdString(keys.baseUrl()), QString::fromStdString(relay.baseUrl()),
        QString::fromStdString(relay.wsUrl()));
    ASSERT_TRUE(waitOnline(true));
    runTask(controller->forceOutboxPump());
    EXPECT_GT(socketCount(), socketsBefore) << "the running controller holds its connections";

    rt.drive(controller->dispose());
    controller.reset();
    EXPECT_TRUE(spinUntil([&] {
        TestRuntime::drainEvents();
        return socketCount() <= socketsBefore;
    })) << socketCount()
        << " > " << socketsBefore;
    EXPECT_TRUE(spinUntil([&] { return threadCount() <= threadsBefore; })) << threadCount() << " > " << threadsBefore;
}

TEST_F(NetworkPhaseTest, ARestartedRelayIsReconnectedWithinTheWatchdogWindow)
{
    startAgainstFakes();
    ASSERT_TRUE(waitOnline(true));
    ASSERT_TRUE(spinUntil([&] {
        TestRuntime::drainEvents();
        return relay.session(kDevice.toStdString()).has_value();
    }));
    QSignalSpy changes(controller.get(), &AppController::relayConnectionChanged);

    relay.kill();
    ASSERT_TRUE(waitOnline(false));
    relay.restart();

    // Virtual time moves one watchdog period at a time; the session must be
    // back before the second tick has passed.
    const int64_t before = rt.nowMs();
    bool online = false;
    for (int tick = 0; tick < 4 && !online; ++tick) {
        rt.advanceMs(AppController::kWatchdogPeriodMs);
        online = waitOnline(true, 1500);
    }
    ASSERT_TRUE(online);
    EXPECT_LE(rt.nowMs() - before, 2 * AppController::kWatchdogPeriodMs);
    ASSERT_GE(changes.size(), 2);
    EXPECT_FALSE(changes.first().at(0).toBool());
    EXPECT_TRUE(changes.last().at(0).toBool());
    EXPECT_TRUE(spinUntil([&] {
        TestRuntime::drainEvents();
        return relay.session(kDevice.toStdString()).has_value();
    }));
    EXPECT_GE(relay.framesOfType("hello_auth").size(), 2u);
}

TEST_F(NetworkPhaseTest, ARefusedGreetingStaysOfflineUntilTheWatchdogGetsItAccepted)
{
    relay.setHelloError("auth_failed");
    startAgainstFakes();
    ASSERT_TRUE(spinUntil([&] {
        TestRuntime::drainEvents();
        return !relay.framesOfType("hello_auth").empty();
    }));
    // The greeting was sent and refused: the relay is not online, and no
    // connection event ever said it was. Once the client has seen its socket
    // closed, only a timer (and virtual time stands still) could go on.
    ASSERT_TRUE(spinUntil([&] {
        TestRuntime::drainEvents();
        return rt.countLog(QStringLiteral("event=relay.ws_closed")) > 0;
    }));
    TestRuntime::drainEvents();
    EXPECT_FALSE(controller->relayOnline());
    EXPECT_NE(lastConnectionEvent, std::optional<bool>(true));
    EXPECT_FALSE(relay.session(kDevice.toStdString()).has_value());

    // Once the relay accepts the device again, the watchdog (which acts only
    // while the relay is offline) brings the session up.
    relay.setHelloError("");
    bool online = false;
    for (int tick = 0; tick < 4 && !online; ++tick) {
        rt.advanceMs(AppController::kWatchdogPeriodMs);
        online = waitOnline(true, 1500);
    }
    EXPECT_TRUE(online);
    EXPECT_TRUE(spinUntil([&] {
        TestRuntime::drainEvents();
        return relay.session(kDevice.toStdString()).has_value();
    }));
}

TEST_F(NetworkPhaseTest, KicksInFlightNeitherKeepNorTouchAReplacedSession)
{
    // Pumps still running when the session is replaced end with it: the
    // kicks hold no reference (the session's work must not outlive the store
    // it writes) and use nothing of it after they started.
    auto counters = std::make_shared<RecordingRelay::Counters>();
    controller = std::make_unique<AppController>(rt.ctx);
    auto gate = std::make_shared<bool>(false);
    Peer::installRelay(*controller, std::make_unique<GatedRelay>(rt.ctx.scheduler(), counters, gate));
    Peer::connectivity(*controller)._kickRelayOutbox();
    Peer::connectivity(*controller)._kickRelayInbox();
    Peer::installRelay(*controller, std::make_unique<RecordingRelay>(counters));
    EXPECT_EQ(GatedRelay::alive, 0);
    *gate = true;
    for (int i = 0; i < 20; ++i) {
        rt.advanceMs(10);
        TestRuntime::drainEvents();
    }
    EXPECT_EQ(counters->outboxPumps, 0);
    EXPECT_EQ(counters->inboxPumps, 0);

    // The current session's kicks run as usual.
    Peer::connectivity(*controller)._kickRelayOutbox();
    Peer::connectivity(*controller)._kickRelayInbox();
    TestRuntime::drainEvents();
    EXPECT_EQ(counters->outboxPumps, 1);
    EXPECT_EQ(counters->forcedInboxPumps, 1);
}

TEST_F(NetworkPhaseTest, TheRunningRuntimeIsReadyForSendingAndARebindOfTheSameIdentityKeepsIt)
{
    startAgainstFakes();
    ASSERT_TRUE(waitOnline(true));
    EXPECT_TRUE(rt.drive(controller->ensureOutgoingTransportReady()));
    EXPECT_TRUE(Peer::hasRatchetManagers(*controller));
    EXPECT_TRUE(Peer::connectivity(*controller).hasRelayCompanions());

    const RelaySession* before = Peer::relay(*controller);
    const size_t greetings = relay.framesOfType("hello_auth").size();
    rt.drive(Peer::rebindRelayRuntime(*controller));
    EXPECT_EQ(Peer::relay(*controller), before);
    // The session's socket is the one it had: no connect replaced it and no
    // greeting waits for an answer (both seen at once, on this side).
    auto* session = dynamic_cast<RelayClientSession*>(Peer::relay(*controller));
    ASSERT_NE(session, nullptr);
    EXPECT_TRUE(session->client().wsReady());
    EXPECT_FALSE(session->client().greetingPending());
    EXPECT_EQ(relay.framesOfType("hello_auth").size(), greetings);
    EXPECT_TRUE(controller->relayOnline());
}

TEST_F(NetworkPhaseTest, ABlockedTransportRebindsAndConnectsNothing)
{
    start(QStringLiteral("http://keys.example.com"), QString::fromStdString(relay.baseUrl()),
        QString::fromStdString(relay.wsUrl()));
    ASSERT_TRUE(controller->transportBlocked());
    const RelaySession* before = Peer::relay(*controller);
    rt.drive(controller->ensureOutgoingTransportReady());
    rt.drive(Peer::rebindRelayRuntime(*controller));
    EXPECT_EQ(Peer::relay(*controller), before); // a blocked transport rebinds nothing
    // Nothing asks the session to connect: no timer runs that could, and
    // through their periods no greeting is sent (seen at once, on this side).
    rt.advanceMs(3 * AppController::kWatchdogPeriodMs);
    TestRuntime::drainEvents();
    EXPECT_FALSE(Peer::connectivity(*controller).serviceWatchdogTimer().isActive());
    EXPECT_FALSE(Peer::connectivity(*controller).pumpTimer().isActive());
    expectNeverConnected();
    EXPECT_TRUE(relay.framesOfType("hello_auth").empty());
}

TEST_F(NetworkPhaseTest, ARefusedServerAddressBlocksAllNetworking)
{
    start(QStringLiteral("http://keys.example.com"), QString::fromStdString(relay.baseUrl()),
        QString::fromStdString(relay.wsUrl()));

    EXPECT_TRUE(controller->transportBlocked());
    EXPECT_FALSE(controller->keysOnline());
    EXPECT_FALSE(controller->relayOnline());
    EXPECT_TRUE(controller->startupWarning().value_or(QString()).startsWith(
        QStringLiteral("Transport policy blocked network startup. ")))
        << controller->startupWarning().value_or(QString()).toStdString();
    EXPECT_FALSE(Peer::connectivity(*controller).serviceWatchdogTimer().isActive());
    EXPECT_FALSE(Peer::connectivity(*controller).pumpTimer().isActive());
    rt.advanceMs(3 * AppController::kWatchdogPeriodMs);
    TestRuntime::drainEvents();
    expectNeverConnected();
    EXPECT_FALSE(relay.session(kDevice.toStdString()).has_value());
    EXPECT_TRUE(relay.framesOfType("hello_auth").empty());
}

TEST_F(NetworkPhaseTest, EventsOfAReplacedSessionAndForeignServerErrorsAreIgnored)
{
    startAgainstFakes();
    ASSERT_TRUE(waitOnline(true));
    QSignalSpy changes(controller.get(), &AppController::relayConnectionChanged);

    // A session that is no longer the current one cannot flip the state.
    auto counters = std::make_shared<RecordingRelay::Counters>();
    RecordingRelay stale(counters);
    Peer::connectivity(*controller)._handleRelayConnectionChanged(&stale, false);
    EXPECT_TRUE(controller->relayOnline());
    EXPECT_EQ(changes.size(), 0);

    // Only an auth failure naming the device starts a repair, at most once per 30 s.
    Peer::connectivity(*controller)
        ._onRelayServerError(QStringLiteral("rate_limited"), QStringLiteral("unknown device"));
    Peer::connectivity(*controller)._onRelayServerError(QStringLiteral("auth_failed"), QStringLiteral("expired token"));
    EXPECT_EQ(Peer::service(*controller).relayServerErrorAtMs, 0);
    Peer::connectivity(*controller)
        ._onRelayServerError(QStringLiteral("auth_failed"), QStringLiteral("Unknown Device"));
    const int64_t first = Peer::service(*controller).relayServerErrorAtMs;
    EXPECT_EQ(first, rt.nowMs());
    rt.advanceMs(29'000);
    Peer::connectivity(*controller)._onRelayServerError(QStringLiteral("auth_failed"), QStringLiteral("bad signature"));
    EXPECT_EQ(Peer::service(*controller).relayServerErrorAtMs, first);
}

// The relay refuses the greeting of a device it does not know, in its own
// words: they reach the controller, which starts the relay-authentication
// repair.
TEST_F(NetworkPhaseTest, AGreetingRefusedForAnUnknownDeviceStartsTheRelayRepair)
{
    relay.addDevice(kDevice.toStdString(), QByteArray()); // registered, key not known
    start(QString::fromStdString(keys.baseUrl()), QString::fromStdString(relay.baseUrl()),
        QString::fromStdString(relay.wsUrl()));
    ASSERT_TRUE(spinUntil([&] {
        TestRuntime::drainEvents();
        return Peer::service(*controller).relayServerErrorAtMs != 0;
    }));
    EXPECT_EQ(relay.refusals().front(), "unknown_device");
    EXPECT_FALSE(controller->relayOnline());
}

TEST(RelayRef, NamesAnIdWithoutShowingIt)
{
    EXPECT_EQ(ConnectivityService::relayRef(QStringLiteral("   ")), QStringLiteral("empty"));
    // SHA-256("abc") begins ba7816bf.
    EXPECT_EQ(ConnectivityService::relayRef(QStringLiteral(" abc ")), QStringLiteral("sha256:ba7816bf:len=3"));
}

} // namespace
} // namespace quorvell::test
