// History and snapshot benchmarks of the store: a page of 50 events deep in a
// 100,000-event conversation (beside the bare indexed SELECT on the same
// file, alternating in one run, so the cost of the operation layer shows as a
// ratio), unread counts over
// 1,000 conversations, and a snapshot export and import of 100,000 events
// with the process's peak resident memory as a counter.
#include "bench_smoke.h"
#include "core/path_provider.h"
#include "core/runtime_context.h"
#include "core/secret.h"
#include "storage/app_db.h"
#include "storage/app_db_conversations.h"
#include "storage/app_db_events.h"
#include "storage/app_db_snapshots.h"
#include "storage/sql_database.h"

#include "bench_sync.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <chrono>
#include <optional>
#include <thread>

namespace quorvell {
// The benchmarks' way to the store's connection (the same friend the tests
// use): a page read without the reader, for the cost of the thread hops.
struct AppDbTestPeer {
    static void dropReader(AppDb& db) { db._conn->setReader(nullptr); }
};
} // namespace quorvell

using namespace quorvell;

namespace {

using bench::runSync;
using bench::runSyncVoid;

struct Env {
    QTemporaryDir dir;
    RuntimeContext ctx;
    std::unique_ptr<AppDb> db;
    Env()
    {
        ctx.setPathProvider(std::make_shared<RootedPathProvider>(dir.path()));
        QDir().mkpath(ctx.paths().applicationDocumentsDirectory());
        db = runSync(AppDb::open(ctx, SecretBuffer(QByteArray("bench-passphrase")), false));
    }
    ~Env() { runSyncVoid(db->close()); }
    std::unique_ptr<SqlDatabase> raw()
    {
        auto conn = SqlDatabase::openFile(AppDb::databasePath(ctx));
        conn->key(SecretBuffer(QByteArray("bench-passphrase")));
        return conn;
    }
};

// n events in one conversation, `perTime` sharing each creation time.
void fillEvents(SqlDatabase& raw, const char* convo, int n, int perTime)
{
    raw.execScript("BEGIN;");
    auto st = raw.prepare("INSERT INTO events(event_id, convo_id, type, sender_device_id, ciphertext_b64, "
                          "created_at_ms, payload_event_id) VALUES(?, ?, 'msg', 'peer', ?, ?, ?);");
    const QString body = QString(160, QLatin1Char('A'));
    for (int i = 0; i < n; ++i) {
        st.reset();
        const QString id = QStringLiteral("%1-%2").arg(QLatin1String(convo)).arg(i);
        st.bindAll(id, QLatin1String(convo), body, static_cast<int64_t>(1'000'000 + i / perTime), id);
        st.run();
    }
    raw.execScript("COMMIT;");
}

int64_t peakRssKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The bare SELECT of a page: the floor a page read is measured against.
constexpr const char* kBarePage
    = "SELECT * FROM events WHERE convo_id = ?1 AND (created_at_ms < ?2 OR (created_at_ms = ?2 "
      "AND rowid < COALESCE((SELECT rowid FROM events WHERE event_id = ?3), -1))) "
      "ORDER BY created_at_ms DESC, rowid DESC LIMIT 50;";

// One bare page: every row stepped, its ciphertext read as text.
int barePage(SqlStatement& st, int64_t t, const QString& id)
{
    st.reset();
    st.bindAll(QStringLiteral("c"), t, id);
    int rows = 0;
    while (st.step()) {
        benchmark::DoNotOptimize(st.text(4));
        ++rows;
    }
    return rows;
}

// A page of 50 events in the middle of a 100,000-event conversation as the
// history screens read it (listEventPage: typed rows, on the calling thread
// from the store's reader connection), each row's ciphertext taken as text
// like the bare SELECT does. Every
// iteration also runs the bare SELECT on a raw connection to the same file,
// alternating, so a loaded machine slows both alike: "bare_us" is its mean
// and "ratio" the page's time over it (run with --benchmark_repetitions for
// the median and spread).
void historyPageBesideBareSelect(benchmark::State& state, bool onStoreThread)
{
    Env env;
    if (onStoreThread) {
        AppDbTestPeer::dropReader(*env.db);
    }
    auto raw = env.raw();
    fillEvents(*raw, "c", static_cast<int>(quorvell::bench::scaled(100'000)), 3);
    const auto mid = runSync(env.db->events().listEventPage("c", 1, 1'000'000 + 50'000 / 3));
    const int64_t t = mid.at(0).createdAtMs();
    const QString id = mid.at(0).eventId();
    auto bare = raw->prepare(kBarePage);
    using Clock = std::chrono::steady_clock;
    double pageSeconds = 0;
    double bareSeconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto page = runSync(env.db->events().listEventPage("c", 50, t, id));
        for (qsizetype i = 0; i < page.size(); ++i) {
            benchmark::DoNotOptimize(page.at(i).ciphertextB64());
        }
        const auto t1 = Clock::now();
        const int bareRows = barePage(bare, t, id);
        const auto t2 = Clock::now();
        const double pageIteration = std::chrono::duration<double>(t1 - t0).count();
        pageSeconds += pageIteration;
        bareSeconds += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(pageIteration);
        if (page.size() != 50 || bareRows != 50) {
            state.SkipWithError("short page");
        }
    }
    if (state.iterations() > 0 && bareSeconds > 0) {
        state.counters["bare_us"] = bareSeconds * 1e6 / static_cast<double>(state.iterations());
        state.counters["ratio"] = pageSeconds / bareSeconds;
    }
}
void BM_HistoryPage50Of100k(benchmark::State& state)
{
    historyPageBesideBareSelect(state, false);
}
BENCHMARK(BM_HistoryPage50Of100k)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The same, through the store thread and back (the store without its
// reader): what the reader saves, measured in the same run.
void BM_HistoryPage50Of100kViaStoreThread(benchmark::State& state)
{
    historyPageBesideBareSelect(state, true);
}
BENCHMARK(BM_HistoryPage50Of100kViaStoreThread)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The same page read after 1 ms of idle (not timed): a read through the
// store thread paid for waking it; a read on the reader has nothing to wake.
void BM_HistoryPage50Of100kAfterIdle(benchmark::State& state)
{
    Env env;
    fillEvents(*env.raw(), "c", static_cast<int>(quorvell::bench::scaled(100'000)), 3);
    const auto mid = runSync(env.db->events().listEventPage("c", 1, 1'000'000 + 50'000 / 3));
    const int64_t t = mid.at(0).createdAtMs();
    const QString id = mid.at(0).eventId();
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto t0 = Clock::now();
        auto page = runSync(env.db->events().listEventPage("c", 50, t, id));
        for (qsizetype i = 0; i < page.size(); ++i) {
            benchmark::DoNotOptimize(page.at(i).ciphertextB64());
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        if (page.size() != 50) {
            state.SkipWithError("short page");
        }
    }
}
BENCHMARK(BM_HistoryPage50Of100kAfterIdle)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The same page as generic rows (listEvents: every column, a name per value),
// the reader the other history callers keep.
void BM_HistoryPage50Of100kRows(benchmark::State& state)
{
    Env env;
    fillEvents(*env.raw(), "c", static_cast<int>(quorvell::bench::scaled(100'000)), 3);
    const auto mid = runSync(env.db->events().listEvents("c", 1, 1'000'000 + 50'000 / 3));
    const int64_t t = mid.at(0).integer(u"created_at_ms");
    const QString id = mid.at(0).text(u"event_id");
    for (auto _ : state) {
        auto page = runSync(env.db->events().listEvents("c", 50, t, id));
        benchmark::DoNotOptimize(page);
        if (page.size() != 50) {
            state.SkipWithError("short page");
        }
    }
}
BENCHMARK(BM_HistoryPage50Of100kRows)->Unit(benchmark::kMicrosecond);

// The same page as a bare indexed SELECT on a raw connection: the floor.
void BM_HistoryPage50Of100kBareSelect(benchmark::State& state)
{
    Env env;
    auto raw = env.raw();
    fillEvents(*raw, "c", static_cast<int>(quorvell::bench::scaled(100'000)), 3);
    const int64_t t = 1'000'000 + 50'000 / 3;
    const QString id = QStringLiteral("c-%1").arg(50'000 - 50'000 % 3 + 1);
    auto st = raw->prepare(kBarePage);
    for (auto _ : state) {
        if (barePage(st, t, id) != 50) {
            state.SkipWithError("short page");
        }
    }
}
BENCHMARK(BM_HistoryPage50Of100kBareSelect)->Unit(benchmark::kMicrosecond);

// The typed page read on the caller's own thread from a raw connection: the
// page's decoding beside the bare SELECT, without the store thread.
void BM_HistoryPage50Of100kTypedNoHop(benchmark::State& state)
{
    Env env;
    auto raw = env.raw();
    fillEvents(*raw, "c", static_cast<int>(quorvell::bench::scaled(100'000)), 3);
    const int64_t t = 1'000'000 + 50'000 / 3;
    const QString id = QStringLiteral("c-%1").arg(50'000 - 50'000 % 3 + 1);
    for (auto _ : state) {
        auto st = raw->cached("SELECT event_id, created_at_ms, type, sender_device_id, ciphertext_b64, "
                              "local_ciphertext_b64, local_state, payload_event_id, scheduled_at_ms, "
                              "disappear_seconds, expires_at_ms FROM events WHERE convo_id = ?1 AND (created_at_ms < "
                              "?2 OR (created_at_ms = ?2 AND rowid < COALESCE((SELECT rowid FROM events WHERE "
                              "event_id = ?3), -1))) ORDER BY created_at_ms DESC, rowid DESC LIMIT ?4;");
        st->bindAll(QStringLiteral("c"), t, id, 50);
        const EventPage page = EventPage::read(*st, 50);
        for (qsizetype i = 0; i < page.size(); ++i) {
            benchmark::DoNotOptimize(page.at(i).ciphertextB64());
        }
        if (page.size() != 50) {
            state.SkipWithError("short page");
        }
    }
}
BENCHMARK(BM_HistoryPage50Of100kTypedNoHop)->Unit(benchmark::kMicrosecond);

// One round trip to the store thread with next to no work (the user
// version): what the hop itself costs.
void BM_StoreRoundTrip(benchmark::State& state)
{
    Env env;
    for (auto _ : state) {
        benchmark::DoNotOptimize(runSync(env.db->schemaVersionOnDisk()));
    }
}
BENCHMARK(BM_StoreRoundTrip)->Unit(benchmark::kMicrosecond);

// Unread counts of 1,000 conversations of 20 events each (half unread).
void BM_UnreadCounts1000Convos(benchmark::State& state)
{
    Env env;
    auto raw = env.raw();
    raw->execScript("BEGIN;");
    QStringList ids;
    for (int c = 0; c < 1000; ++c) {
        const QString convo = QStringLiteral("convo-%1").arg(c);
        ids << convo;
        for (int i = 0; i < 20; ++i) {
            raw->exec("INSERT INTO events(event_id, convo_id, type, sender_device_id, ciphertext_b64, created_at_ms, "
                      "read_at_ms) VALUES(?, ?, 'msg', ?, 'x', ?, ?);",
                QStringLiteral("%1-%2").arg(convo).arg(i), convo, i % 5 == 0 ? "me" : "peer", static_cast<int64_t>(i),
                i % 2 ? std::optional<int64_t>(5) : std::nullopt);
        }
    }
    raw->execScript("COMMIT;");
    for (auto _ : state) {
        auto counts = runSync(env.db->conversations().countUnreadForConvos(ids, {"other-own"}, "me"));
        benchmark::DoNotOptimize(counts);
        if (counts.size() != 1000) {
            state.SkipWithError("missing counts");
        }
    }
}
BENCHMARK(BM_UnreadCounts1000Convos)->Unit(benchmark::kMillisecond);

// Export of the events table with 100,000 rows, then its import into a second
// store; peak resident memory of the process in MiB as a counter.
void BM_SnapshotExportImport100kEvents(benchmark::State& state)
{
    Env source;
    fillEvents(*source.raw(), "c", static_cast<int>(quorvell::bench::scaled(100'000)), 1);
    for (auto _ : state) {
        Env target;
        auto snapshot = runSync(source.db->snapshots().exportTables({QStringLiteral("events")}));
        runSyncVoid(target.db->snapshots().importTables(std::move(snapshot)));
    }
    state.counters["peak_rss_mib"] = static_cast<double>(peakRssKiB()) / 1024.0;
}
BENCHMARK(BM_SnapshotExportImport100kEvents)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(quorvell::bench::iterationsOr(2));

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
