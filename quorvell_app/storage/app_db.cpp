// Opening, keying, creating or upgrading, repairing and closing the store.
#include "storage/app_db.h"

#include "core/change_hub.h"
#include "core/clock.h"
#include "core/diag_log.h"
#include "core/runtime_context.h"
#include "storage/app_db_contacts.h"
#include "storage/app_db_conversations.h"
#include "storage/app_db_delivery_diag.h"
#include "storage/app_db_delivery_state.h"
#include "storage/app_db_events.h"
#include "storage/app_db_files_p.h"
#include "storage/app_db_inbox.h"
#include "storage/app_db_journal.h"
#include "storage/app_db_keys.h"
#include "storage/app_db_kv.h"
#include "storage/app_db_outbox.h"
#include "storage/app_db_queues.h"
#include "storage/app_db_receipts.h"
#include "storage/app_db_requests.h"
#include "storage/app_db_resend_budget.h"
#include "storage/app_db_room_keys.h"
#include "storage/app_db_rooms.h"
#include "storage/app_db_schema_p.h"
#include "storage/app_db_sessions.h"
#include "storage/app_db_snapshots.h"
#include "storage/app_db_stickers.h"
#include "storage/schema_sql_p.h"

#include <QDir>
#include <QFileInfo>

namespace quorvell {

namespace {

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
                app_db_schema::_createSchema(*db);
                db->setUserVersion(AppDb::kExpectedSchemaVersion);
            } else if (version < AppDb::kExpectedSchemaVersion) {
                std::optional<int64_t> removed;
                app_db_schema::runUpgradeLadder(*db, version, &removed);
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
    app_db_schema::_repairOnOpen(*db);
    return db;
}

// The reader beside a freshly opened store (see DbConnection::setReader):
// read-only, keyed with the key the writer derived (so it costs no second
// passphrase derivation), and never waiting on a lock: a busy file sends the
// read to the store thread instead. None unless the file is in WAL mode,
// where a reader sees commits without blocking the writer, or when anything
// about it fails; the store works without it.
std::unique_ptr<SqlDatabase> openReader(const QString& path, SqlDatabase& writer)
{
    try {
        if (writer.queryText("PRAGMA journal_mode;").value_or(QString()).toLower() != QLatin1String("wal")) {
            return nullptr;
        }
        std::optional<SecretBuffer> keySpec = writer.derivedKeySpec();
        if (!keySpec) {
            return nullptr;
        }
        auto reader = SqlDatabase::openFileReadOnly(path);
        reader->execScript("PRAGMA cipher_log_level = NONE;");
        reader->key(*keySpec);
        keySpec.reset();
        reader->execScript("PRAGMA foreign_keys = ON;");
        reader->queryInt("PRAGMA busy_timeout = 0;");
        reader->queryInt("SELECT count(*) FROM sqlite_master;");
        return reader;
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Clears the path of an unreadable database by setting it aside. Throws
// `cause` when the path can't be cleared: the file may be the only copy of
// the user's history, so neither it nor the companions it needs are ever
// simply deleted.
void setUnreadableAside(const QString& path, int64_t nowMs, AppDbRuntimeState& state, const SqlError& cause)
{
    app_db_files::RenameFile rename;
    {
        std::lock_guard lock(state.mutex);
        rename = state.renameFile;
    }
    if (!rename) {
        rename = app_db_files::renameWithQFile;
    }
    switch (app_db_files::setUnreadableAside(path, nowMs, rename)) {
    case app_db_files::SetAsideResult::movedAside: {
        std::lock_guard lock(state.mutex);
        state.quarantinedExistingDbDuringOpen = true;
        return;
    }
    case app_db_files::SetAsideResult::cleared:
        return;
    case app_db_files::SetAsideResult::blocked:
        throw cause;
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
    , _kv(std::make_unique<AppDbKv>(*this))
    , _sessions(std::make_unique<AppDbSessions>(*this))
    , _keys(std::make_unique<AppDbKeys>(*this))
    , _roomKeys(std::make_unique<AppDbRoomKeys>(*this))
    , _receipts(std::make_unique<AppDbReceipts>(*this))
    , _deliveryState(std::make_unique<AppDbDeliveryState>(*this))
    , _outbox(std::make_unique<AppDbOutbox>(*this))
    , _inbox(std::make_unique<AppDbInbox>(*this))
    , _queues(std::make_unique<AppDbQueues>(*this))
    , _resendBudget(std::make_unique<AppDbResendBudget>(*this))
    , _deliveryDiag(std::make_unique<AppDbDeliveryDiag>(*this))
    , _conversations(std::make_unique<AppDbConversations>(*this))
    , _requests(std::make_unique<AppDbRequests>(*this))
    , _events(std::make_unique<AppDbEvents>(*this))
    , _contacts(std::make_unique<AppDbContacts>(*this))
    , _rooms(std::make_unique<AppDbRooms>(*this))
    , _stickers(std::make_unique<AppDbStickers>(*this))
    , _snapshots(std::make_unique<AppDbSnapshots>(*this))
    , _journal(std::make_unique<AppDbJournal>(*this))
{
}

AppDb::~AppDb() = default;

AppDb::SyncLevel::SyncLevel(SqlDatabase& db)
    : _db(db)
{
    try {
        const std::optional<int64_t> current = db.queryInt("PRAGMA synchronous;");
        if (current && *current > 1) {
            db.execScript("PRAGMA synchronous = NORMAL;");
            _restore = current;
        }
    } catch (...) {
        // The job commits with its own sync.
    }
}

AppDb::SyncLevel::~SyncLevel()
{
    if (!_restore) {
        return;
    }
    // The level is our own integer read above; PRAGMA takes no parameters.
    const std::string restore = "PRAGMA synchronous = " + std::to_string(*_restore) + ";";
    try {
        _db.execScript(restore);
    } catch (...) {
        // Only a transaction left open refuses it: every later commit on
        // this connection must sync again, so end it and retry.
        try {
            if (_db.inTransaction()) {
                _db.execScript("ROLLBACK;");
            }
            _db.execScript(restore);
        } catch (...) {
        }
    }
}

void AppDb::logFailure(const char* name, const std::exception& e)
{
    _ctx.diag().event(QStringLiteral("db"), QLatin1String(name) + QLatin1String("_failed"),
        {{QStringLiteral("err"), QString::fromUtf8(e.what())}});
}

void AppDb::logFailure(const char* name, const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        logFailure(name, e);
    } catch (...) {
        logFailure(name, std::runtime_error("unknown error"));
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

void AppDb::noteLocalStateChanged(RuntimeContext& ctx, const QString& convoId)
{
    const QString id = convoId.trimmed();
    if (id.isEmpty()) {
        return;
    }
    // Inside a store job the change waits for the job's commit: a listener
    // reads again at once, on the reader, and must find the new state.
    ChangeHub* hub = &ctx.changes();
    DbConnection::afterCurrentJob([hub, id] { hub->add(QLatin1String(kLocalStateChange), id); });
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
            auto opened = existing->post([](std::unique_ptr<SqlDatabase>& db) { return db != nullptr; });
            const bool ready = co_await opened;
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
        DbConnection* connection = conn.get(); // the job runs on its thread, so it outlives the job
        auto opening = conn->post([path, pass, state, clock, openLock, connection](std::unique_ptr<SqlDatabase>& slot) {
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
            connection->setReader(openReader(path, *slot));
        });
        co_await opening;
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
    // None when it can't be read.
    auto version = run(
        "schema_version", [](SqlDatabase& db) -> std::optional<int> { return db.userVersion(); }, OnFailure::swallow);
    co_return (co_await std::move(version)).value_or(-1);
}

QCoro::Task<bool> AppDb::probeClosed()
{
    auto conn = _conn;
    try {
        auto probe = conn->run([](SqlDatabase& db) { db.queryInt("SELECT 1;"); });
        co_await probe;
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
    return run(
        "looks_empty",
        [](SqlDatabase& db) {
            for (const char* q : {"SELECT 1 FROM events LIMIT 1;", "SELECT 1 FROM conversations LIMIT 1;",
                     "SELECT 1 FROM contacts LIMIT 1;", "SELECT 1 FROM sessions_v3 LIMIT 1;"}) {
                if (db.queryInt(q).has_value()) {
                    return false;
                }
            }
            return true;
        },
        OnFailure::swallow);
}

QCoro::Task<bool> AppDb::hasStoredContent()
{
    // Uncertain counts as content: the caller must not treat the store as new.
    auto has = run(
        "has_stored_content",
        [](SqlDatabase& db) -> std::optional<bool> {
            return db.queryInt("SELECT EXISTS(SELECT 1 FROM events LIMIT 1) AS has_rows;").value_or(1) != 0;
        },
        OnFailure::swallow);
    co_return (co_await std::move(has)).value_or(true);
}

QCoro::Task<void> AppDb::purgeRatchetStateForForeignIdentity()
{
    return run(
        "purge_ratchet_state",
        [](SqlDatabase& db) {
            // One statement per table: a table that can't be emptied doesn't
            // keep the others' state.
            for (const char* sql : {"DELETE FROM sessions_v3;", "DELETE FROM sessions_v3_archive;",
                     "DELETE FROM skipped_message_keys;", "DELETE FROM sessions;", "DELETE FROM inbox_quarantine;"}) {
                try {
                    db.execScript(sql);
                } catch (const SqlError&) {
                }
            }
        },
        OnFailure::toCaller);
}

QCoro::Task<void> AppDb::_ensureDesktopRoomNotes()
{
    const LifetimeToken alive = _lifetime.token(); // this object may go while we wait
    if (_desktopRoomNotesReady) {
        co_return;
    }
    auto make = run(
        "ensure_desktop_room_notes", [](SqlDatabase& db) { db.execScript(schema_sql::kDesktopRoomNotes); },
        OnFailure::toCaller);
    co_await std::move(make);
    if (alive) {
        _desktopRoomNotesReady = true;
    }
}

QCoro::Task<void> AppDb::_ensureRoomTopics()
{
    const LifetimeToken alive = _lifetime.token(); // this object may go while we wait
    if (_roomTopicsReady) {
        co_return;
    }
    auto make = run(
        "ensure_room_topics", [](SqlDatabase& db) { db.execScript(schema_sql::kRoomTopics); }, OnFailure::toCaller);
    co_await std::move(make);
    if (alive) {
        _roomTopicsReady = true;
    }
}

} // namespace quorvell
