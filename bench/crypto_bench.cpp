// Raw cost of the primitives the end-to-end code is built from.

#include "crypto/primitives.h"

#include <benchmark/benchmark.h>

namespace {

using namespace quorvell;

void BM_HkdfSha256Key32(benchmark::State& state)
{
    const QByteArray ikm = crypto::randomBytes(32);
    for (auto _ : state) {
        benchmark::DoNotOptimize(crypto::hkdfSha256Key(ikm, {}, "quorvell/dr/ck_step/v1"));
    }
}
BENCHMARK(BM_HkdfSha256Key32);

void BM_X25519(benchmark::State& state)
{
    const auto a = crypto::x25519Generate();
    const auto b = crypto::x25519Generate();
    for (auto _ : state) {
        benchmark::DoNotOptimize(crypto::x25519(a.privateKey, b.publicKey));
    }
}
BENCHMARK(BM_X25519);

void BM_XChaChaSeal1KiB(benchmark::State& state)
{
    const QByteArray key = crypto::randomBytes(32), nonce = crypto::randomBytes(24), pt(1024, 'x');
    for (auto _ : state) {
        benchmark::DoNotOptimize(crypto::xchachaEncrypt(key, nonce, pt, "header"));
    }
    state.SetBytesProcessed(state.iterations() * pt.size());
}
BENCHMARK(BM_XChaChaSeal1KiB);

void BM_Ed25519SignVerify(benchmark::State& state)
{
    const auto kp = crypto::ed25519Generate();
    const QByteArray msg(200, 'm');
    for (auto _ : state) {
        const QByteArray sig = crypto::ed25519Sign(kp.seed, msg);
        benchmark::DoNotOptimize(crypto::ed25519Verify(kp.publicKey, msg, sig));
    }
}
BENCHMARK(BM_Ed25519SignVerify);

} // namespace

BENCHMARK_MAIN();
