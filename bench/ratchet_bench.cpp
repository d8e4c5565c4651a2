// Session costs beside the raw cost of their primitives, in the same run:
// a 1 KiB padded message sealed and opened on an existing session, a skip of
// 25,000 keys, and a prekey handshake.

#include "core/base64.h"
#include "crypto/primitives.h"
#include "ratchet/double_ratchet_v3.h"
#include "ratchet/payload_padding.h"
#include "ratchet/session_v1.h"
#include "ratchet/wire_v3.h"

#include <benchmark/benchmark.h>

namespace {

using namespace quorvell;

SecretBytes<32> key32()
{
    SecretBytes<32> k;
    SecretBytes<32>::fromByteArray(crypto::randomBytes(32), k);
    return k;
}

struct Session {
    DoubleRatchetV3 engine;
    DoubleRatchetStateV3 alice;
    DoubleRatchetStateV3 bob;
    explicit Session(int maxSkip = 200)
        : engine(maxSkip)
    {
        const auto root = key32();
        const auto eph = crypto::x25519Generate();
        const auto spk = crypto::x25519Generate();
        alice = engine.initInitiator(eph, "bob", spk.publicKey, root);
        bob = engine.initResponder(eph.publicKey, "alice", spk, root);
    }
};

QByteArray payload1KiB()
{
    return padPayloadForWire("{\"v\":1,\"events\":[{\"type\":\"msg\",\"text\":\"" + QByteArray(900, 'x') + "\"}]}");
}

void BM_SessionSealOpen1KiB(benchmark::State& state)
{
    Session s;
    const QByteArray pt = payload1KiB();
    for (auto _ : state) {
        // What the session manager does: the header written once, used as the
        // associated data and framed as it stands.
        const QString dh = QString::fromLatin1(b64Encode(s.alice.dhSelfPub));
        const QByteArray header
            = RatchetWireV3::sessionHeaderBytes(dh, 1, s.alice.ns, s.alice.pn, 1700000000000, "alice");
        auto sealed = s.engine.encrypt(header, pt, s.alice);
        const QByteArray wire
            = RatchetWireV3::encodeWithHeaderBytes(RatchetWireKindV3::session, header, sealed.ciphertext);
        auto decoded = RatchetWireV3::tryDecode(wire);
        auto opened = s.engine.decrypt(decoded->headerBytes, decoded->body, dh, s.alice.ns, s.alice.pn, nullptr, s.bob);
        s.alice = std::move(sealed.state);
        s.bob = std::move(opened.state);
    }
    state.SetBytesProcessed(state.iterations() * pt.size());
}
BENCHMARK(BM_SessionSealOpen1KiB);

// The primitives of one seal + open: four HKDF (mk, ck on each side) and two
// AEAD passes over the same bytes.
void BM_Raw_SealOpen1KiB(benchmark::State& state)
{
    const auto ck = key32();
    const QByteArray pt = payload1KiB(), nonce = crypto::randomBytes(24);
    for (auto _ : state) {
        for (int side = 0; side < 2; ++side) {
            benchmark::DoNotOptimize(crypto::hkdfSha256Key(crypto::secretView(ck), {}, "quorvell/dr/mk/v1/7"));
            benchmark::DoNotOptimize(crypto::hkdfSha256Key(crypto::secretView(ck), {}, "quorvell/dr/ck_step/v1"));
        }
        const QByteArray ct = crypto::xchachaEncrypt(crypto::secretView(ck), nonce, pt, "header");
        benchmark::DoNotOptimize(crypto::xchachaDecrypt(crypto::secretView(ck), nonce, ct, "header"));
    }
    state.SetBytesProcessed(state.iterations() * pt.size());
}
BENCHMARK(BM_Raw_SealOpen1KiB);

void BM_Skip25000(benchmark::State& state)
{
    Session s(25'000);
    const QString dh = QString::fromLatin1(b64Encode(s.alice.dhSelfPub));
    DoubleRatchetStateV3 far = s.alice.clone();
    far.ns = 25'000;
    // Advance the sender's chain so message 25,000 is real.
    for (int i = 0; i < 25'000; ++i) {
        far.sendChainKey = DoubleRatchetV3::kdfCk(*far.sendChainKey);
    }
    const QByteArray header = "h";
    auto sealed = s.engine.encrypt(header, "late", far);
    for (auto _ : state) {
        auto r = s.engine.decrypt(header, sealed.ciphertext, dh, 25'000, 0, nullptr, s.bob);
        benchmark::DoNotOptimize(r.skipped.size());
    }
    state.SetItemsProcessed(state.iterations() * 25'000);
}
BENCHMARK(BM_Skip25000)->Unit(benchmark::kMillisecond);

void BM_Raw_Skip25000(benchmark::State& state)
{
    auto chain = key32();
    for (auto _ : state) {
        SecretBytes<32> c = SecretBytes<32>::fromBytes(chain.data());
        for (int i = 0; i < 25'000; ++i) {
            benchmark::DoNotOptimize(crypto::hkdfSha256Key(crypto::secretView(c), {}, "quorvell/dr/mk/v1/12345"));
            c = crypto::hkdfSha256Key(crypto::secretView(c), {}, "quorvell/dr/ck_step/v1");
        }
    }
    state.SetItemsProcessed(state.iterations() * 25'000);
}
BENCHMARK(BM_Raw_Skip25000)->Unit(benchmark::kMillisecond);

void BM_Handshake(benchmark::State& state)
{
    const auto spk = crypto::x25519Generate();
    const auto otk = crypto::x25519Generate();
    const QString spkB64 = QString::fromLatin1(b64Encode(spk.publicKey));
    const QString otkB64 = QString::fromLatin1(b64Encode(otk.publicKey));
    const PrekeyHandshakeV1 handshake;
    for (auto _ : state) {
        auto init = handshake.initiatorCreate("bob", 3, otkB64, 1, spkB64, "alice");
        auto session = handshake.responderAccept(init.header, "alice", &otk, spk);
        benchmark::DoNotOptimize(session.rootKey.data());
    }
}
BENCHMARK(BM_Handshake);

// The primitives of one handshake, both sides: one key generation, four
// X25519 agreements, six HKDF.
void BM_Raw_Handshake(benchmark::State& state)
{
    const auto a = crypto::x25519Generate();
    const auto b = crypto::x25519Generate();
    for (auto _ : state) {
        benchmark::DoNotOptimize(crypto::x25519Generate());
        for (int i = 0; i < 4; ++i) {
            benchmark::DoNotOptimize(crypto::x25519(a.privateKey, b.publicKey));
        }
        for (int i = 0; i < 6; ++i) {
            benchmark::DoNotOptimize(crypto::hkdfSha256Key(b.publicKey, {}, "quorvell/root/v1"));
        }
    }
}
BENCHMARK(BM_Raw_Handshake);

} // namespace

BENCHMARK_MAIN();
