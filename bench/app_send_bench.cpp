// sendMessage fanned out to five devices of the peer and three other devices
// of the sender (the own-device copy), against the fake key server and relay
// over loopback sockets, with real SQLCipher stores and real ratchet
// sessions. Each iteration is one message from the call until the relay has
// been handed all eight envelopes; the handshakes are made before timing.

#include "app/messaging_test_support.h"
#include "bench_smoke.h"
#include "wal_sync_counter.h"

#include <QElapsedTimer>
#include <QGuiApplication>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

using namespace quorvell;
using namespace quorvell::test;

struct Harness {
    FakeKeyServer keys;
    FakeRelay relay;
    std::vector<std::unique_ptr<TestDevice>> devices;
    TestDevice* sender = nullptr;
    int64_t callMs = 0;

    Harness()
    {
        auto add = [&](const QString& id, const QString& profile) {
            devices.push_back(std::make_unique<TestDevice>(id, profile));
            devices.back()->publish(keys, relay, 4);
            return devices.back().get();
        };
        sender = add(QStringLiteral("dev-a1"), QStringLiteral("prof-alice"));
        for (int i = 2; i <= 4; ++i) {
            add(QStringLiteral("dev-a%1").arg(i), QStringLiteral("prof-alice"));
        }
        for (int i = 1; i <= 5; ++i) {
            add(QStringLiteral("dev-b%1").arg(i), QStringLiteral("prof-bob"));
        }
        sender->startController(keys, relay);
    }

    // Sends one message and waits until the relay holds its eight envelopes.
    bool sendOne(const QString& text)
    {
        const size_t before = relay.sent().size();
        QElapsedTimer t;
        t.start();
        runTask(sender->controller->sendMessage(QStringLiteral("prof-bob"), text), 30'000);
        callMs += t.elapsed();
        return spinUntil(
            [&] {
                TestRuntime::drainEvents();
                return relay.sent().size() >= before + 8;
            },
            30'000);
    }
};

void BM_SendMessageFanOutFivePeerDevicesThreeOwnDevices(benchmark::State& state)
{
    Harness h;
    if (!h.sendOne(QStringLiteral("warm-up"))) {
        state.SkipWithError("the warm-up message did not reach every device");
        return;
    }
    int n = 0;
    const quorvell::bench::SyncCounts before = quorvell::bench::WalSyncCounter::now();
    for (auto _ : state) {
        if (!h.sendOne(QStringLiteral("hello %1").arg(++n))) {
            state.SkipWithError("a message did not reach every device in 30 s");
            break;
        }
    }
    // Durable syncs per message, of the log (one per synced commit) and of
    // the database file (checkpoints), over every store in the process: only
    // the sender's writes while it sends.
    const quorvell::bench::SyncCounts syncs = quorvell::bench::WalSyncCounter::now() - before;
    state.counters["synced_commits_per_message"] = n > 0 ? static_cast<double>(syncs.syncedCommits()) / n : 0;
    state.counters["wal_syncs_per_message"] = n > 0 ? static_cast<double>(syncs.wal) / n : 0;
    state.counters["db_syncs_per_message"] = n > 0 ? static_cast<double>(syncs.db) / n : 0;
    state.counters["envelopes_per_message"] = 8;
    state.counters["call_ms"] = static_cast<double>(h.callMs) / (n + 1);
}
BENCHMARK(BM_SendMessageFanOutFivePeerDevicesThreeOwnDevices)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(quorvell::bench::iterationsOr(40));

} // namespace

int main(int argc, char** argv)
{
    quorvell::bench::WalSyncCounter::install();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
