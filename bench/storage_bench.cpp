// Store benchmarks: opening with key derivation and repair, the upgrade ladder
// over a large timeline, and key-value prefix listing.
#include "bench_smoke.h"
#include "core/path_provider.h"
#include "core/runtime_context.h"
#include "core/secret.h"
#include "storage/app_db.h"
#include "storage/app_db_kv.h"
#include "storage/app_db_outbox.h"
#include "storage/sql_database.h"

#include "bench_sync.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <optional>
#include <stdexcept>

using namespace quorvell;

namespace {

using bench::runSync;
using bench::runSyncVoid;

struct Env {
    QTemporaryDir dir;
    RuntimeContext ctx;
    Env()
    {
        ctx.setPathProvider(std::make_shared<RootedPathProvider>(dir.path()));
        QDir().mkpath(ctx.paths().applicationDocumentsDirectory());
    }
    QString path() { return AppDb::databasePath(ctx); }
};

SecretBuffer pass()
{
    return SecretBuffer(QByteArray("bench-passphrase"));
}

// Opening an existing store: keying (key derivation), settings, repair and
// the key check; then closing it.
void BM_OpenExisting(benchmark::State& state)
{
    Env env;
    runSyncVoid(runSync(AppDb::open(env.ctx, pass(), false))->close());
    for (auto _ : state) {
        auto db = runSync(AppDb::open(env.ctx, pass(), false));
        runSyncVoid(db->close());
    }
}
BENCHMARK(BM_OpenExisting)->Unit(benchmark::kMillisecond)->Iterations(quorvell::bench::iterationsOr(10));

// The whole ladder from version 1 over a timeline of 100,000 events (with
// duplicates for the de-duplication step).
void BM_UpgradeLadder100kEvents(benchmark::State& state)
{
    Env env;
    const QString fixture = env.dir.filePath("v1.db");
    {
        auto db = SqlDatabase::openFile(fixture);
        db->key(pass());
        db->execScript("CREATE TABLE events (event_id TEXT PRIMARY KEY, convo_id TEXT NOT NULL, type TEXT NOT NULL, "
                       "sender_device_id TEXT NOT NULL, ciphertext_b64 TEXT NOT NULL, created_at_ms INTEGER NOT NULL);"
                       "CREATE TABLE outbox (msg_id TEXT PRIMARY KEY, to_device_id TEXT NOT NULL, "
                       "ciphertext_b64 TEXT NOT NULL, ttl_seconds INTEGER NOT NULL, state TEXT NOT NULL, "
                       "attempt_count INTEGER NOT NULL, next_retry_at_ms INTEGER NOT NULL, "
                       "created_at_ms INTEGER NOT NULL);"
                       "BEGIN;");
        auto st = db->prepare("INSERT INTO events VALUES(?, ?, 'msg', 'dev', ?, ?);");
        const QByteArray body(160, 'A');
        for (int64_t i = 0, n = quorvell::bench::scaled(100'000); i < n; ++i) {
            st.reset();
            st.bind(1, QStringLiteral("e%1").arg(i));
            st.bind(2, QStringLiteral("c%1").arg(i % 200));
            st.bindTextBytes(3, body);
            st.bind(4, i);
            st.run();
        }
        db->execScript("COMMIT; PRAGMA user_version = 1;");
    }
    for (auto _ : state) {
        state.PauseTiming();
        QFile::remove(env.path());
        QFile::copy(fixture, env.path());
        state.ResumeTiming();
        auto db = runSync(AppDb::open(env.ctx, pass(), false));
        runSyncVoid(db->close());
    }
}
BENCHMARK(BM_UpgradeLadder100kEvents)->Unit(benchmark::kMillisecond)->Iterations(quorvell::bench::iterationsOr(3));

// Listing the 500 keys of one prefix among 50,000.
void BM_KvPrefixListing50k(benchmark::State& state)
{
    Env env;
    auto db = runSync(AppDb::open(env.ctx, pass(), true));
    runSyncVoid(db->kv().localKvSet(QStringLiteral("seed"), QStringLiteral("1")));
    runSyncVoid(db->runInTransaction([](AppDb::Txn& txn) {
        auto st = txn.db().prepare("INSERT INTO local_kv(k, v) VALUES(?, '1|2|3');");
        for (int i = 0; i < 50000; ++i) {
            st.reset();
            st.bind(1, QStringLiteral("rsb:dev%1:evt%2:e1").arg(i % 100).arg(i));
            st.run();
        }
    }));
    int64_t listed = 0;
    for (auto _ : state) {
        listed += runSync(db->kv().localKvKeysWithPrefix(QStringLiteral("rsb:dev42:"))).size();
    }
    state.counters["keys"] = static_cast<double>(listed) / static_cast<double>(state.iterations());
    runSyncVoid(db->close());
}
BENCHMARK(BM_KvPrefixListing50k)->Unit(benchmark::kMicrosecond);

// One lease pass of a sending worker over an outbox of 20,000 rows (10,000
// sent, 5,000 due, 5,000 waiting): the stale-lease recovery takes back the
// previous pass's 50 rows, then 50 due rows are selected and claimed. Beside
// it the bare indexed select of the same rows (the due rows are chosen from
// an index that holds every column the choice reads).
void seedOutbox20k(AppDb& db)
{
    runSyncVoid(db.runInTransaction([](AppDb::Txn& txn) {
        auto st = txn.db().prepare("INSERT INTO outbox(msg_id, to_device_id, ciphertext_b64, ttl_seconds, state, "
                                   "attempt_count, next_retry_at_ms, created_at_ms, event_id_ref) "
                                   "VALUES(?, ?, ?, 60, ?, 0, ?, ?, ?);");
        const QString body(400, QLatin1Char('A'));
        for (int i = 0; i < 20000; ++i) {
            const char* state = i % 4 < 2 ? "sent" : (i % 4 == 2 ? "pending" : "retry");
            st.reset();
            st.bindAll(QStringLiteral("m%1").arg(i), QStringLiteral("d%1").arg(i % 50), body, state,
                i % 4 == 3 ? int64_t(1) << 40 : int64_t(0), i, QStringLiteral("e%1").arg(i / 2));
            st.run();
        }
    }));
}

void BM_OutboxLeaseDue20k(benchmark::State& state)
{
    Env env;
    auto db = runSync(AppDb::open(env.ctx, pass(), true));
    seedOutbox20k(*db);
    int64_t now = 1'000'000;
    int64_t leased = 0;
    for (auto _ : state) {
        ++now;
        leased += static_cast<int64_t>(runSync(db->outbox().outboxLeaseDue(now, now - 1, QStringLiteral("w"))).size());
    }
    state.counters["rows"] = static_cast<double>(leased) / static_cast<double>(state.iterations());
    runSyncVoid(db->close());
}
BENCHMARK(BM_OutboxLeaseDue20k)->Unit(benchmark::kMicrosecond);

void BM_OutboxDueSelectBare20k(benchmark::State& state)
{
    Env env;
    auto db = runSync(AppDb::open(env.ctx, pass(), true));
    seedOutbox20k(*db);
    for (auto _ : state) {
        runSyncVoid(db->runInTransaction([](AppDb::Txn& txn) {
            auto st = txn.db().prepare(
                "SELECT * FROM outbox WHERE msg_id IN (SELECT msg_id FROM outbox WHERE state IN "
                "('pending','retry','sending') AND next_retry_at_ms <= 2000000 AND (locked_at_ms IS NULL OR "
                "locked_by_worker = 'w') ORDER BY priority DESC, created_at_ms ASC LIMIT 50) ORDER BY priority DESC, "
                "created_at_ms ASC;");
            while (st.step()) { }
        }));
    }
    runSyncVoid(db->close());
}
BENCHMARK(BM_OutboxDueSelectBare20k)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
