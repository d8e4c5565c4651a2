// The healing sweep of the reliability service over a store holding 20,000
// outbox rows and 1,000 quarantined envelopes from 20 senders: one recovery
// sweep (stuck senders, their session epochs, a replay pass over the
// replayable page and the cooling list, the prunes) and the answers to 50
// NACKs (each an outbox lookup by message id). Beside each, in the same run,
// the bare indexed SELECTs the operation needs on a raw connection to the
// same file, so the cost of the service layer shows as a ratio.
#include "bench_smoke.h"
#include "bench_sync.h"

#include "config/config_service.h"
#include "core/path_provider.h"
#include "core/runtime_context.h"
#include "core/secret.h"
#include "delivery/delivery_host.h"
#include "delivery/delivery_service.h"
#include "reliability/reliability_host.h"
#include "reliability/reliability_service.h"
#include "storage/app_db.h"
#include "storage/sql_database.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>

using namespace quorvell;

namespace {

using bench::runSync;
using bench::runSyncVoid;

constexpr int64_t kNow = 1'700'000'000'000;

// The delivery service is only there for sealing, which the sweep never
// reaches (no session manager): every answer is the cautious one.
class IdleDeliveryHost : public DeliveryHost {
public:
    AppDb* deliveryStore() override { return nullptr; }
    QString deliveryOwnDeviceId() const override { return QStringLiteral("dev-own"); }
    bool deliveryIsOwnDevice(const QString&) const override { return false; }
    bool deliveryCanSeal() const override { return false; }
    QCoro::Task<QByteArray> deliveryEncryptToPeer(bool, QString, QString, QByteArray, bool) override
    {
        throw std::runtime_error("no sealing here");
        co_return QByteArray();
    }
    QCoro::Task<void> deliveryResetSessionForPeer(QString) override { co_return; }
    void deliveryCreateSessionManager() override { }
    bool deliveryInBackground() const override { return false; }
    bool deliveryTransportBlocked() const override { return false; }
    bool deliveryIsDemoConvo(const QString&) const override { return false; }
    void deliveryConversationsChanged() override { }
    void deliveryConversationChanged(const QString&) override { }
    void deliveryKickOutbox() override { }
    QString deliveryOwnProfileId() const override { return QStringLiteral("prof-own"); }
    bool deliveryRelayBound() const override { return false; }
    QCoro::Task<void> deliveryRetryStoreBusy(std::function<QCoro::Task<void>()> write) override { co_await write(); }
    bool deliveryKeysAvailable() const override { return false; }
    bool deliveryRelayReachable() const override { return false; }
    QCoro::Task<std::optional<std::vector<Json>>> deliveryFetchSignedBundle(QString) override
    {
        co_return std::nullopt;
    }
    QCoro::Task<bool> deliveryProfileExists(QString) override { co_return false; }
    bool deliveryHasRelayClient() const override { return false; }
    QCoro::Task<std::optional<RelayActiveDevicesSnapshot>> deliveryFetchActiveDevices(QString) override
    {
        co_return std::nullopt;
    }
    bool deliveryBlockUnverified() const override { return false; }
    void deliveryThrowIfTransportBlocked() const override { }
    QCoro::Task<void> deliveryKickOutboxAndWait(int64_t) override { co_return; }
    bool deliveryBackgroundRuntime() const override { return false; }
    const ContentCryptoProvider* deliveryContentCipher() const override { return nullptr; }
    QString deliveryOwnNickname() const override { return QString(); }
    void deliveryNoteInteractiveActivity() override { }
    QString deliveryTransportUnavailableReason() const override { return QString(); }
    void deliveryOutgoingTransportNotReady() override { }
};

// The controller: a store, no session manager, a delivery handler that
// opens nothing, owners for every sender.
class SweepHost : public ReliabilityHost {
public:
    AppDb* reliabilityStore() override { return db; }
    PreferencesStore* reliabilityPreferences() override { return nullptr; }
    QString reliabilityOwnDeviceId() const override { return QStringLiteral("dev-own"); }
    QString reliabilityOwnProfileId() const override { return QStringLiteral("prof-own"); }
    bool reliabilityIsOwnDevice(const QString& id) const override { return id == u"dev-own"; }
    bool reliabilityCanSeal() const override { return false; }
    bool reliabilityHasRelayClient() const override { return false; }
    bool reliabilityInBackground() const override { return false; }
    bool reliabilityTransportBlocked() const override { return false; }
    bool reliabilityIsDemoConvo(const QString&) const override { return false; }
    bool reliabilityHeal1On(Heal1Feature) const override { return false; }
    bool reliabilityClient3On(Client3Feature) const override { return true; }
    bool reliabilityClient2On(Client2Feature feature) const override
    {
        return feature == Client2Feature::quarantineSqlFilter;
    }
    bool reliabilityRelayOnline() const override { return true; }
    std::optional<int64_t> reliabilityReplayBudgetMs() const override { return std::nullopt; }
    std::vector<RelayDeviceLiveness> reliabilityDeviceLiveness() const override { return {}; }
    QCoro::Task<std::optional<QString>> reliabilityResolveProfileForDevice(QString deviceId) override
    {
        co_return QStringLiteral("prof-") + deviceId;
    }
    QCoro::Task<bool> reliabilityReplayEnvelope(QString, QString, int64_t) override { co_return false; }
    QCoro::Task<void> reliabilityRefreshContactDevices(QString) override { co_return; }
    void reliabilityConversationsChanged() override { }
    void reliabilityKickOutbox() override { }

    AppDb* db = nullptr;
};

struct Env {
    QTemporaryDir dir;
    RuntimeContext ctx;
    std::unique_ptr<AppDb> db;
    IdleDeliveryHost deliveryHost;
    SweepHost host;
    RolloutFlagsState flags;
    std::unique_ptr<DeliveryService> delivery;
    std::unique_ptr<ReliabilityService> reliability;
    int64_t outboxRows = 0;
    int64_t quarantined = 0;

    Env()
    {
        ctx.setPathProvider(std::make_shared<RootedPathProvider>(dir.path()));
        QDir().mkpath(ctx.paths().applicationDocumentsDirectory());
        db = runSync(AppDb::open(ctx, SecretBuffer(QByteArray("bench-passphrase")), false));
        host.db = db.get();
        delivery = std::make_unique<DeliveryService>(ctx, deliveryHost, flags);
        reliability = std::make_unique<ReliabilityService>(ctx, host, *delivery, flags);
        fill();
    }
    ~Env()
    {
        reliability->stop();
        runSyncVoid(db->close());
    }
    std::unique_ptr<SqlDatabase> raw()
    {
        auto conn = SqlDatabase::openFile(AppDb::databasePath(ctx));
        conn->key(SecretBuffer(QByteArray("bench-passphrase")));
        return conn;
    }
    void fill()
    {
        auto conn = raw();
        outboxRows = bench::scaled(20'000);
        quarantined = bench::scaled(1'000);
        const QString wire = QString(600, QLatin1Char('A'));
        conn->execScript("BEGIN;");
        auto out = conn->prepare("INSERT INTO outbox(msg_id, to_device_id, ciphertext_b64, ttl_seconds, state, "
                                 "attempt_count, next_retry_at_ms, created_at_ms, convo_id, event_id_ref) "
                                 "VALUES(?, ?, ?, 86400, 'sent', 1, 0, ?, ?, ?);");
        for (int64_t i = 0; i < outboxRows; ++i) {
            out.reset();
            const QString dev = QStringLiteral("dev-peer-%1").arg(i % 40);
            out.bindAll(QStringLiteral("out-%1").arg(i), dev, wire, kNow - i * 1'000, QStringLiteral("prof-") + dev,
                QStringLiteral("ev-%1").arg(i));
            out.run();
        }
        auto q = conn->prepare("INSERT INTO inbox_quarantine(msg_id, sender_device_id, ciphertext_b64, created_at_ms, "
                               "attempts, last_attempt_at_ms, nacked_at_ms) VALUES(?, ?, ?, ?, 0, 0, 0);");
        for (int64_t i = 0; i < quarantined; ++i) {
            q.reset();
            q.bindAll(
                QStringLiteral("q-%1").arg(i), QStringLiteral("dev-peer-%1").arg(i % 20), wire, kNow - 3'600'000 + i);
            q.run();
        }
        conn->execScript("COMMIT;");
    }
    // Every quarantined row replayable again (not timed).
    void resetAttempts(SqlDatabase& conn)
    {
        conn.execScript("UPDATE inbox_quarantine SET attempts = 0, last_attempt_at_ms = 0, nacked_at_ms = 0;");
    }
};

// The SELECTs a sweep needs, bare: the stuck senders, one epoch per sender,
// the replayable page and the cooling list.
int bareSweepSelects(SqlDatabase& conn)
{
    int rows = 0;
    auto senders = conn.prepare("SELECT sender_device_id, MIN(created_at_ms), COUNT(*) FROM inbox_quarantine "
                                "WHERE attempts < 5 AND sender_device_id <> '' GROUP BY sender_device_id "
                                "ORDER BY 2 ASC;");
    QStringList ids;
    while (senders.step()) {
        ids << senders.text(0);
    }
    auto epoch = conn.prepare("SELECT epoch FROM sessions_v3 WHERE peer_device_id = ?;");
    for (const QString& id : ids) {
        epoch.reset();
        epoch.bindAll(id);
        while (epoch.step()) {
            ++rows;
        }
    }
    auto page = conn.prepare("SELECT msg_id, sender_device_id, ciphertext_b64, created_at_ms, attempts, "
                             "last_attempt_at_ms, nacked_at_ms, attested_from_device_id FROM inbox_quarantine "
                             "WHERE (attempts < 3 OR last_attempt_at_ms <= 0 OR last_attempt_at_ms > ?1 OR "
                             "last_attempt_at_ms <= ?1 - 3600000) ORDER BY created_at_ms ASC, msg_id ASC LIMIT 500;");
    page.bindAll(kNow);
    while (page.step()) {
        benchmark::DoNotOptimize(page.text(2));
        ++rows;
    }
    return rows;
}

void BM_QuarantineRecoverySweep(benchmark::State& state)
{
    Env env;
    auto conn = env.raw();
    using Clock = std::chrono::steady_clock;
    double sweepSeconds = 0;
    double bareSeconds = 0;
    for (auto _ : state) {
        env.resetAttempts(*conn);
        const auto t0 = Clock::now();
        runSyncVoid(env.reliability->_runQuarantineRecoverySweep());
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(bareSweepSelects(*conn));
        const auto t2 = Clock::now();
        const double sweep = std::chrono::duration<double>(t1 - t0).count();
        sweepSeconds += sweep;
        bareSeconds += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(sweep);
    }
    if (state.iterations() > 0 && bareSeconds > 0) {
        state.counters["bare_ms"] = bareSeconds * 1e3 / static_cast<double>(state.iterations());
        state.counters["ratio"] = sweepSeconds / bareSeconds;
    }
    state.counters["outbox"] = static_cast<double>(env.outboxRows);
    state.counters["quarantined"] = static_cast<double>(env.quarantined);
}
BENCHMARK(BM_QuarantineRecoverySweep)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(quorvell::bench::iterationsOr(10));

// 50 NACKs of our envelopes answered (first version; no session manager, so
// the reset ping stops before sealing): each looks its outbox row up by
// message id among 20,000.
void BM_Answer50NacksOver20kOutbox(benchmark::State& state)
{
    Env env;
    auto conn = env.raw();
    auto bare = conn->prepare(
        "SELECT to_device_id, convo_id, event_id_ref, payload_event_id FROM outbox WHERE msg_id = ? LIMIT 1;");
    using Clock = std::chrono::steady_clock;
    double answerSeconds = 0;
    double bareSeconds = 0;
    int64_t round = 0;
    for (auto _ : state) {
        ++round;
        const auto t0 = Clock::now();
        for (int i = 0; i < 50; ++i) {
            const int64_t n = (round * 50 + i) * 37 % env.outboxRows;
            runSyncVoid(env.reliability->_handleNackUndecryptableReceipt(
                QStringLiteral("dev-peer-%1").arg(n % 40), QString(), std::nullopt, QStringLiteral("out-%1").arg(n)));
        }
        const auto t1 = Clock::now();
        for (int i = 0; i < 50; ++i) {
            const int64_t n = (round * 50 + i) * 37 % env.outboxRows;
            bare.reset();
            bare.bindAll(QStringLiteral("out-%1").arg(n));
            while (bare.step()) {
                benchmark::DoNotOptimize(bare.text(2));
            }
        }
        const auto t2 = Clock::now();
        const double answers = std::chrono::duration<double>(t1 - t0).count();
        answerSeconds += answers;
        bareSeconds += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(answers);
    }
    if (state.iterations() > 0 && bareSeconds > 0) {
        state.counters["bare_us"] = bareSeconds * 1e6 / static_cast<double>(state.iterations());
        state.counters["ratio"] = answerSeconds / bareSeconds;
    }
}
BENCHMARK(BM_Answer50NacksOver20kOutbox)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(quorvell::bench::iterationsOr(20));

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
