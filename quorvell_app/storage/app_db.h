#pragma once

#include "core/clock.h"
#include "core/lifetime.h"
#include "core/secret.h"
#include "storage/db_connection.h"
#include "storage/sql_database.h"

#include <QHash>
#include <QString>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace quorvell {

class RuntimeContext;
class AppDbArea;
class AppDbKv;
class AppDbSessions;
class AppDbKeys;
class AppDbRoomKeys;
class AppDbReceipts;
class AppDbDeliveryState;
class AppDbOutbox;
class AppDbInbox;
class AppDbQueues;
class AppDbResendBudget;
class AppDbDeliveryDiag;
class AppDbConversations;
class AppDbRequests;
class AppDbEvents;
class AppDbContacts;
class AppDbRooms;
class AppDbStickers;
class AppDbSnapshots;
class AppDbJournal;

// The key check after a successful open failed: the file opened but its
// schema could not be read. Text form "DbKeyUnverified(<error>)".
class DbKeyUnverified : public std::runtime_error {
public:
    explicit DbKeyUnverified(const QString& error);
    const QString& error() const { return _error; }

private:
    QString _error;
};

// The store's state that exists once per runtime ("isolate"): the registry of
// shared connections, the open serialisation, and the flags the controller
// reads after an open. Reached through RuntimeContext::slot<AppDbRuntime>().
struct AppDbRuntimeState {
    std::mutex mutex;
    std::map<QString, std::weak_ptr<DbConnection>> sharedConnections;
    std::map<QString, std::shared_ptr<std::mutex>> openLocks;
    bool quarantinedExistingDbDuringOpen = false;
    std::optional<int64_t> lastPayloadDedupeRemoved;
    // How an open moves an unreadable file aside; empty: a plain rename.
    // Tests put one here that refuses some files.
    std::function<bool(const QString& from, const QString& to)> renameFile;
};
struct AppDbRuntime {
    std::shared_ptr<AppDbRuntimeState> state = std::make_shared<AppDbRuntimeState>();
};

// The one local store: a SQLCipher database file holding history, delivery
// state, ratchet and room-key state and the small key-value table.
//
// AppDb owns the connection: opening, keying, creating or upgrading,
// repairing, sharing and closing it, and transactions on it. The operations
// on the tables live in one class per area (kv(), sessions(), keys(), ...),
// each in its own files, all over this object's connection.
//
// Every asynchronous operation runs on the connection's own thread. Inside
// runInTransaction the body gets a Txn; operations that must run on the
// caller's transaction are static members of their area that take that Txn
// and are synchronous (they run on the store thread inside the body), so a
// statement that would wait for its own transaction cannot be written.
class AppDb {
public:
    // Handle of an open transaction; only runInTransaction makes one.
    class Txn {
    public:
        SqlDatabase& db() const { return _db; }
        int64_t nowMs() const;

    private:
        friend class AppDb;
        Txn(SqlDatabase& db, const Clock& clock)
            : _db(db)
            , _clock(clock)
        {
        }
        SqlDatabase& _db;
        const Clock& _clock;
    };

    // While a scope lives, the jobs this store starts commit without waiting
    // for the disk. Their writes become durable with the next synced commit
    // on the file: the write-ahead log is appended and synced in order, so a
    // later synced commit carries every earlier one with it, and a killed
    // process keeps them all. For writes nothing outside the process waits
    // on: whatever leaves after them (an acknowledgement, a sealed copy)
    // leaves only after a synced commit. A scope covers the jobs started
    // synchronously inside it (an area's operation starts its job when
    // called), so it never spans a co_await; a job started later syncs.
    class DeferredSync {
    public:
        explicit DeferredSync(AppDb* db)
            : _db(db)
        {
            if (_db) {
                ++_db->_deferSyncDepth;
            }
        }
        ~DeferredSync()
        {
            if (_db) {
                --_db->_deferSyncDepth;
            }
        }
        DeferredSync(DeferredSync&& o) noexcept
            : _db(o._db)
        {
            o._db = nullptr;
        }
        DeferredSync(const DeferredSync&) = delete;
        DeferredSync& operator=(const DeferredSync&) = delete;
        DeferredSync& operator=(DeferredSync&&) = delete;

    private:
        AppDb* _db;
    };

    // What an operation's failure on the store thread turns into.
    enum class OnFailure {
        toCaller, // the caller gets the error
        swallow, // the caller gets the empty answer (false, 0, none, an empty set)
        logAndSwallow, // the same, and the error goes to the diagnostic log as "db" / "<name>_failed"
    };

    static constexpr int kExpectedSchemaVersion = 69;
    static constexpr const char* kDatabaseFileName = "quorvell.db";
    static constexpr const char* kUnreadableBackupInfix = ".unencrypted_backup_";
    static constexpr const char* kCorruptBackupInfix = ".corrupt_backup_";
    static constexpr int kChunkSize = 500;

    ~AppDb();
    AppDb(const AppDb&) = delete;
    AppDb& operator=(const AppDb&) = delete;

    // ---- Opening, keying and connection settings ----

    // Opens, keys, configures, creates or upgrades, repairs and verifies the
    // store. shared: the one connection of this path in this runtime.
    static QCoro::Task<std::unique_ptr<AppDb>> open(RuntimeContext& ctx, SecretBuffer passphrase, bool shared = true);
    static int expectedSchemaVersion() { return kExpectedSchemaVersion; }
    static QCoro::Task<QString> databaseDirectory(RuntimeContext& ctx);
    static QString databasePath(RuntimeContext& ctx);
    // False on any error.
    static QCoro::Task<bool> localDatabaseFileExists(RuntimeContext& ctx);
    // True on any error (the cautious answer for callers deciding to wipe).
    static QCoro::Task<bool> localDatabaseExists(RuntimeContext& ctx);
    static bool consumeQuarantinedExistingDbDuringOpen(RuntimeContext& ctx);
    static std::optional<int64_t> lastPayloadDedupeRemoved(RuntimeContext& ctx);
    // The change an event's local state raises on the runtime's change hub,
    // with the event's conversation id.
    static constexpr const char* kLocalStateChange = "local_state";
    // Called (on any thread) after every change of an event's local state:
    // posts kLocalStateChange for the trimmed conversation id to the change
    // hub; an empty id raises nothing.
    static void noteLocalStateChanged(RuntimeContext& ctx, const QString& convoId);
    // Moves the database file and its companions aside under
    // ".corrupt_backup_<ms>"; failures per file are ignored. Answers the
    // path the database file was moved to (the companions carry their
    // suffixes after it).
    static QCoro::Task<QString> quarantineLocalDatabaseFiles(RuntimeContext& ctx);
    // The same for the database at path; one time stamp for all four files.
    static QCoro::Task<QString> quarantineDatabaseFilesAt(RuntimeContext& ctx, QString path);
    // Deletes the database file, its companions and every set-aside copy
    // (callers close every connection first); failures per file are ignored.
    static QCoro::Task<void> deleteLocalDatabaseFiles(RuntimeContext& ctx);
    static QCoro::Task<bool> tryRestoreQuarantinedDatabase(RuntimeContext& ctx);
    static QCoro::Task<bool> hasQuarantinedBackups(RuntimeContext& ctx);

    // Runs action(Txn&) in one transaction on the store thread: commits when
    // it returns, rolls back and passes the failure on when it throws.
    template <class F> auto runInTransaction(F action) -> QCoro::Task<std::invoke_result_t<F&, Txn&>>
    {
        return transact("transaction", std::move(action), OnFailure::toCaller);
    }

    QCoro::Task<void> close();
    QCoro::Task<int> schemaVersionOnDisk();
    QCoro::Task<bool> probeClosed();
    void adoptConnectionFrom(AppDb& other);
    QCoro::Task<bool> looksEmpty();
    QCoro::Task<bool> hasStoredContent();
    QCoro::Task<void> purgeRatchetStateForForeignIdentity();
    bool isSharedConnectionWith(const AppDb& other) const { return _conn == other._conn; }

    // ---- The operations, by area ----

    AppDbKv& kv() { return *_kv; }
    AppDbSessions& sessions() { return *_sessions; }
    AppDbKeys& keys() { return *_keys; }
    AppDbRoomKeys& roomKeys() { return *_roomKeys; }
    AppDbReceipts& receipts() { return *_receipts; }
    AppDbDeliveryState& deliveryState() { return *_deliveryState; }
    AppDbOutbox& outbox() { return *_outbox; }
    AppDbInbox& inbox() { return *_inbox; }
    AppDbQueues& queues() { return *_queues; }
    AppDbResendBudget& resendBudget() { return *_resendBudget; }
    AppDbDeliveryDiag& deliveryDiag() { return *_deliveryDiag; }
    AppDbConversations& conversations() { return *_conversations; }
    AppDbRequests& requests() { return *_requests; }
    AppDbEvents& events() { return *_events; }
    AppDbContacts& contacts() { return *_contacts; }
    AppDbRooms& rooms() { return *_rooms; }
    AppDbStickers& stickers() { return *_stickers; }
    AppDbSnapshots& snapshots() { return *_snapshots; }
    AppDbJournal& journal() { return *_journal; }

    // ---- In-memory counters of this object ----
    // They start at zero with each object and are never stored; the
    // controller and the conversation screens read them to notice new
    // outgoing rows and receipt changes without a query. Only the store's
    // own operations raise them.

    int64_t outgoingInsertSeq() const { return _outgoingInsertSeq; }
    const QString& lastOutgoingInsertEventId() const { return _lastOutgoingInsertEventId; }
    int64_t outgoingInsertCountFor(const QString& convoId) const { return _outgoingInsertCountByConvo.value(convoId); }
    int64_t roomReceiptSeq() const { return _roomReceiptSeq; }

    // Splits a list into consecutive pieces of at most 500.
    template <class T> static std::vector<std::vector<T>> chunkIds(const std::vector<T>& ids)
    {
        std::vector<std::vector<T>> out;
        for (size_t i = 0; i < ids.size(); i += kChunkSize) {
            out.emplace_back(ids.begin() + i, ids.begin() + std::min(ids.size(), i + kChunkSize));
        }
        return out;
    }

private:
    friend class AppDbArea;
    friend struct AppDbTestPeer;

    AppDb(RuntimeContext& ctx, std::shared_ptr<DbConnection> conn);

    // The one way an operation reaches the store thread: runs job on this
    // object's connection and answers what it returns. `name` names the
    // operation in the diagnostic log.
    template <class Job>
    auto run(const char* name, Job job, OnFailure onFailure) -> QCoro::Task<std::invoke_result_t<Job&, SqlDatabase&>>
    {
        if (_deferSyncDepth > 0) {
            using R = std::invoke_result_t<Job&, SqlDatabase&>;
            return settle(name, _conn->run([job = std::move(job)](SqlDatabase& db) mutable -> R {
                const SyncLevel level(db);
                return job(db);
            }),
                onFailure);
        }
        return settle(name, _conn->run(std::move(job)), onFailure);
    }

    // The same for a short read that the caller wants answered at once:
    // runs job on the calling thread on the connection's reader (see
    // DbConnection::readHere), a snapshot that sees every commit finished
    // before the call and no transaction still open on the store thread.
    // Without a reader (no WAL, closed, another thread reading) or when the
    // file is busy it goes to the store thread like run(). Only for reads
    // bounded in size: they take the caller's thread for their whole time.
    template <class Job>
    auto read(const char* name, Job job, OnFailure onFailure) -> QCoro::Task<std::invoke_result_t<Job&, SqlDatabase&>>
    {
        using R = std::invoke_result_t<Job&, SqlDatabase&>;
        std::exception_ptr error;
        try {
            if (std::optional<R> answer = _conn->readHere(job)) {
                co_return std::move(*answer);
            }
        } catch (const SqlError& e) {
            if (!e.isBusy()) {
                error = std::current_exception();
            }
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            // Nothing was awaited yet, so this object is still here.
            if (onFailure == OnFailure::toCaller) {
                std::rethrow_exception(error);
            }
            if (onFailure == OnFailure::logAndSwallow) {
                logFailure(name, error);
            }
            co_return R{};
        }
        co_return co_await run(name, std::move(job), onFailure);
    }

    // Turns the connection's sync off for one job started under a
    // DeferredSync and back to what it was after it (on the store thread).
    class SyncLevel {
    public:
        explicit SyncLevel(SqlDatabase& db);
        ~SyncLevel();
        SyncLevel(const SyncLevel&) = delete;
        SyncLevel& operator=(const SyncLevel&) = delete;

    private:
        SqlDatabase& _db;
        std::optional<int64_t> _restore;
    };

    // The same for a job that needs one transaction (BEGIN IMMEDIATE: the
    // write lock is taken at its start, so two connections never both read
    // and then write).
    template <class Job>
    auto transact(const char* name, Job job, OnFailure onFailure) -> QCoro::Task<std::invoke_result_t<Job&, Txn&>>
    {
        using R = std::invoke_result_t<Job&, Txn&>;
        auto clock = _clock;
        const bool deferred = _deferSyncDepth > 0;
        return settle(name, _conn->run([job = std::move(job), clock, deferred](SqlDatabase& db) mutable -> R {
            std::optional<SyncLevel> level;
            if (deferred) {
                level.emplace(db);
            }
            db.execScript("BEGIN IMMEDIATE;");
            Txn txn(db, *clock);
            try {
                if constexpr (std::is_void_v<R>) {
                    job(txn);
                    db.execScript("COMMIT;");
                } else {
                    R result = job(txn);
                    db.execScript("COMMIT;");
                    return result;
                }
            } catch (...) {
                if (db.inTransaction()) {
                    try {
                        db.execScript("ROLLBACK;");
                    } catch (...) {
                        // The failure that got us here is the one worth reporting.
                    }
                }
                throw;
            }
        }),
            onFailure);
    }

    // Awaits a job's answer and applies onFailure; checks that this object
    // still exists before it logs.
    template <class R> QCoro::Task<R> settle(const char* name, DbReply<R> reply, OnFailure onFailure)
    {
        const LifetimeToken alive = _lifetime.token(); // this object may go while we wait
        try {
            if constexpr (std::is_void_v<R>) {
                co_await reply;
                co_return;
            } else {
                co_return co_await reply;
            }
        } catch (const std::exception& e) {
            if (onFailure == OnFailure::toCaller) {
                throw;
            }
            if (onFailure == OnFailure::logAndSwallow && alive) {
                logFailure(name, e);
            }
        }
        if constexpr (!std::is_void_v<R>) {
            co_return R{};
        }
    }

    void logFailure(const char* name, const std::exception& e);
    void logFailure(const char* name, const std::exception_ptr& error);

    // Make the tables that appear at first use (once per object).
    QCoro::Task<void> _ensureDesktopRoomNotes();
    QCoro::Task<void> _ensureRoomTopics();
    static QString _escapeSqlString(const QString& text);

    RuntimeContext& _ctx;
    std::shared_ptr<Clock> _clock;
    std::shared_ptr<DbConnection> _conn;
    bool _roomTopicsReady = false;
    bool _desktopRoomNotesReady = false;
    int64_t _outgoingInsertSeq = 0;
    QString _lastOutgoingInsertEventId;
    QHash<QString, int64_t> _outgoingInsertCountByConvo;
    int64_t _roomReceiptSeq = 0;
    int _deferSyncDepth = 0;
    std::unique_ptr<AppDbKv> _kv;
    std::unique_ptr<AppDbSessions> _sessions;
    std::unique_ptr<AppDbKeys> _keys;
    std::unique_ptr<AppDbRoomKeys> _roomKeys;
    std::unique_ptr<AppDbReceipts> _receipts;
    std::unique_ptr<AppDbDeliveryState> _deliveryState;
    std::unique_ptr<AppDbOutbox> _outbox;
    std::unique_ptr<AppDbInbox> _inbox;
    std::unique_ptr<AppDbQueues> _queues;
    std::unique_ptr<AppDbResendBudget> _resendBudget;
    std::unique_ptr<AppDbDeliveryDiag> _deliveryDiag;
    std::unique_ptr<AppDbConversations> _conversations;
    std::unique_ptr<AppDbRequests> _requests;
    std::unique_ptr<AppDbEvents> _events;
    std::unique_ptr<AppDbContacts> _contacts;
    std::unique_ptr<AppDbRooms> _rooms;
    std::unique_ptr<AppDbStickers> _stickers;
    std::unique_ptr<AppDbSnapshots> _snapshots;
    std::unique_ptr<AppDbJournal> _journal;
    // Coroutines check a token of it after each wait before touching members.
    LifetimeGuard _lifetime;
};

} // namespace quorvell
