// In-chat search over a conversation of 100,000 events sealed under the
// content key: the first hit and a full pass, cold (a fresh service, every
// text decrypted on the worker) and with the decrypted-text cache warm.
// Printed beside them, the baselines of the same run: the bare page load of
// 100,000 events and the bare decryption of all of them on one thread, so
// the cost of the search's own layer shows as a ratio.
#include "bench_smoke.h"
#include "bench_sync.h"

#include "conversations/conversations_host.h"
#include "conversations/conversations_service.h"
#include "core/base64.h"
#include "core/path_provider.h"
#include "core/runtime_context.h"
#include "core/secret.h"
#include "crypto/content_crypto_provider.h"
#include "models/payload_events_v1.h"
#include "storage/app_db.h"
#include "storage/sql_database.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

using namespace quorvell;

namespace {

using bench::runSync;
using bench::runSyncVoid;

const QString kBenchConvo = QStringLiteral("prof-peer-000000001");

SecretBytes<32> benchContentKey()
{
    SecretBytes<32> key;
    SecretBytes<32>::fromByteArray(QByteArray(32, 'b'), key);
    return key;
}

class BenchConversationsHost : public ConversationsHost {
public:
    AppDb* conversationsStore() override { return store; }
    ContentCryptoProvider* conversationsContentCrypto() override { return &crypto; }
    std::optional<QString> conversationsDeviceId() const override { return QStringLiteral("dev-me"); }
    std::optional<QString> conversationsProfileId() const override { return QStringLiteral("prof-me"); }
    QSet<QString> conversationsKnownOwnDeviceIds() const override { return {}; }
    bool conversationsIsOwnDevice(const QString& id) const override { return id == QLatin1String("dev-me"); }
    bool conversationsInBackground() const override { return false; }
    bool conversationsRussianSystemText() const override { return false; }
    bool conversationsChangesOpen() const override { return false; }
    QCoro::Task<void> conversationsQueueReceipts(std::vector<ReceiptIntent>, int64_t) override { co_return; }
    QCoro::Task<void> conversationsFlushReceipts() override { co_return; }
    QCoro::Task<int> conversationsSendToOwnDevices(QString) override { co_return 0; }
    void conversationsKickDisappearingSweep() override { }
    void conversationsKickOutbox() override { }

    AppDb* store = nullptr;
    ContentCryptoProvider crypto{benchContentKey()};
};

// One store with 100,000 sealed messages; "needle" is in the newest one and
// in every 1,000th.
struct SearchEnv {
    QTemporaryDir dir;
    RuntimeContext ctx;
    std::unique_ptr<AppDb> db;
    BenchConversationsHost host;
    int events = static_cast<int>(bench::scaled(100'000));

    SearchEnv()
    {
        ctx.setPathProvider(std::make_shared<RootedPathProvider>(dir.path()));
        QDir().mkpath(ctx.paths().applicationDocumentsDirectory());
        db = runSync(AppDb::open(ctx, SecretBuffer(QByteArray("bench-passphrase")), false));
        host.store = db.get();
        auto raw = SqlDatabase::openFile(AppDb::databasePath(ctx));
        raw->key(SecretBuffer(QByteArray("bench-passphrase")));
        raw->execScript("BEGIN;");
        auto st = raw->prepare("INSERT INTO events(event_id, convo_id, type, sender_device_id, ciphertext_b64, "
                               "local_ciphertext_b64, created_at_ms, payload_event_id, local_state) "
                               "VALUES(?, ?, 'msg', 'dev-peer', 'AA==', ?, ?, ?, 'received');");
        for (int i = 0; i < events; ++i) {
            auto msg = std::make_shared<MsgEventV1>();
            msg->eventId = QStringLiteral("m%1").arg(i);
            const bool hit = i % 1000 == 0 || i == events - 1;
            msg->text = QStringLiteral("message %1 about the **weekly** plans%2").arg(i).arg(hit ? " needle" : "");
            const QString sealed = QString::fromLatin1(
                b64Encode(host.crypto.encrypt(E2ePayloadV1(QStringLiteral("dev-peer"), i, {msg}).encode())));
            st.reset();
            const QString id = QStringLiteral("e%1").arg(i);
            st.bindAll(id, kBenchConvo, sealed, static_cast<int64_t>(1'000'000 + i), id);
            st.run();
        }
        raw->execScript("COMMIT;");
    }
    ~SearchEnv() { runSyncVoid(db->close()); }
};

// Made in main, after the application object and before the benchmarks,
// and closed before the application object goes.
SearchEnv* gSearchEnv = nullptr;

SearchEnv& env()
{
    return *gSearchEnv;
}

void runSearch(benchmark::State& state, ConversationsService& service, int limit)
{
    const auto hits
        = runSync(service.searchChatMatches(kBenchConvo, {}, QStringLiteral("needle"), env().events, limit));
    if (hits.isEmpty()) {
        state.SkipWithError("no hits");
    }
    benchmark::DoNotOptimize(hits);
}

void BM_ChatSearchCold(benchmark::State& state)
{
    const int limit = static_cast<int>(state.range(0));
    for (auto _ : state) {
        ConversationsService service(env().ctx, env().host);
        runSearch(state, service, limit);
    }
}
// 1: the first (newest) hit; 1000: a full pass.
BENCHMARK(BM_ChatSearchCold)->Arg(1)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(bench::iterationsOr(3));

void BM_ChatSearchCached(benchmark::State& state)
{
    const int limit = static_cast<int>(state.range(0));
    ConversationsService service(env().ctx, env().host);
    runSearch(state, service, limit);
    for (auto _ : state) {
        runSearch(state, service, limit);
    }
}
BENCHMARK(BM_ChatSearchCached)->Arg(1)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(bench::iterationsOr(5));

// Baseline: the page load alone.
void BM_Baseline_LoadEvents(benchmark::State& state)
{
    ConversationsService service(env().ctx, env().host);
    for (auto _ : state) {
        auto events = runSync(service.loadEvents(kBenchConvo, true, std::nullopt, env().events));
        benchmark::DoNotOptimize(events);
    }
}
BENCHMARK(BM_Baseline_LoadEvents)->Unit(benchmark::kMillisecond)->Iterations(bench::iterationsOr(5));

// Baseline: opening every sealed copy and decoding its payload on this
// thread, with nothing else.
void BM_Baseline_DecryptAll(benchmark::State& state)
{
    ConversationsService service(env().ctx, env().host);
    const auto events = runSync(service.loadEvents(kBenchConvo, true, std::nullopt, env().events));
    for (auto _ : state) {
        int64_t chars = 0;
        for (const ChatEvent& e : events) {
            const auto sealed = b64Decode(e.localCiphertextB64->toLatin1());
            const E2ePayloadV1 payload = E2ePayloadV1::decode(env().host.crypto.decrypt(*sealed));
            chars += static_cast<int64_t>(payload.events.size());
        }
        benchmark::DoNotOptimize(chars);
    }
}
BENCHMARK(BM_Baseline_DecryptAll)->Unit(benchmark::kMillisecond)->Iterations(bench::iterationsOr(3));

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    {
        SearchEnv searchEnv;
        gSearchEnv = &searchEnv;
        benchmark::RunSpecifiedBenchmarks();
        gSearchEnv = nullptr;
    }
    benchmark::Shutdown();
    return 0;
}
