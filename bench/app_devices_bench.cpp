// A fresh install from the new-account call to its running relay session:
// profile creation, device registration with its challenge, key publication
// and the restart into the new identity, against the fake key server and
// relay over loopback sockets with a real store. Beside it, the bare loopback
// round trip of one key-server request (the health check), the floor that
// every one of the registration's requests pays.

#include "app/messaging_test_support.h"
#include "bench_smoke.h"

#include <QElapsedTimer>
#include <QGuiApplication>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

using namespace quorvell;
using namespace quorvell::test;

void BM_NewInstallRegistrationToRelayOnline(benchmark::State& state)
{
    FakeKeyServer keys;
    FakeRelay relay;
    keys.onDeviceRegistered = [&relay](const std::string& deviceId, const QByteArray& identityPub) {
        relay.addDevice(deviceId, identityPub);
    };
    int64_t requests = 0;
    for (auto _ : state) {
        const size_t before = keys.http().requests().size();
        auto device = std::make_unique<TestDevice>(QString(), QString());
        try {
            device->createAccountAndStart(keys, relay, QStringLiteral("Bench"));
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
        requests += static_cast<int64_t>(keys.http().requests().size() - before);
        state.PauseTiming();
        device.reset();
        state.ResumeTiming();
    }
    state.counters["key_server_requests"]
        = benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_NewInstallRegistrationToRelayOnline)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(quorvell::bench::iterationsOr(10));

void BM_BareLoopbackKeyServerRoundTrip(benchmark::State& state)
{
    FakeKeyServer keys;
    TestRuntime rt(QDateTime::currentMSecsSinceEpoch());
    KeysClient client(rt.ctx, QUrl(QString::fromStdString(keys.baseUrl())), QStringLiteral("1"), keys.responseKeys());
    for (auto _ : state) {
        if (!runTask(client.healthStatus()).isHealthy()) {
            state.SkipWithError("the health check failed");
            break;
        }
    }
    client.close();
}
BENCHMARK(BM_BareLoopbackKeyServerRoundTrip)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(quorvell::bench::iterationsOr(200));

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
