// Cost of a diagnostic event: a refused one must cost a lookup and nothing
// more; an allowed one pays for the field rules and formatting.
#include "core/clock.h"
#include "core/diag_log.h"

#include <benchmark/benchmark.h>

using namespace quorvell;

static void BM_DiagEventRefused(benchmark::State& state)
{
    ManualClock clock;
    DiagLog log(clock);
    log.setSink([](const QString&, const QString&) {});
    const DiagFields fields = {{"peer", "abcdef12"}, {"n", 3}, {"reason", "timeout"}};
    for (int i = 0; i < 40; ++i) {
        log.event("inbox", "drop", fields);
    }
    for (auto _ : state) {
        log.event("inbox", "drop", fields);
    }
}
BENCHMARK(BM_DiagEventRefused);

static void BM_DiagEventAllowed(benchmark::State& state)
{
    ManualClock clock;
    DiagLog log(clock);
    size_t bytes = 0;
    log.setSink([&](const QString&, const QString& line) { bytes += static_cast<size_t>(line.size()); });
    const DiagFields fields = {{"peer", "abcdef12"}, {"n", 3}, {"reason", "socket closed by peer"},
        {"key_b64", "c2VjcmV0IGtleSBtYXRlcmlhbCBoZXJl"}, {"note", QString(200, QLatin1Char('x'))}};
    for (auto _ : state) {
        clock.advanceMs(1000); // keep the bucket full
        log.event("relay", "reconnect", fields);
    }
    benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_DiagEventAllowed);

static void BM_DiagEventFullBucketMap(benchmark::State& state)
{
    ManualClock clock;
    DiagLog log(clock);
    log.setSink([](const QString&, const QString&) {});
    QStringList names;
    for (int i = 0; i < 300; ++i) {
        names << QStringLiteral("event_%1").arg(i);
    }
    size_t i = 0;
    for (auto _ : state) {
        log.event("stress", names[static_cast<qsizetype>(i++ % 300)], {});
    }
}
BENCHMARK(BM_DiagEventFullBucketMap);

BENCHMARK_MAIN();
