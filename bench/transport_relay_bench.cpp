// Deliveries through the relay client's ordered inbox, from the fake relay
// over a real loopback WebSocket: in order, and shuffled within windows of
// 32. The client always keeps its seen ids and owed acknowledgements in the
// real store; the handler is first a stub that answers at once, then one
// that writes each envelope to the store's inbound journal as the real
// delivery callback does. The size is 500 deliveries (the CI smoke run);
// RELAY_BENCH_N=10000 gives the full run. A run that has not handed over
// every delivery within its time limit is reported as an error and the
// program exits with status 1.

#include "delivery/relay_outbox_store.h"
#include "inbound/relay_inbox_store.h"
#include "security/device_keys.h"
#include "storage/app_db.h"
#include "storage/app_db_inbox.h"
#include "transport/relay_client.h"

#include "support/fakes/fake_relay.h"
#include "support/test_runtime.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <random>

namespace {

using namespace quorvell;

const int kDeliveries
    = qEnvironmentVariableIntValue("RELAY_BENCH_N") > 0 ? qEnvironmentVariableIntValue("RELAY_BENCH_N") : 500;
constexpr size_t kWindow = 32;
// 120 s for the full 10,000, at least 20 s.
const int64_t kLimitMs = std::max<int64_t>(20'000, int64_t{12} * kDeliveries);
bool g_failed = false;

struct Harness {
    test::TestRuntime rt{QDateTime::currentMSecsSinceEpoch()};
    test::FakeRelay relay;
    std::unique_ptr<AppDb> db;
    std::optional<DeviceKeys> keys;
    std::unique_ptr<RelayClient> client;
    int64_t stored = 1;
    bool writeJournal = false;

    Harness(bool shuffled, bool journal)
        : writeJournal(journal)
    {
        rt.installPrefs();
        db = rt.openStore();
        keys.emplace(DeviceKeys::create(rt.ctx));
        const auto pair = test::runTask(keys->loadIdentityKeyPair(QStringLiteral("dev-a"), QStringLiteral("prof")));
        relay.addDevice("dev-a", pair.publicKey);
        relay.pushOnEnqueue = false;
        for (int i = 1; i <= kDeliveries; ++i) {
            relay.enqueue("dev-a", "m" + std::to_string(i), "Y2lwaGVydGV4dA==");
        }
        if (shuffled) {
            relay.setDeliveryPlan([](const std::vector<int64_t>& seqs, bool overHttp) {
                std::vector<int64_t> out = seqs;
                if (!overHttp) {
                    std::mt19937 rng(7);
                    for (size_t i = 0; i < out.size(); i += kWindow) {
                        std::shuffle(out.begin() + static_cast<std::ptrdiff_t>(i),
                            out.begin() + static_cast<std::ptrdiff_t>(std::min(out.size(), i + kWindow)), rng);
                    }
                }
                return out;
            });
        }
        RelayClientConfig c;
        c.outbox = std::make_shared<RelayOutboxStore>(*db);
        c.inbox = std::make_shared<RelayInboxStore>(*db);
        c.deviceId = QStringLiteral("dev-a");
        c.deviceKeys = *keys;
        c.httpBaseUrl = QUrl(QString::fromStdString(relay.baseUrl()));
        c.wsUrl = QUrl(QString::fromStdString(relay.wsUrl()));
        c.profileId = QStringLiteral("prof");
        c.loadNextSeq = [this]() -> QCoro::Task<int64_t> { co_return stored; };
        c.persistNextSeq = [this](int64_t seq) -> QCoro::Task<void> {
            stored = seq;
            co_return;
        };
        c.onDeliver = [this](QString msgId, QString ct) { return deliver(std::move(msgId), std::move(ct)); };
        client = std::make_unique<RelayClient>(rt.ctx, std::move(c));
        // As the controller sets them.
        client->inboxCatchUpMode = true;
        client->inboxCatchUpAllowed = [] { return true; };
        client->forceInboxSingleFlight = true;
    }

    ~Harness()
    {
        test::runTask(client->close());
        client.reset();
        test::spinUntil([] { return false; }, 50);
    }

    QCoro::Task<bool> deliver(QString msgId, QString ct)
    {
        if (writeJournal) {
            co_await db->inbox().inboundJournalPut(rt.nowMs(), msgId, ct, std::nullopt);
        }
        co_return true;
    }

    bool run()
    {
        test::runTask(client->connect());
        QElapsedTimer t;
        t.start();
        // Virtual time follows the wall clock, as the runtime's clock does:
        // the client's timers (gap requests, drain retries, the escalation
        // guard, parked acknowledgement flushes) fire when they would in the
        // application.
        int64_t drivenMs = 0;
        while (client->nextSeq() <= kDeliveries && t.elapsed() < kLimitMs) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            const int64_t realMs = t.elapsed();
            if (qEnvironmentVariableIsSet("RELAY_BENCH_STATS") && realMs / 2000 != drivenMs / 2000) {
                std::fprintf(stderr, "t=%lld cursor=%lld buf=%zu\n", static_cast<long long>(realMs),
                    static_cast<long long>(client->nextSeq()), client->reorderBufferSize());
            }
            if (realMs > drivenMs) {
                rt.advanceMs(realMs - drivenMs);
                drivenMs = realMs;
            }
        }
        if (qEnvironmentVariableIsSet("RELAY_BENCH_STATS")) {
            for (const char* ev : {"drain_enter", "drain_gap", "gap_escalate_http", "pump_went_to_network",
                     "pump_inbox_ok", "drain_reentry_blocked", "ack_ws", "ack_http", "ack_parked", "gap_skipped",
                     "seen_skip", "reorder_buffer_full", "pump_inbox_failed"}) {
                std::fprintf(stderr, "%s=%d\n", ev, rt.countLog(QString::fromLatin1(ev)));
            }
            std::fprintf(stderr, "elapsed %lld ms\n", static_cast<long long>(t.elapsed()));
        }
        if (client->nextSeq() != kDeliveries + 1) {
            std::fprintf(stderr, "cursor %lld after %lld ms\n", static_cast<long long>(client->nextSeq()),
                static_cast<long long>(t.elapsed()));
            return false;
        }
        return true;
    }
};

void runInbox(benchmark::State& state, bool shuffled, bool journal)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto h = std::make_unique<Harness>(shuffled, journal);
        state.ResumeTiming();
        const bool ok = h->run();
        state.PauseTiming();
        h.reset();
        state.ResumeTiming();
        if (!ok) {
            g_failed = true;
            state.SkipWithError("not every delivery reached the handler");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kDeliveries);
}

void BM_InboxInOrderStubHandler(benchmark::State& state)
{
    runInbox(state, false, false);
}
void BM_InboxShuffledStubHandler(benchmark::State& state)
{
    runInbox(state, true, false);
}
void BM_InboxInOrderStoreHandler(benchmark::State& state)
{
    runInbox(state, false, true);
}
void BM_InboxShuffledStoreHandler(benchmark::State& state)
{
    runInbox(state, true, true);
}
BENCHMARK(BM_InboxInOrderStubHandler)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_InboxShuffledStubHandler)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_InboxInOrderStoreHandler)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_InboxShuffledStoreHandler)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return g_failed ? 1 : 0;
}
