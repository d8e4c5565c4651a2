#pragma once

#include "core/clock.h"
#include "core/secret.h"
#include "storage/app_db_records.h"
#include "storage/db_connection.h"
#include "storage/sql_database.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace quorvell {

class RuntimeContext;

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
    // Called with a conversation id after every change of an event's local
    // state; each runtime's controller points it at itself.
    std::function<void(const QString& convoId)> localStateChangedHook;
};
struct AppDbRuntime {
    std::shared_ptr<AppDbRuntimeState> state = std::make_shared<AppDbRuntimeState>();
};

// The one local store: a SQLCipher database file holding history, delivery
// state, ratchet and room-key state and the small key-value table.
//
// Every asynchronous operation runs on the connection's own thread. Inside
// runInTransaction the body gets a Txn; operations that must run on the
// caller's transaction take that Txn and are synchronous (they run on the
// store thread inside the body), so a statement that would wait for its own
// transaction cannot be written.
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

    static constexpr int kExpectedSchemaVersion = 69;
    static constexpr const char* kDatabaseFileName = "quorvell.db";
    static constexpr const char* kUnreadableBackupInfix = ".unencrypted_backup_";
    static constexpr const char* kCorruptBackupInfix = ".corrupt_backup_";
    static constexpr const char* kDecryptLeaseKey = "decrypt_lease_v1";
    static constexpr int64_t kForcedLeaseMs = 30'000;
    static constexpr int kArchiveKeepPerPeer = 8;
    static constexpr int kSkippedKeysKeepPerPeer = 2000;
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
    static void setLocalStateChangedHook(RuntimeContext& ctx, std::function<void(const QString&)> hook);
    static std::function<void(const QString&)> localStateChangedHook(RuntimeContext& ctx);
    // Moves the database file and its companions aside under
    // ".corrupt_backup_<ms>"; failures per file are ignored.
    static QCoro::Task<void> quarantineLocalDatabaseFiles(RuntimeContext& ctx);
    static QCoro::Task<bool> tryRestoreQuarantinedDatabase(RuntimeContext& ctx);
    static QCoro::Task<bool> hasQuarantinedBackups(RuntimeContext& ctx);
    static QString _escapeSqlString(const QString& text);

    template <class F> auto runInTransaction(F action) -> QCoro::Task<std::invoke_result_t<F&, Txn&>>;

    QCoro::Task<void> close();
    QCoro::Task<int> schemaVersionOnDisk();
    QCoro::Task<bool> probeClosed();
    void adoptConnectionFrom(AppDb& other);
    QCoro::Task<bool> looksEmpty();
    QCoro::Task<bool> hasStoredContent();
    QCoro::Task<void> purgeRatchetStateForForeignIdentity();
    QCoro::Task<void> _ensureDesktopRoomNotes();
    QCoro::Task<void> _ensureRoomTopics();
    bool isSharedConnectionWith(const AppDb& other) const { return _conn == other._conn; }

    // In-memory counters of this object (start at zero with each object).
    int64_t outgoingInsertSeq = 0;
    QString lastOutgoingInsertEventId;
    QHash<QString, int64_t> outgoingInsertCountByConvo;
    int64_t roomReceiptSeq = 0;

    // ---- Schema (run on the handle they are given) ----

    static void _createSchema(SqlDatabase& db);
    static void runMigrationsForTest(SqlDatabase& db, int oldVersion, std::optional<int64_t>* dedupeRemoved = nullptr);
    static int64_t dedupeEventsByPayload(SqlDatabase& db);
    static void _createPendingReceiptsSchema(SqlDatabase& db);
    static bool _pendingReceiptsIndexesPresent(SqlDatabase& db);
    static void _createPendingCallSignalsTable(SqlDatabase& db);
    static void _ensureColumnExists(
        SqlDatabase& db, const QString& alterSql, const QString& column, const QString& table);
    static void healColumn(SqlDatabase& db, const QString& table, const QString& column, const QString& alterSql);
    // The repair on open: _ensureCriticalTables then the four column routines.
    static void _repairOnOpen(SqlDatabase& db);
    static void _ensureCriticalTables(SqlDatabase& db);
    static void _ensureProfileMetaColumns(SqlDatabase& db);
    static void _ensureGroupSettingsCosmeticColumns(SqlDatabase& db);
    static void _ensureInboxQuarantineColumns(SqlDatabase& db);
    static void _ensureRoomKeySigningColumns(SqlDatabase& db);

    // Splits a list into consecutive pieces of at most 500.
    template <class T> static std::vector<std::vector<T>> chunkIds(const std::vector<T>& ids)
    {
        std::vector<std::vector<T>> out;
        for (size_t i = 0; i < ids.size(); i += kChunkSize) {
            out.emplace_back(ids.begin() + i, ids.begin() + std::min(ids.size(), i + kChunkSize));
        }
        return out;
    }

    // ---- Key-value table, counters and the decrypt lease ----

    QCoro::Task<std::optional<QString>> localKvGet(QString key);
    QCoro::Task<void> localKvSet(QString key, QString value);
    QCoro::Task<void> localKvDelete(QString key);
    QCoro::Task<int64_t> localKvCounterGet(QString key);
    QCoro::Task<void> localKvCounterInc(QString key);
    QCoro::Task<QStringList> localKvKeysWithPrefix(QString prefix);
    QCoro::Task<bool> acquireDecryptLease(QString holder, int64_t nowMs, int64_t durationMs);
    QCoro::Task<void> forceDecryptLease(int64_t nowMs);
    QCoro::Task<void> releaseDecryptLease(QString holder);
    QCoro::Task<int> resendBudgetAmnestyOnce(int64_t nowMs);

    // ---- Ratchet session records ----

    QCoro::Task<std::optional<SessionV3Row>> sessionV3Get(QString peerDeviceId);
    std::optional<SessionV3Row> sessionV3Get(const QString& peerDeviceId, Txn& txn);
    QCoro::Task<void> sessionV3Upsert(QString peerDeviceId, SessionV3State state);
    void sessionV3Upsert(const QString& peerDeviceId, const SessionV3State& state, Txn& txn);
    QCoro::Task<bool> sessionV3CompareAndSwap(QString peerDeviceId, SessionV3State newState, SessionV3Row expected);
    void sessionV3SetHandshake(const QString& peerDeviceId, Txn& txn,
        const std::optional<QString>& baseKeyB64 = std::nullopt, bool clearPendingHeader = false,
        const std::optional<QString>& pendingPrekeyHeaderJson = std::nullopt);
    void sessionV3SetEpoch(const QString& peerDeviceId, int64_t epoch, Txn& txn);
    void sessionV3SetInitiatorPendingAt(const QString& peerDeviceId, int64_t atMs, Txn& txn);
    QCoro::Task<int64_t> sessionV3EpochFor(QString peerDeviceId);
    QCoro::Task<void> sessionV3Delete(QString peerDeviceId, bool pruneSkippedKeys = true);

    QCoro::Task<void> sessionV3ArchivePush(
        QString peerDeviceId, SessionV3State state, std::optional<QString> handshakeBasePubB64 = std::nullopt);
    void sessionV3ArchivePush(const QString& peerDeviceId, const SessionV3State& state,
        const std::optional<QString>& handshakeBasePubB64, Txn& txn);
    std::vector<SessionV3ArchiveRow> sessionV3ArchiveList(const QString& peerDeviceId, Txn& txn);
    void sessionV3ArchiveUpdate(int64_t id, const SessionV3State& state, Txn& txn);
    QCoro::Task<void> _archiveSessionV3BeforeDelete(QString peerDeviceId);

    QCoro::Task<std::optional<SessionV1Row>> sessionGet(QString peerDeviceId);
    QCoro::Task<void> sessionUpsert(QString peerDeviceId, QByteArray rootKeyB64, QByteArray sendChainKeyB64,
        QByteArray recvChainKeyB64, int64_t sendCount, int64_t recvCount);
    QCoro::Task<void> sessionDelete(QString peerDeviceId);

    // ---- Skipped keys, device capabilities, handshake capability marks ----

    std::optional<SkippedKeyRow> skippedKeyGet(
        const QString& peerDeviceId, const QString& dhPubB64, int64_t msgNum, Txn& txn);
    void skippedKeyUpsert(
        const QString& peerDeviceId, const QString& dhPubB64, const QByteArray& mkB64, int64_t msgNum, Txn& txn);
    void skippedKeysUpsertMany(const QString& peerDeviceId, const std::vector<SkippedKeyEntry>& entries, Txn& txn);
    void skippedKeyDelete(const QString& peerDeviceId, const QString& dhPubB64, int64_t msgNum, Txn& txn);
    int64_t skippedKeysTrimForPeer(const QString& peerDeviceId, Txn& txn);
    QCoro::Task<int64_t> skippedKeysPrune(int64_t cutoffMs);
    int64_t skippedKeysPrune(int64_t cutoffMs, Txn& txn);
    QCoro::Task<int64_t> roomSkippedKeysPrune(int64_t cutoffMs);
    int64_t roomSkippedKeysPrune(int64_t cutoffMs, Txn& txn);
    QCoro::Task<void> deviceCapsPut(QStringList caps, QString deviceId, int64_t updatedAtMs);
    QCoro::Task<QSet<QString>> deviceIdsWithCap(QString cap, QStringList deviceIds);
    QCoro::Task<std::optional<QString>> handshakeSigCapableKey(QString deviceId);
    QCoro::Task<void> handshakeSigCapableSet(QString deviceId, QString value);

    // ---- Room key state records ----

    QCoro::Task<std::optional<RoomSendKeyRow>> roomSendKeyGet(QString roomId);
    std::optional<RoomSendKeyRow> roomSendKeyGet(const QString& roomId, Txn& txn);
    void roomSendKeyPut(const QString& roomId, int64_t epoch, const QByteArray& chainKey, int64_t createdAtMs,
        const QByteArray& signingSeed, Txn& txn);
    QCoro::Task<bool> roomSendKeyAdvance(QString roomId, int64_t epoch, QByteArray nextChainKey, int64_t nextCounter);
    QCoro::Task<std::optional<RoomRecvKeyRow>> roomRecvKeyGet(QString roomId, QString senderDeviceId, int64_t epoch);
    QCoro::Task<void> roomKeyDeliveryMark(QString roomId, QString memberDeviceId, int64_t epoch, int64_t deliveredAtMs);
    void roomKeyDeliveryClear(const QString& roomId, Txn& txn);
    QCoro::Task<std::optional<int64_t>> roomKeyConfirmedEpoch(QString roomId, QString memberDeviceId);
    QCoro::Task<QSet<QString>> roomKeyRawReadyDevices(QString roomId, int64_t epoch);
    QCoro::Task<void> roomKeyDeliveryConfirm(
        QString roomId, QString memberDeviceId, int64_t epoch, int64_t confirmedAtMs);
    QCoro::Task<void> roomKeyRawConfirm(QString roomId, QString memberDeviceId, int64_t epoch);
    void roomMemberSnapshotPut(
        const QString& roomId, const QStringList& memberDeviceIds, int64_t updatedAtMs, Txn& txn);
    QCoro::Task<QStringList> roomMemberSnapshotGet(QString roomId);
    QCoro::Task<void> roomOutboundWirePut(
        QString roomId, QString payloadEventId, int64_t epoch, QString wireB64, int64_t createdAtMs);
    QCoro::Task<void> roomOutboundWiresDelete(QStringList payloadEventIds);
    QCoro::Task<void> roomMessageReceiptUpsert(QString payloadEventId, std::optional<QString> readerDeviceId,
        QString readerProfileId, QString status, int64_t atMs);

private:
    AppDb(RuntimeContext& ctx, std::shared_ptr<DbConnection> conn);

    int64_t nowMs() const;
    std::shared_ptr<DbConnection> conn() const { return _conn; }
    void logSwallowed(const char* name, const std::exception& e);

    RuntimeContext& _ctx;
    std::shared_ptr<Clock> _clock;
    std::shared_ptr<DbConnection> _conn;
    bool _roomTopicsReady = false;
    bool _desktopRoomNotesReady = false;
    // Expires with this object; coroutines check it after each wait before
    // touching members.
    std::shared_ptr<char> _alive = std::make_shared<char>(0);
};

template <class F> auto AppDb::runInTransaction(F action) -> QCoro::Task<std::invoke_result_t<F&, Txn&>>
{
    using R = std::invoke_result_t<F&, Txn&>;
    auto conn = _conn;
    auto clock = _clock;
    auto fut1 = conn->run([action = std::move(action), clock](SqlDatabase& db) mutable -> R {
        db.execScript("BEGIN IMMEDIATE;");
        Txn txn(db, *clock);
        try {
            if constexpr (std::is_void_v<R>) {
                action(txn);
                db.execScript("COMMIT;");
            } else {
                R result = action(txn);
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
    });
    co_return co_await fut1;
}

} // namespace quorvell
