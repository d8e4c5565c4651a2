// The application controller: cold start to running (relay greeted, timers
// started) against the loopback key server and fake relay with a store of
// 100,000 events, and how often its timers wake the process in an idle
// minute (window shown and hidden). The transport library is linked in, so
// the local proxy runs and carries the relay session, as in the program.
#include "app/app_controller.h"
#include "app/app_controller_peer.h"
#include "app/loopback_controller_setup.h"
#include "bench_smoke.h"

#include "security/device_keys.h"
#include "servers/loopback_server.h"
#include "storage/app_db.h"
#include "storage/sql_database.h"
#include "support/coro_test.h"
#include "support/fakes/fake_relay.h"
#include "support/test_runtime.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QGuiApplication>

#include <benchmark/benchmark.h>

#include <memory>

using namespace quorvell;
using namespace quorvell::test;
using Peer = AppControllerTestPeer;

namespace {

const QString kDevice = QStringLiteral("dev-bench-1");
const QString kProfile = QStringLiteral("prof-bench-1");
const int kEvents = static_cast<int>(quorvell::bench::scaled(100'000));
constexpr int kFillBoundMs = 300'000;
// Set when a benchmark could not run, so the program fails.
bool failed = false;

// One device against the loopback fakes; its store holds kEvents events.
struct Device {
    // The fake relay checks signing times against the real clock.
    TestRuntime rt{QDateTime::currentMSecsSinceEpoch()};
    testsrv::LoopbackServer keys;
    FakeRelay relay;

    Device()
    {
        prepareLoopbackServers(rt, keys, relay, kDevice, kProfile);
        auto deviceKeys = DeviceKeys::create(rt.ctx);
        const auto pair = runTask(deviceKeys.loadIdentityKeyPair(kDevice, kProfile));
        relay.addDevice(kDevice.toStdString(), pair.publicKey);

        // The first start makes the store; the events go in with one
        // transaction, waited for in real time: driving it in virtual time
        // would run the live controller's timers for hours of virtual time
        // while the worker thread writes.
        auto controller = make();
        rt.drive(controller->init());
        runTask(controller->db()->runInTransaction([](AppDb::Txn& txn) {
            SqlDatabase& db = txn.db();
            auto st = db.prepare("INSERT INTO events(event_id, convo_id, type, sender_device_id, ciphertext_b64, "
                                 "created_at_ms, payload_event_id) VALUES(?, ?, 'msg', 'peer', ?, ?, ?);");
            const QString body = QString(160, QLatin1Char('A'));
            for (int i = 0; i < kEvents; ++i) {
                st.reset();
                const QString convo = QStringLiteral("peer-%1").arg(i % 200);
                const QString id = QStringLiteral("ev-%1").arg(i);
                st.bindAll(id, convo, body, static_cast<int64_t>(1'000'000 + i), id);
                st.run();
            }
        }),
            kFillBoundMs);
        rt.drive(controller->dispose());
    }

    // The relay checks signing times against its own clock, and the idle
    // benchmarks move the device's clock minutes ahead: the relay keeps the
    // device's time, as real servers and a device in step do.
    void syncRelayClock() { relay.clockOffsetMs = rt.nowMs() - QDateTime::currentMSecsSinceEpoch(); }

    // Moves virtual time, the relay's clock with it.
    void advanceMs(int64_t ms)
    {
        rt.advanceMs(ms);
        syncRelayClock();
        TestRuntime::drainEvents();
    }

    std::unique_ptr<AppController> make()
    {
        syncRelayClock();
        auto controller = std::make_unique<AppController>(rt.ctx);
        Peer::setServers(*controller, QString::fromStdString(keys.baseUrl()), QString::fromStdString(relay.baseUrl()),
            QString::fromStdString(relay.wsUrl()));
        return controller;
    }

    // Real time for the greeting's answer (the sockets are real).
    bool waitOnline(AppController& controller)
    {
        return spinUntil(
            [&] {
                TestRuntime::drainEvents();
                return controller.relayOnline();
            },
            20'000);
    }

    // A started controller with the relay online; none (and the benchmark
    // failed) when the relay did not come online.
    std::unique_ptr<AppController> startOnline(benchmark::State& state)
    {
        auto controller = make();
        rt.drive(controller->init());
        if (!waitOnline(*controller)) {
            state.SkipWithError("the relay did not come online");
            failed = true;
            return nullptr;
        }
        return controller;
    }

    // Stops the controller outside the timed part.
    void stop(benchmark::State& state, std::unique_ptr<AppController>& controller)
    {
        state.PauseTiming();
        rt.drive(controller->dispose());
        controller.reset();
        // Work the controller left in flight (a health probe, say) ends on
        // the event loop's next turns; run them now, or its frames outlive
        // the run.
        TestRuntime::drainEvents();
        state.ResumeTiming();
    }
};

// Made on first use and gone before the application object: its runtime
// drains the event loop when it goes.
std::unique_ptr<Device>& deviceSlot()
{
    static std::unique_ptr<Device> d;
    return d;
}

Device& device()
{
    if (!deviceSlot()) {
        deviceSlot() = std::make_unique<Device>();
    }
    return *deviceSlot();
}

void BM_ColdStartToRunning(benchmark::State& state)
{
    Device& d = device();
    for (auto _ : state) {
        auto controller = d.startOnline(state);
        if (!controller) {
            break;
        }
        d.stop(state, controller);
    }
    state.counters["events"] = kEvents;
}
BENCHMARK(BM_ColdStartToRunning)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(quorvell::bench::iterationsOr(5))
    ->UseRealTime();

// Distinct moments the controller's timers fire in one virtual minute, after
// ten idle minutes (the pump at its slowest).
void BM_TimerWakeupsPerIdleMinute(benchmark::State& state)
{
    Device& d = device();
    const bool shown = state.range(0) != 0;
    double wakeups = 0;
    for (auto _ : state) {
        auto controller = d.startOnline(state);
        if (!controller) {
            break;
        }
        controller->noteInteractiveActivity();
        controller->setAppInForeground(shown);
        for (int i = 0; i < 600; ++i) {
            d.advanceMs(1'000);
        }
        const int64_t end = d.rt.nowMs() + 60'000;
        int count = 0;
        while (const auto due = d.rt.scheduler->nextDueMs()) {
            if (*due > end) {
                break;
            }
            d.advanceMs(std::max<int64_t>(0, *due - d.rt.nowMs()));
            ++count;
        }
        wakeups = count;
        d.stop(state, controller);
    }
    state.counters["wakeups_per_idle_min"] = wakeups;
}
BENCHMARK(BM_TimerWakeupsPerIdleMinute)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    deviceSlot().reset();
    return failed ? 1 : 0;
}
