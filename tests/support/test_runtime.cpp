#include "support/test_runtime.h"

#include "core/diag_log.h"
#include "security/serialized_secure_storage.h"

#include <QDir>

namespace quorvell::test {

TestRuntime::TestRuntime(int64_t startMs)
    : scheduler(std::make_shared<ManualScheduler>(startMs))
    , ctx(scheduler)
    , keychain(std::make_shared<InMemoryKeychainBackend>())
{
    ctx.setPathProvider(std::make_shared<RootedPathProvider>(dir.path()));
    QDir().mkpath(ctx.paths().applicationDocumentsDirectory());
    SerializedSecureStorage::installBackend(ctx, keychain);
    ctx.diag().setSink([this](const QString&, const QString& line) { logLines << line; });
}

TestRuntime::~TestRuntime()
{
    // Work that ends on the event loop's next turn (a request whose client
    // went with the test's controller ends then with a transport error) runs
    // to its end while this runtime still exists, rather than staying
    // suspended until the process exits.
    drainEvents();
    ctx.diag().setSink(nullptr);
}

PreferencesStore& TestRuntime::installPrefs()
{
    if (!prefs) {
        prefs = std::make_shared<PreferencesStore>(dir.filePath(QStringLiteral("prefs.json")));
        ctx.setPreferences(prefs);
    }
    return *prefs;
}

int TestRuntime::countLog(const QString& needle) const
{
    int n = 0;
    for (const auto& l : logLines) {
        n += l.contains(needle) ? 1 : 0;
    }
    return n;
}

std::unique_ptr<AppDb> TestRuntime::openStore(const char* pass, bool shared)
{
    return runTask(AppDb::open(ctx, secret(pass), shared));
}

std::unique_ptr<SqlDatabase> TestRuntime::rawStore(const char* pass)
{
    auto db = SqlDatabase::openFile(dbPath());
    db->key(secret(pass));
    return db;
}

void TestRuntime::drainEvents()
{
    QEventLoop loop;
    for (int i = 0; i < 10000 && loop.processEvents(QEventLoop::AllEvents); ++i) { }
    QCoreApplication::processEvents();
}

} // namespace quorvell::test
