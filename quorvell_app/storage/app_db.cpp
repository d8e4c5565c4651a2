// Opening, keying, creating or upgrading, repairing and closing the store.
#include "storage/app_db.h"

#include "core/clock.h"
#include "core/diag_log.h"
#include "core/path_provider.h"
#include "core/runtime_context.h"
#include "storage/schema_sql_p.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace quorvell {

namespace {

constexpr const char* kCompanionSuffixes[] = {"-wal", "-shm", "-journal"};

std::shared_ptr<AppDbRuntimeState> runtimeState(RuntimeContext& ctx)
{
    return ctx.slot<AppDbRuntime>().state;
}

bool isUnreadableFileError(const QString& text)
{
    const QString t = text.toLower();
    for (const char* needle :
        {"file is not a database", "sqlitenotadatabase", "file is encrypted", "wrong key", "not a database"}) {
        if (t.contains(QLatin1String(needle))) {
            return true;
        }
    }
    return false;
}

// Steps on a new physical connection: key and settings, then creation or the
// upgrade ladder in one exclusive transaction, then the repair.
std::unique_ptr<SqlDatabase> openConfigured(
    const QString& path, const SecretBuffer& passphrase, AppDbRuntimeState& state)
{
    auto db = SqlDatabase::openFile(path);
    // SQLCipher would otherwise print decryption failures to stderr; the
    // store reports them through its own errors.
    db->execScript("PRAGMA cipher_log_level = NONE;");
    db->key(passphrase);
    db->execScript("PRAGMA foreign_keys = ON;");
    db->queryInt("PRAGMA busy_timeout = 7000;");
    try {
        db->queryText("PRAGMA journal_mode = WAL;");
    } catch (const std::exception&) {
        // The store works in whatever journal mode it has.
    }
    int version = db->userVersion();
    if (version < AppDb::kExpectedSchemaVersion) {
        db->execScript("BEGIN EXCLUSIVE;");
        try {
            // Read again under the lock: another connection may have upgraded
            // the file while we waited.
            version = db->userVersion();
            if (version == 0) {
                AppDb::_createSchema(*db);
                db->setUserVersion(AppDb::kExpectedSchemaVersion);
            } else if (version < AppDb::kExpectedSchemaVersion) {
                std::optional<int64_t> removed;
                AppDb::runMigrationsForTest(*db, version, &removed);
                db->setUserVersion(AppDb::kExpectedSchemaVersion);
                if (removed) {
                    std::lock_guard lock(state.mutex);
                    state.lastPayloadDedupeRemoved = removed;
                }
            }
            db->execScript("COMMIT;");
        } catch (...) {
            if (db->inTransaction()) {
                try {
                    db->execScript("ROLLBACK;");
                } catch (...) {
                }
            }
            throw;
        }
    }
    // A file written by a later release (version above ours) opens without
    // schema steps and keeps its stamp, so that release never runs its own
    // migrations again over a schema it already has.
    AppDb::_repairOnOpen(*db);
    return db;
}

// Moves one file to target; falls back to deleting it when the move fails.
// Answers false only when the file is still at its place afterwards.
bool moveAsideOrRemove(const QString& from, const QString& to)
{
    if (!QFileInfo::exists(from)) {
        return true;
    }
    if (QFile::rename(from, to)) {
        return true;
    }
    QFile::remove(from);
    return !QFileInfo::exists(from);
}

// A stamp that no earlier set-aside copy uses.
QString freeBackupBase(const QString& path, const char* infix, int64_t ms)
{
    for (;; ++ms) {
        const QString base = path + QLatin1String(infix) + QString::number(ms);
        bool taken = QFileInfo::exists(base);
        for (const char* s : kCompanionSuffixes) {
            taken = taken || QFileInfo::exists(base + QLatin1String(s));
        }
        if (!taken) {
            return base;
        }
    }
}

// Sets an unreadable database aside together with its companions, so the
// transactions still in its write-ahead log stay with the kept copy. Throws
// `cause` when the path can't be cleared: the file may be the only copy of
// the user's history, so it is never simply deleted.
void setUnreadableAside(const QString& path, int64_t nowMs, AppDbRuntimeState& state, const SqlError& cause)
{
    const QString base = freeBackupBase(path, AppDb::kUnreadableBackupInfix, nowMs);
    if (QFileInfo::exists(path)) {
        if (!QFile::rename(path, base)) {
            throw cause;
        }
        std::lock_guard lock(state.mutex);
        state.quarantinedExistingDbDuringOpen = true;
    }
    for (const char* s : kCompanionSuffixes) {
        const QString suffix = QLatin1String(s);
        if (!moveAsideOrRemove(path + suffix, base + suffix)) {
            // A new database must never start beside an old write-ahead log.
            throw cause;
        }
    }
}

std::shared_ptr<std::mutex> openLockFor(AppDbRuntimeState& state, const QString& path)
{
    std::lock_guard lock(state.mutex);
    auto& m = state.openLocks[path];
    if (!m) {
        m = std::make_shared<std::mutex>();
    }
    return m;
}

} // namespace

DbKeyUnverified::DbKeyUnverified(const QString& error)
    : std::runtime_error(QStringLiteral("DbKeyUnverified(%1)").arg(error).toStdString())
    , _error(error)
{
}

int64_t AppDb::Txn::nowMs() const
{
    return _clock.nowMs();
}

AppDb::AppDb(RuntimeContext& ctx, std::shared_ptr<DbConnection> conn)
    : _ctx(ctx)
    , _clock(ctx.sharedClock())
    , _conn(std::move(conn))
{
}

AppDb::~AppDb() = default;

int64_t AppDb::nowMs() const
{
    return _clock->nowMs();
}

void AppDb::logSwallowed(const char* name, const std::exception& e)
{
    _ctx.diag().event(
        QStringLiteral("db"), QLatin1String(name), {{QStringLiteral("err"), QString::fromUtf8(e.what())}});
}

QString AppDb::databasePath(RuntimeContext& ctx)
{
    return QDir(ctx.paths().applicationDocumentsDirectory()).filePath(QLatin1String(kDatabaseFileName));
}

QCoro::Task<QString> AppDb::databaseDirectory(RuntimeContext& ctx)
{
    co_return ctx.paths().applicationDocumentsDirectory();
}

QCoro::Task<bool> AppDb::localDatabaseFileExists(RuntimeContext& ctx)
{
    try {
        co_return QFileInfo::exists(databasePath(ctx));
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<bool> AppDb::localDatabaseExists(RuntimeContext& ctx)
{
    try {
        co_return QFileInfo::exists(databasePath(ctx));
    } catch (...) {
        co_return true;
    }
}

QString AppDb::_escapeSqlString(const QString& text)
{
    QString out = text;
    out.replace(QLatin1Char('\''), QLatin1String("''"));
    return out;
}

bool AppDb::consumeQuarantinedExistingDbDuringOpen(RuntimeContext& ctx)
{
    auto st = runtimeState(ctx);
    std::lock_guard lock(st->mutex);
    return std::exchange(st->quarantinedExistingDbDuringOpen, false);
}

std::optional<int64_t> AppDb::lastPayloadDedupeRemoved(RuntimeContext& ctx)
{
    auto st = runtimeState(ctx);
    std::lock_guard lock(st->mutex);
    return st->lastPayloadDedupeRemoved;
}

void AppDb::setLocalStateChangedHook(RuntimeContext& ctx, std::function<void(const QString&)> hook)
{
    auto st = runtimeState(ctx);
    std::lock_guard lock(st->mutex);
    st->localStateChangedHook = std::move(hook);
}

std::function<void(const QString&)> AppDb::localStateChangedHook(RuntimeContext& ctx)
{
    auto st = runtimeState(ctx);
    std::lock_guard lock(st->mutex);
    return st->localStateChangedHook;
}

QCoro::Task<std::unique_ptr<AppDb>> AppDb::open(RuntimeContext& ctx, SecretBuffer passphrase, bool shared)
{
    const QString path = databasePath(ctx);
    auto state = runtimeState(ctx);
    QDir().mkpath(QFileInfo(path).absolutePath());

    if (shared) {
        std::shared_ptr<DbConnection> existing;
        {
            std::lock_guard lock(state->mutex);
            auto it = state->sharedConnections.find(path);
            if (it != state->sharedConnections.end()) {
                existing = it->second.lock();
            }
        }
        if (existing && !existing->isClosed()) {
            // Wait behind the job that opens it (jobs run in order), then
            // hand back the same connection without repeating its steps.
            auto fut1 = existing->post([](std::unique_ptr<SqlDatabase>& db) { return db != nullptr; });
            const bool ready = co_await fut1;
            if (ready && !existing->isClosed()) {
                co_return std::unique_ptr<AppDb>(new AppDb(ctx, existing));
            }
        }
    }

    auto conn = std::make_shared<DbConnection>(path);
    if (shared) {
        std::lock_guard lock(state->mutex);
        state->sharedConnections[path] = conn;
    }
    auto clock = ctx.sharedClock();
    auto pass = std::make_shared<SecretBuffer>(passphrase.toByteArray());
    auto openLock = openLockFor(*state, path);
    try {
        auto fut2 = conn->post([path, pass, state, clock, openLock](std::unique_ptr<SqlDatabase>& slot) {
            std::lock_guard serialise(*openLock);
            try {
                slot = openConfigured(path, *pass, *state);
            } catch (const SqlError& e) {
                if (!isUnreadableFileError(QString::fromUtf8(e.what()))) {
                    throw;
                }
                setUnreadableAside(path, clock->nowMs(), *state, e);
                slot = openConfigured(path, *pass, *state);
            }
            try {
                slot->queryInt("SELECT count(*) FROM sqlite_master;");
            } catch (const SqlError& e) {
                slot.reset();
                throw DbKeyUnverified(QString::fromUtf8(e.what()));
            }
        });
        co_await fut2;
    } catch (...) {
        conn->markClosed();
        if (shared) {
            std::lock_guard lock(state->mutex);
            auto it = state->sharedConnections.find(path);
            if (it != state->sharedConnections.end() && it->second.lock() == conn) {
                state->sharedConnections.erase(it);
            }
        }
        throw;
    }
    co_return std::unique_ptr<AppDb>(new AppDb(ctx, conn));
}

QCoro::Task<void> AppDb::close()
{
    auto conn = _conn;
    auto state = runtimeState(_ctx);
    {
        std::lock_guard lock(state->mutex);
        auto it = state->sharedConnections.find(conn->path());
        if (it != state->sharedConnections.end() && it->second.lock() == conn) {
            state->sharedConnections.erase(it);
        }
    }
    auto closing = conn->close();
    co_await closing;
}

QCoro::Task<int> AppDb::schemaVersionOnDisk()
{
    auto conn = _conn;
    try {
        auto fut3 = conn->run([](SqlDatabase& db) { return db.userVersion(); });
        co_return co_await fut3;
    } catch (const std::exception&) {
        co_return -1;
    }
}

QCoro::Task<bool> AppDb::probeClosed()
{
    auto conn = _conn;
    try {
        auto fut4 = conn->run([](SqlDatabase& db) { db.queryInt("SELECT 1;"); });
        co_await fut4;
        co_return false;
    } catch (const std::exception& e) {
        co_return QString::fromUtf8(e.what()).toLower().contains(QLatin1String("database_closed"));
    }
}

void AppDb::adoptConnectionFrom(AppDb& other)
{
    _conn = other._conn;
}

QCoro::Task<bool> AppDb::looksEmpty()
{
    auto conn = _conn;
    try {
        auto fut5 = conn->run([](SqlDatabase& db) {
            for (const char* q : {"SELECT 1 FROM events LIMIT 1;", "SELECT 1 FROM conversations LIMIT 1;",
                     "SELECT 1 FROM contacts LIMIT 1;", "SELECT 1 FROM sessions_v3 LIMIT 1;"}) {
                if (db.queryInt(q).has_value()) {
                    return false;
                }
            }
            return true;
        });
        co_return co_await fut5;
    } catch (const std::exception&) {
        co_return false;
    }
}

QCoro::Task<bool> AppDb::hasStoredContent()
{
    auto conn = _conn;
    auto fut6 = conn->run([](SqlDatabase& db) { return db.queryInt("SELECT 1 FROM events LIMIT 1;").has_value(); });
    co_return co_await fut6;
}

QCoro::Task<void> AppDb::purgeRatchetStateForForeignIdentity()
{
    auto conn = _conn;
    auto fut7 = conn->run([](SqlDatabase& db) {
        db.execScript("DELETE FROM sessions_v3; DELETE FROM sessions_v3_archive; DELETE FROM skipped_message_keys; "
                      "DELETE FROM sessions; DELETE FROM inbox_quarantine;");
    });
    co_await fut7;
}

QCoro::Task<void> AppDb::_ensureDesktopRoomNotes()
{
    const std::weak_ptr<char> alive = _alive; // this object may go while we wait
    if (_desktopRoomNotesReady) {
        co_return;
    }
    auto conn = _conn;
    auto fut8 = conn->run([](SqlDatabase& db) { db.execScript(schema_sql::kDesktopRoomNotes); });
    co_await fut8;
    if (!alive.expired()) {
        _desktopRoomNotesReady = true;
    }
}

QCoro::Task<void> AppDb::_ensureRoomTopics()
{
    const std::weak_ptr<char> alive = _alive; // this object may go while we wait
    if (_roomTopicsReady) {
        co_return;
    }
    auto conn = _conn;
    auto fut9 = conn->run([](SqlDatabase& db) { db.execScript(schema_sql::kRoomTopics); });
    co_await fut9;
    if (!alive.expired()) {
        _roomTopicsReady = true;
    }
}

QCoro::Task<void> AppDb::quarantineLocalDatabaseFiles(RuntimeContext& ctx)
{
    const QString path = databasePath(ctx);
    const QString base = freeBackupBase(path, kCorruptBackupInfix, ctx.clock().nowMs());
    QFile::rename(path, base);
    for (const char* s : kCompanionSuffixes) {
        QFile::rename(path + QLatin1String(s), base + QLatin1String(s));
    }
    co_return;
}

QCoro::Task<bool> AppDb::tryRestoreQuarantinedDatabase(RuntimeContext& ctx)
{
    Q_UNUSED(ctx);
    co_return false;
}

QCoro::Task<bool> AppDb::hasQuarantinedBackups(RuntimeContext& ctx)
{
    const QFileInfo info(databasePath(ctx));
    const QDir dir = info.absoluteDir();
    const QStringList names
        = dir.entryList({info.fileName() + QLatin1String(kUnreadableBackupInfix) + QLatin1Char('*'),
                            info.fileName() + QLatin1String(kCorruptBackupInfix) + QLatin1Char('*')},
            QDir::Files);
    co_return !names.isEmpty();
}

} // namespace quorvell
