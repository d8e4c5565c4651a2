// One full refresh of the signed server configuration: a realistic document
// with all 22 blocks and the payload signed, fetched and stored in memory so
// that the cost measured is the age check, 23 Ed25519 verifications,
// canonical texts and the record building.

#include "core/base64.h"
#include "core/runtime_context.h"
#include "crypto/primitives.h"
#include "server_config/rollout.h"
#include "server_config/server_config_repository.h"

#include <benchmark/benchmark.h>

namespace quorvell {
namespace {

class MemorySource : public ServerConfigSource {
public:
    explicit MemorySource(Json doc)
        : _doc(std::move(doc))
    {
    }
    QCoro::Task<Json> getConfig() override
    {
        Json copy = _doc;
        co_return copy;
    }

private:
    Json _doc;
};

class MemoryStore : public ConfigIssuedAtStore {
public:
    QCoro::Task<std::optional<QString>> read() override
    {
        std::optional<QString> copy = value;
        co_return copy;
    }
    QCoro::Task<void> write(QString v) override
    {
        value = std::move(v);
        co_return;
    }
    std::optional<QString> value;
};

Json sampleValue(const SignedField& f, int n)
{
    switch (f.rule) {
    case SignedValueRule::integer:
        return 5 + n;
    case SignedValueRule::boolean:
        return n % 2 == 0;
    case SignedValueRule::text:
        return f.key == "update_url" ? Json("https://updates.example/quorvell/appcast.xml")
                                     : Json("k" + std::to_string(n));
    }
    return nullptr;
}

struct Fixture {
    crypto::Ed25519KeyPair key = crypto::ed25519Generate();
    ConfigKeys keys{b64EncodeStd(key.publicKey), b64EncodeStd(crypto::ed25519Generate().publicKey)};
    Json doc = Json::object();

    Fixture()
    {
        constexpr int64_t kIssued = 1'700'000'000'000;
        auto sign = [&](const std::string& text) {
            return b64EncodeStd(crypto::ed25519Sign(key.seed, QByteArray::fromStdString(text)));
        };
        Json payload = Json::object();
        payload["issued_at_ms"] = kIssued;
        doc["payload"] = payload;
        doc["signature"] = sign(payloadSigningMessage(payload));
        for (const auto& spec : signedConfigBlocks()) {
            Json block = Json::object();
            int n = 0;
            for (const auto& f : spec.fields) {
                block[f.key] = sampleValue(f, n++);
            }
            block["issued_at_ms"] = kIssued - 3'600'000;
            doc[spec.block] = block;
            doc[spec.signatureField()] = sign(canonicalText(spec, block));
        }
    }
};

void BM_FullRefresh(benchmark::State& state)
{
    Fixture fx;
    RuntimeContext ctx;
    auto store = std::make_shared<MemoryStore>();
    ServerConfigRepository repo(ctx, std::make_shared<MemorySource>(fx.doc), store, fx.keys);
    for (auto _ : state) {
        auto task = repo.refresh();
        if (!task.isReady()) {
            state.SkipWithError("refresh suspended");
            break;
        }
        benchmark::DoNotOptimize(repo.supportConfig());
    }
    if (!repo.serverAuthVerified() || !repo.transportResolved()) {
        state.SkipWithError("document did not verify");
    }
}
BENCHMARK(BM_FullRefresh)->Unit(benchmark::kMicrosecond);

void BM_RolloutBucket(benchmark::State& state)
{
    const QString id = QStringLiteral("0f3c9a2e-77aa-4d10-9e1c-2b6f00d1c001");
    for (auto _ : state) {
        benchmark::DoNotOptimize(rolloutEnabled(37, "client2-voice_lane_share-v1|", id));
    }
}
BENCHMARK(BM_RolloutBucket);

} // namespace
} // namespace quorvell

BENCHMARK_MAIN();
