// A safe backup (without media) of a store holding 100,000 events: the whole
// collection, snapshot and sealing, beside a bare sqlcipher_export of the
// same file into a plain copy, and the opening of such a backup. Each reports
// the process's peak resident memory in MiB; the bare export is registered
// first, so its figure is not raised by the backup's (run one with
// --benchmark_filter for a clean peak).
#include "account_backup/account_backup_service.h"
#include "bench_smoke.h"
#include "bench_sync.h"
#include "core/base64.h"
#include "core/path_provider.h"
#include "core/preferences_store.h"
#include "core/runtime_context.h"
#include "core/secret.h"
#include "crypto/primitives.h"
#include "l10n/app_localizations.h"
#include "security/device_keys.h"
#include "security/keychain_backend.h"
#include "security/secure_secrets.h"
#include "security/serialized_secure_storage.h"
#include "storage/app_db.h"
#include "storage/sql_database.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThreadPool>

#include <benchmark/benchmark.h>

#include <sys/resource.h>

using namespace quorvell;

namespace {

using bench::runSync;
using bench::runSyncVoid;

const QString kProfile = QStringLiteral("prof-bench");
const QString kDevice = QStringLiteral("dev-bench");

int64_t peakRssKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Lowers the kernel's high-water mark of resident memory to the current
// size (Linux), so that a later figure is not an earlier step's peak.
void resetPeakRss()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    if (refs.open(QIODevice::WriteOnly)) {
        refs.write("5");
    }
}

// A signed-in account with a store of `events` events.
struct Account final : AccountBackupHost {
    QTemporaryDir dir;
    RuntimeContext ctx;
    std::unique_ptr<PreferencesStore> prefs;
    std::unique_ptr<AppDb> db;
    QString passphrase;

    explicit Account(int events)
    {
        ctx.setPathProvider(std::make_shared<RootedPathProvider>(dir.path()));
        QDir().mkpath(ctx.paths().applicationDocumentsDirectory());
        SerializedSecureStorage::installBackend(ctx, std::make_shared<InMemoryKeychainBackend>());
        prefs = std::make_unique<PreferencesStore>(dir.path() + QStringLiteral("/prefs.json"));
        SecureSecrets secrets = SecureSecrets::create(ctx);
        runSyncVoid(secrets.setProfileSecretB64(kProfile, QString::fromLatin1(b64Encode(crypto::randomBytes(32)))));
        (void)runSync(DeviceKeys::create(ctx).loadIdentityKeyPair(kDevice, kProfile));
        (void)runSync(secrets.getOrCreateCryptoKey(true));
        passphrase = runSync(secrets.getOrCreateDbPassphrase());
        db = runSync(AppDb::open(ctx, SecretBuffer(passphrase.toUtf8()), false));
        runSyncVoid(db->close());
        fill(events);
        db = runSync(AppDb::open(ctx, SecretBuffer(passphrase.toUtf8()), false));
    }
    ~Account() override { runSyncVoid(db->close()); }

    std::unique_ptr<SqlDatabase> raw()
    {
        auto conn = SqlDatabase::openFile(AppDb::databasePath(ctx));
        conn->key(SecretBuffer(passphrase.toUtf8()));
        return conn;
    }
    void fill(int n)
    {
        auto conn = raw();
        conn->execScript("BEGIN;");
        auto st = conn->prepare("INSERT INTO events(event_id, convo_id, type, sender_device_id, ciphertext_b64, "
                                "created_at_ms, payload_event_id, local_state) VALUES(?, 'peer', 'msg', 'dev-peer', "
                                "?, ?, ?, 'received');");
        const QString body = QString(160, QLatin1Char('A'));
        for (int i = 0; i < n; ++i) {
            st.reset();
            const QString id = QStringLiteral("ev-%1").arg(i);
            st.bindAll(id, body, static_cast<int64_t>(1'000'000 + i), id);
            st.run();
        }
        conn->execScript("COMMIT;");
    }

    AppDb* backupStore() override { return db.get(); }
    PreferencesStore& backupPreferences() override { return *prefs; }
    KeysClient* backupKeysClient() override { return nullptr; }
    QString backupProfileId() const override { return kProfile; }
    QString backupDeviceId() const override { return kDevice; }
    std::optional<QString> backupTransportBlockedReason() const override { return std::nullopt; }
    QString backupCurrentServerBinding() const override
    {
        return QStringLiteral("keys=https://keys.example:443;relay=https://relay.example:443");
    }
    std::optional<QString> backupAcceptedChoice(const QString&, const QString& value) const override { return value; }
    std::unique_ptr<AppLocalizations> backupLocalizations() const override
    {
        return lookupAppLocalizations(l10n::LocaleCodes{QStringLiteral("en"), QString(), QString()});
    }
    QCoro::Task<QSet<QString>> backupDisappearingMediaBlobIds() override { co_return QSet<QString>(); }
    void backupRaiseChange() override { }
    QCoro::Task<void> backupStopRuntime() override { co_return; }
    QCoro::Task<void> backupClearLocalProfileMediaCaches() override { co_return; }
    void backupSetDesktopAuthRequired(bool) override { }
    void backupMarkOnboardingComplete() override { }
    QCoro::Task<void> backupRestartForNewIdentity(QString, QStringList) override { co_return; }
    void backupRestartAfterFailedRestore() override { }
    QCoro::Task<void> backupSendControlMessage(QString, QString, bool) override { co_return; }
};

int eventCount()
{
    return static_cast<int>(quorvell::bench::scaled(100'000));
}

void BM_BareSqlcipherExport100kEvents(benchmark::State& state)
{
    Account account(eventCount());
    const QString plain = account.dir.path() + QStringLiteral("/plain.db");
    const int64_t before = peakRssKiB();
    for (auto _ : state) {
        QFile::remove(plain);
        auto conn = account.raw();
        conn->execScript(("ATTACH DATABASE '" + plain.toStdString() + "' AS plain KEY '';").c_str());
        conn->execScript("SELECT sqlcipher_export('plain');");
        conn->execScript("DETACH DATABASE plain;");
    }
    state.counters["peak_rss_mib"] = static_cast<double>(peakRssKiB()) / 1024.0;
    state.counters["peak_growth_mib"] = static_cast<double>(peakRssKiB() - before) / 1024.0;
    state.counters["bytes"] = static_cast<double>(QFile(plain).size());
}
BENCHMARK(BM_BareSqlcipherExport100kEvents)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(quorvell::bench::iterationsOr(3));

void BM_SafeBackup100kEvents(benchmark::State& state)
{
    Account account(eventCount());
    AccountBackupService service(account.ctx, account);
    const int64_t before = peakRssKiB();
    qsizetype bytes = 0;
    for (auto _ : state) {
        const QString text = runSync(service.createSafeBackupPayload(false, QStringLiteral("Bench-Pass1!")));
        bytes = text.size();
    }
    state.counters["peak_rss_mib"] = static_cast<double>(peakRssKiB()) / 1024.0;
    state.counters["peak_growth_mib"] = static_cast<double>(peakRssKiB() - before) / 1024.0;
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SafeBackup100kEvents)->Unit(benchmark::kMillisecond)->Iterations(quorvell::bench::iterationsOr(3));

// Opening that backup again (decryption, parsing and validation, as a
// restore does before it touches the store). Run alone for a clean peak.
void BM_SafeBackupOpen100kEvents(benchmark::State& state)
{
    QString text;
    {
        Account account(eventCount());
        AccountBackupService service(account.ctx, account);
        text = runSync(service.createSafeBackupPayload(false, QStringLiteral("Bench-Pass1!")));
    }
    resetPeakRss();
    const int64_t before = peakRssKiB();
    size_t events = 0;
    for (auto _ : state) {
        const SafeBackupPlainV1 plain = runSync(SafeBackupV1::decryptFromPayload(QStringLiteral("Bench-Pass1!"), text));
        events = plain.dbSnapshot->at("events").size();
    }
    state.counters["peak_rss_mib"] = static_cast<double>(peakRssKiB()) / 1024.0;
    state.counters["peak_growth_mib"] = static_cast<double>(peakRssKiB() - before) / 1024.0;
    state.counters["events"] = static_cast<double>(events);
}
BENCHMARK(BM_SafeBackupOpen100kEvents)->Unit(benchmark::kMillisecond)->Iterations(quorvell::bench::iterationsOr(3));

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The worker threads end before the process does: OpenSSL frees a
    // thread's error state when the thread exits, not at its own exit
    // handler, and the leak check would report what a live worker still holds.
    QThreadPool::globalInstance()->waitForDone();
    return 0;
}
