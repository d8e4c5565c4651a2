// A message on an existing pairwise session through the session manager
// (lock, row read, ratchet, wire, the store write; on receipt the decrypt
// worker and the one transaction with the journal hook), beside the same
// message through the ratchet alone.

#include "sessions/session_test_support.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

namespace {

using namespace quorvell;

QByteArray payload1KiB()
{
    return QByteArray(1024, 'x');
}

struct Pair {
    test::TestBundleSource bundles;
    test::Device alice{"dev-alice", "prof-alice", bundles};
    test::Device bob{"dev-bob", "prof-bob", bundles};
    Pair()
    {
        alice.publish();
        bob.publish();
        bob.receive(alice.sendTo(bob, "hello"));
        alice.receive(bob.sendTo(alice, "hi"));
    }
};

void BM_EncryptToPeer1KiB(benchmark::State& state)
{
    Pair p;
    const QByteArray pt = payload1KiB();
    for (auto _ : state) {
        benchmark::DoNotOptimize(p.alice.sendTo(p.bob, pt));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncryptToPeer1KiB)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_DecryptFromWire1KiB(benchmark::State& state)
{
    Pair p;
    const QByteArray pt = payload1KiB();
    for (auto _ : state) {
        state.PauseTiming();
        const QByteArray wire = p.alice.sendTo(p.bob, pt);
        p.bob.journal.clear();
        state.ResumeTiming();
        benchmark::DoNotOptimize(p.bob.receive(wire));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecryptFromWire1KiB)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The crypto alone: the same message sealed and opened by the ratchet on
// the same kind of session, without the manager or the store.
void BM_RatchetOnly_Encrypt1KiB(benchmark::State& state)
{
    DoubleRatchetV3 engine;
    const auto root = SecretBytes<32>::fromBytes(reinterpret_cast<const uint8_t*>(QByteArray(32, 'r').constData()));
    const auto eph = crypto::x25519Generate();
    const auto spk = crypto::x25519Generate();
    auto alice = engine.initInitiator(eph, "bob", spk.publicKey, root);
    const QByteArray pt = payload1KiB();
    for (auto _ : state) {
        const QString dh = QString::fromLatin1(b64Encode(alice.dhSelfPub));
        const QByteArray header = RatchetWireV3::sessionHeaderBytes(dh, 1, alice.ns, alice.pn, 1, "alice");
        auto sealed = engine.encrypt(header, pt, alice);
        benchmark::DoNotOptimize(
            RatchetWireV3::encodeWithHeaderBytes(RatchetWireKindV3::session, header, sealed.ciphertext));
        alice = std::move(sealed.state);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RatchetOnly_Encrypt1KiB)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RatchetOnly_Decrypt1KiB(benchmark::State& state)
{
    DoubleRatchetV3 engine;
    const auto root = SecretBytes<32>::fromBytes(reinterpret_cast<const uint8_t*>(QByteArray(32, 'r').constData()));
    const auto eph = crypto::x25519Generate();
    const auto spk = crypto::x25519Generate();
    auto alice = engine.initInitiator(eph, "bob", spk.publicKey, root);
    auto bob = engine.initResponder(eph.publicKey, "alice", spk, root);
    const QByteArray pt = payload1KiB();
    for (auto _ : state) {
        state.PauseTiming();
        const QString dh = QString::fromLatin1(b64Encode(alice.dhSelfPub));
        const QByteArray header = RatchetWireV3::sessionHeaderBytes(dh, 1, alice.ns, alice.pn, 1, "alice");
        auto sealed = engine.encrypt(header, pt, alice);
        const QByteArray wire
            = RatchetWireV3::encodeWithHeaderBytes(RatchetWireKindV3::session, header, sealed.ciphertext);
        alice = std::move(sealed.state);
        state.ResumeTiming();
        auto d = RatchetWireV3::tryDecode(wire);
        auto opened = engine.decrypt(d->headerBytes, d->body, dh, d->header["n"].get<int64_t>(), 0, nullptr, bob);
        bob = std::move(opened.state);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RatchetOnly_Decrypt1KiB)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
