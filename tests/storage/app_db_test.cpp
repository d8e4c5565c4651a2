#include "storage_test_support.h"

#include "core/change_hub.h"
#include "core/diag_log.h"
#include "storage/app_db_schema_p.h"

#include <sqlcipher/sqlite3.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <atomic>
#include <future>
#include <thread>

using namespace quorvell;
using namespace quorvell::test;

namespace {

// The two tables a version-1 file holds, in their version-1 shape.
void buildVersionOneFile(TestRuntime& env)
{
    auto db = env.rawStore();
    db->execScript("CREATE TABLE events (event_id TEXT PRIMARY KEY, convo_id TEXT NOT NULL, type TEXT NOT NULL, "
                   "sender_device_id TEXT NOT NULL, ciphertext_b64 TEXT NOT NULL, created_at_ms INTEGER NOT NULL);"
                   "CREATE TABLE outbox (msg_id TEXT PRIMARY KEY, to_device_id TEXT NOT NULL, "
                   "ciphertext_b64 TEXT NOT NULL, ttl_seconds INTEGER NOT NULL, state TEXT NOT NULL, "
                   "attempt_count INTEGER NOT NULL, next_retry_at_ms INTEGER NOT NULL, "
                   "created_at_ms INTEGER NOT NULL);"
                   "INSERT INTO events VALUES('e1', 'c1', 'msg', 'd1', 'Y3Q=', 10);"
                   "INSERT INTO outbox VALUES('m1', 'd2', 'Y3Q=', 60, 'pending', 0, 0, 10);"
                   "PRAGMA user_version = 1;");
}

QStringList backupsIn(const QString& dir)
{
    return QDir(dir).entryList({QStringLiteral("quorvell.db.unencrypted_backup_*")}, QDir::Files, QDir::Name);
}

} // namespace

TEST(AppDbOpen, FreshStoreIsAtVersion69WithEveryTable)
{
    TestRuntime env;
    EXPECT_FALSE(runTask(AppDb::localDatabaseFileExists(env.ctx)));
    auto db = env.openStore();
    EXPECT_TRUE(runTask(AppDb::localDatabaseFileExists(env.ctx)));
    EXPECT_EQ(runTask(db->schemaVersionOnDisk()), 69);
    EXPECT_EQ(db->outgoingInsertSeq(), 0);
    EXPECT_EQ(db->roomReceiptSeq(), 0);
    {
        auto raw = env.rawStore();
        const QStringList tables = userTables(*raw);
        EXPECT_EQ(tables.size(), 57) << tables.join(',').toStdString();
        for (const char* firstUse : {"local_kv", "room_topics", "desktop_room_notes"}) {
            EXPECT_FALSE(tables.contains(QLatin1String(firstUse))) << firstUse;
        }
        const auto dump = dumpSchema(*raw);
        EXPECT_TRUE(dump.indexes.count("events_convo_created_idx"));
        EXPECT_FALSE(dump.indexes.count("events_convo_created_local_idx"));
    }
    // The three tables made at first use complete the sixty.
    runTask(db->kv().localKvGet(QStringLiteral("x")));
    runTask(AppDbTestPeer::ensureRoomTopics(*db));
    runTask(AppDbTestPeer::ensureDesktopRoomNotes(*db));
    auto raw = env.rawStore();
    EXPECT_EQ(userTables(*raw).size(), 60);
}

TEST(AppDbOpen, ColumnDefaultsOfAFreshStore)
{
    TestRuntime env;
    auto db = env.openStore();
    auto raw = env.rawStore();
    raw->execScript(
        "INSERT INTO events(event_id, convo_id, type, sender_device_id, ciphertext_b64, created_at_ms) "
        "VALUES('e', 'c', 'msg', 'd', 'x', 1);"
        "INSERT INTO conversations(convo_id, kind, last_event_at_ms, created_at_ms, updated_at_ms) "
        "VALUES('c', '1to1', 1, 1, 1);"
        "INSERT INTO outbox(msg_id, to_device_id, ciphertext_b64, ttl_seconds, state, attempt_count, "
        "next_retry_at_ms, created_at_ms) VALUES('m', 'd', 'x', 1, 'pending', 0, 0, 1);"
        "INSERT INTO group_settings(group_id, owner_profile_id, created_at_ms, updated_at_ms) VALUES('group:a', 'p', "
        "1, 1);"
        "INSERT INTO room_key_delivery(room_id, peer_device_id, epoch, delivered_at_ms) VALUES('group:a', 'd', 1, 1);"
        "INSERT INTO sessions_v3(peer_device_id, root_key_b64, dh_self_seed_b64, dh_self_pub_b64, ns, nr, pn, "
        "updated_at_ms, created_at_ms) VALUES('d', 'r', 's', 'p', 0, 0, 0, 1, 1);");
    struct Case {
        const char* query;
        const char* expected;
    };
    const Case cases[] = {
        {"SELECT local_state FROM events", "received"},
        {"SELECT muted || ',' || muted_until_ms || ',' || muted_mentions_only FROM conversations", "0,0,0"},
        {"SELECT priority || ',' || quote(retry_bucket) || ',' || deliver_at_ms || ',' || "
         "quote(device_delivered_at_ms) FROM outbox",
            "0,'',0,NULL"},
        {"SELECT reactions_mode || ',' || allow_text || allow_media || allow_add_members || allow_pin_messages || "
         "allow_change_group_info || ',' || allow_change_tag || join_approval_required || chat_history_visible || "
         "allow_members_create_topics || ',' || room_kind FROM group_settings",
            "all,11111,0000,room"},
        {"SELECT confirmed_epoch || ',' || confirmed_at_ms || ',' || raw_epoch FROM room_key_delivery", "-1,0,-1"},
        {"SELECT initiator_pending_at_ms || ',' || epoch FROM sessions_v3", "0,0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(raw->queryText(c.query).value_or(QStringLiteral("<none>")).toStdString(), c.expected) << c.query;
    }
}

TEST(AppDbOpen, UpgradeFromVersionOneMatchesAFreshSchema)
{
    TestRuntime fresh;
    fresh.openStore();
    TestRuntime old;
    buildVersionOneFile(old);
    auto db = old.openStore();
    EXPECT_EQ(runTask(db->schemaVersionOnDisk()), 69);

    const auto want = dumpSchema(*fresh.rawStore());
    auto oldRaw = old.rawStore();
    const auto got = dumpSchema(*oldRaw);
    EXPECT_EQ(got.tables, want.tables);
    // The only intended difference: the timeline index of a new database
    // versus the one the ladder made in step 12.
    auto wantIdx = want.indexes;
    auto gotIdx = got.indexes;
    EXPECT_EQ(wantIdx.erase("events_convo_created_idx"), 1u);
    EXPECT_EQ(gotIdx.erase("events_convo_created_local_idx"), 1u);
    EXPECT_EQ(gotIdx, wantIdx);

    // Rows of the old file survive with the defaults of the added columns.
    EXPECT_EQ(oldRaw->queryText("SELECT local_state || ',' || quote(payload_event_id) FROM events WHERE event_id='e1'"),
        QStringLiteral("received,NULL"));
    EXPECT_EQ(oldRaw->queryText("SELECT priority || ',' || retry_bucket || ',' || deliver_at_ms FROM outbox"),
        QStringLiteral("0,,0"));
}

TEST(AppDbOpen, FailingLadderStepLeavesTheFileAsItWas)
{
    TestRuntime env;
    buildVersionOneFile(env);
    // Step 2 makes inbox_seen with a plain CREATE: a file whose stamp is
    // lower than its contents cannot be upgraded.
    env.rawStore()->execScript("CREATE TABLE inbox_seen (msg_id TEXT PRIMARY KEY, seen_at_ms INTEGER NOT NULL);");
    EXPECT_THROW(env.openStore(), SqlError);
    EXPECT_FALSE(AppDb::consumeQuarantinedExistingDbDuringOpen(env.ctx));
    EXPECT_TRUE(backupsIn(env.docsDir()).isEmpty());
    auto raw = env.rawStore();
    EXPECT_EQ(raw->userVersion(), 1);
    EXPECT_FALSE(raw->hasTable(QStringLiteral("attachments"))); // rolled back
}

TEST(AppDbOpen, NewerFileOpensWithoutSchemaStepsAndKeepsItsStamp)
{
    TestRuntime env;
    runTask(env.openStore()->close());
    env.rawStore()->setUserVersion(70);
    for (int i = 0; i < 2; ++i) {
        auto db = env.openStore();
        EXPECT_EQ(runTask(db->schemaVersionOnDisk()), 70);
        runTask(db->close());
    }
}

TEST(AppDbOpen, ReopenRepairsMissingTablesAndColumns)
{
    TestRuntime env;
    runTask(env.openStore()->close());
    {
        auto raw = env.rawStore();
        raw->execScript(
            "DROP TABLE inbound_journal; DROP TABLE pending_uploads; DROP TABLE device_caps; DROP TABLE chat_folders;"
            "DROP TABLE group_settings;"
            "ALTER TABLE profile_meta DROP COLUMN cover_path; ALTER TABLE profile_meta DROP COLUMN emoji_status;"
            "INSERT INTO profile_meta(profile_id, updated_at_ms) VALUES('p', 1);"
            "ALTER TABLE inbox_quarantine DROP COLUMN nacked_at_ms;"
            "INSERT INTO inbox_quarantine(msg_id, ciphertext_b64, created_at_ms) VALUES('m', 'x', 1);"
            "ALTER TABLE room_key_delivery DROP COLUMN raw_epoch;"
            "INSERT INTO room_key_delivery(room_id, peer_device_id, epoch, delivered_at_ms) VALUES('r', 'd', 1, 1);"
            "ALTER TABLE sticker_packs DROP COLUMN share_mode;"
            "INSERT INTO sticker_packs(pack_id, pack_version, title, icon_sticker_id, updated_at_ms) "
            "VALUES('k', 1, 't', 's', 1);"
            "ALTER TABLE sessions_v3_archive DROP COLUMN handshake_base_pub_b64;");
    }
    auto db = env.openStore();
    auto raw = env.rawStore();
    for (const char* t : {"inbound_journal", "pending_uploads", "device_caps", "chat_folders"}) {
        EXPECT_TRUE(raw->hasTable(QLatin1String(t))) << t;
    }
    EXPECT_EQ(raw->tableColumnsLower(QStringLiteral("group_settings")).size(), 26);
    struct Case {
        const char* query;
        const char* expected;
    };
    const Case cases[] = {
        {"SELECT quote(cover_path) || quote(emoji_status) FROM profile_meta", "NULLNULL"},
        {"SELECT nacked_at_ms FROM inbox_quarantine", "0"},
        {"SELECT raw_epoch FROM room_key_delivery", "-1"},
        {"SELECT share_mode FROM sticker_packs", "sent_only"},
        {"SELECT count(*) FROM pragma_table_info('sessions_v3_archive') WHERE name='handshake_base_pub_b64'", "1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(raw->queryText(c.query).value_or(QStringLiteral("<none>")).toStdString(), c.expected) << c.query;
    }
}

TEST(AppDbOpen, RepairIsIdempotent)
{
    TestRuntime env;
    runTask(env.openStore()->close());
    const auto first = dumpSchema(*env.rawStore());
    runTask(env.openStore()->close());
    const auto second = dumpSchema(*env.rawStore());
    EXPECT_EQ(first.tables, second.tables);
    EXPECT_EQ(first.indexes, second.indexes);
}

TEST(AppDbOpen, FailedColumnRoutineEndsOnlyThatRoutine)
{
    TestRuntime env;
    runTask(env.openStore()->close());
    env.rawStore()->execScript("DROP TABLE room_send_keys; ALTER TABLE room_recv_keys DROP COLUMN signing_pub;"
                               "ALTER TABLE inbox_quarantine DROP COLUMN attested_from_device_id;");
    auto db = env.openStore(); // still opens
    auto raw = env.rawStore();
    EXPECT_FALSE(raw->tableColumnsLower(QStringLiteral("room_recv_keys")).contains(QStringLiteral("signing_pub")));
    // The routine before it ran in full.
    EXPECT_TRUE(
        raw->tableColumnsLower(QStringLiteral("inbox_quarantine")).contains(QStringLiteral("attested_from_device_id")));
}

TEST(AppDbOpen, WrongKeySetsTheFileAsideWithItsWriteAheadLog)
{
    TestRuntime env;
    runTask(env.openStore("key-A")->close());
    // A committed transaction that only the write-ahead log holds: another
    // process still has the file open, so nobody checkpoints it.
    auto other = env.rawStore("key-A");
    ASSERT_EQ(sqlite3_db_config(other->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
    other->queryText("PRAGMA journal_mode = WAL;");
    other->execScript("INSERT INTO contacts(contact_profile_id, display_name, created_at_ms, updated_at_ms) "
                      "VALUES('alice', 'Alice', 1, 1);");
    ASSERT_GT(QFileInfo(env.dbPath() + "-wal").size(), 0);

    auto db = env.openStore("key-B");
    EXPECT_TRUE(AppDb::consumeQuarantinedExistingDbDuringOpen(env.ctx));
    EXPECT_FALSE(AppDb::consumeQuarantinedExistingDbDuringOpen(env.ctx));
    EXPECT_TRUE(runTask(db->looksEmpty()));
    EXPECT_TRUE(runTask(AppDb::hasQuarantinedBackups(env.ctx)));
    runTask(db->kv().localKvSet(QStringLiteral("k"), QStringLiteral("v"))); // the fresh store works
    other.reset();

    const QString base = env.dbPath() + ".unencrypted_backup_" + QString::number(env.nowMs());
    const QStringList backups = backupsIn(env.docsDir());
    EXPECT_TRUE(backups.contains(QFileInfo(base).fileName())) << backups.join(' ').toStdString();
    EXPECT_TRUE(backups.contains(QFileInfo(base).fileName() + "-wal")) << backups.join(' ').toStdString();
    // The kept copy, with its log beside it, still holds the transaction.
    auto kept = SqlDatabase::openFile(base);
    kept->key(secret("key-A"));
    EXPECT_EQ(kept->queryText("SELECT display_name FROM contacts WHERE contact_profile_id='alice';"),
        QStringLiteral("Alice"));
}

TEST(AppDbOpen, UnreadableFileWhoseLogCannotBeMovedFailsTheOpenAndKeepsBoth)
{
    TestRuntime env;
    runTask(env.openStore("key-A")->close());
    auto other = env.rawStore("key-A");
    ASSERT_EQ(sqlite3_db_config(other->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
    other->queryText("PRAGMA journal_mode = WAL;");
    other->execScript("INSERT INTO contacts(contact_profile_id, display_name, created_at_ms, updated_at_ms) "
                      "VALUES('alice', 'Alice', 1, 1);");
    // Another connection keeps the file open, so the log stays unmerged.
    const QString wal = env.dbPath() + "-wal";
    const qint64 walSize = QFileInfo(wal).size();
    ASSERT_GT(walSize, 0);

    env.ctx.slot<AppDbRuntime>().state->renameFile
        = [wal](const QString& from, const QString& to) { return from != wal && QFile::rename(from, to); };
    EXPECT_THROW(env.openStore("key-B"), SqlError);
    EXPECT_FALSE(AppDb::consumeQuarantinedExistingDbDuringOpen(env.ctx));
    EXPECT_TRUE(backupsIn(env.docsDir()).isEmpty()) << backupsIn(env.docsDir()).join(' ').toStdString();
    EXPECT_EQ(QFileInfo(wal).size(), walSize);
    other.reset();

    // Nothing was lost: with its key the store still holds the transaction
    // that only the log had.
    env.ctx.slot<AppDbRuntime>().state->renameFile = {};
    auto db = env.openStore("key-A");
    EXPECT_FALSE(AppDb::consumeQuarantinedExistingDbDuringOpen(env.ctx));
    EXPECT_EQ(runTask(db->runInTransaction([](AppDb::Txn& txn) {
        return txn.db().queryText("SELECT display_name FROM contacts WHERE contact_profile_id='alice';");
    })),
        QStringLiteral("Alice"));
}

TEST(AppDbOpen, PlainSqliteFileIsSetAside)
{
    TestRuntime env;
    {
        auto plain = SqlDatabase::openFile(env.dbPath());
        plain->execScript("CREATE TABLE notes(t TEXT); INSERT INTO notes VALUES('kept');");
    }
    auto db = env.openStore();
    EXPECT_TRUE(AppDb::consumeQuarantinedExistingDbDuringOpen(env.ctx));
    EXPECT_EQ(runTask(db->schemaVersionOnDisk()), 69);
    const QStringList backups = backupsIn(env.docsDir());
    ASSERT_EQ(backups.size(), 1);
    auto kept = SqlDatabase::openFile(QDir(env.docsDir()).filePath(backups.first()));
    EXPECT_EQ(kept->queryText("SELECT t FROM notes;"), QStringLiteral("kept"));
}

TEST(AppDbOpen, PassphraseWithQuotesKeysLikeTheEscapedPragma)
{
    TestRuntime env;
    const char* pass = "it's a 'quoted' pass";
    auto db = env.openStore(pass);
    runTask(db->kv().localKvSet(QStringLiteral("k"), QStringLiteral("v")));
    runTask(db->close());

    auto viaPragma = SqlDatabase::openFile(env.dbPath());
    viaPragma->execScript(
        ("PRAGMA key = '" + AppDbTestPeer::escapeSqlString(QString::fromUtf8(pass)) + "';").toStdString());
    EXPECT_EQ(viaPragma->queryText("SELECT v FROM local_kv WHERE k='k';"), QStringLiteral("v"));

    auto reopened = env.openStore(pass);
    EXPECT_FALSE(AppDb::consumeQuarantinedExistingDbDuringOpen(env.ctx));
    EXPECT_EQ(runTask(reopened->kv().localKvGet(QStringLiteral("k"))), QStringLiteral("v"));
}

TEST(AppDbOpen, SharedOpensShareOneConnectionAndCloseTogether)
{
    TestRuntime env;
    auto a = env.openStore("p", true);
    auto b = env.openStore("p", true);
    auto own = env.openStore("p", false);
    EXPECT_TRUE(a->isSharedConnectionWith(*b));
    EXPECT_FALSE(a->isSharedConnectionWith(*own));

    runTask(a->kv().localKvSet(QStringLiteral("k"), QStringLiteral("from-a")));
    EXPECT_EQ(runTask(own->kv().localKvGet(QStringLiteral("k"))), QStringLiteral("from-a"));
    runTask(own->kv().localKvSet(QStringLiteral("k"), QStringLiteral("from-own")));
    EXPECT_EQ(runTask(b->kv().localKvGet(QStringLiteral("k"))), QStringLiteral("from-own"));

    runTask(b->close());
    EXPECT_TRUE(runTask(a->probeClosed()));
    EXPECT_FALSE(runTask(own->probeClosed()));
    EXPECT_THROW(runTask(a->kv().localKvGet(QStringLiteral("k"))), SqlError);

    // The next shared open makes a new connection, which a's owner adopts.
    auto c = env.openStore("p", true);
    EXPECT_FALSE(c->isSharedConnectionWith(*a));
    a->adoptConnectionFrom(*c);
    EXPECT_EQ(runTask(a->kv().localKvGet(QStringLiteral("k"))), QStringLiteral("from-own"));
}

TEST(AppDbOpen, TransactionCommitsOrRollsBackAsAWhole)
{
    TestRuntime env;
    auto db = env.openStore();
    runTask(db->kv().localKvSet(QStringLiteral("seed"), QStringLiteral("1")));
    const int n = runTask(db->runInTransaction([](AppDb::Txn& txn) {
        txn.db().exec("INSERT INTO local_kv(k, v) VALUES('a', '1');");
        return 7;
    }));
    EXPECT_EQ(n, 7);
    EXPECT_THROW(runTask(db->runInTransaction([](AppDb::Txn& txn) {
        txn.db().exec("INSERT INTO local_kv(k, v) VALUES('b', '1');");
        throw std::runtime_error("body failed");
    })),
        std::runtime_error);
    EXPECT_EQ(runTask(db->kv().localKvGet(QStringLiteral("a"))), QStringLiteral("1"));
    EXPECT_EQ(runTask(db->kv().localKvGet(QStringLiteral("b"))), std::nullopt);
    // The connection is usable after a rollback.
    runTask(
        db->runInTransaction([](AppDb::Txn& txn) { txn.db().exec("INSERT INTO local_kv(k, v) VALUES('b', '2');"); }));
    EXPECT_EQ(runTask(db->kv().localKvGet(QStringLiteral("b"))), QStringLiteral("2"));
}

TEST(AppDbUpgrade, DataStepsOfTheLadder)
{
    TestRuntime env;
    runTask(env.openStore()->close());
    {
        auto raw = env.rawStore();
        raw->execScript("INSERT INTO events(event_id, convo_id, type, sender_device_id, ciphertext_b64, created_at_ms, "
                        "payload_event_id, read_at_ms, disappear_seconds) VALUES"
                        // a duplicate group: the first row survives and inherits the read time
                        "('d1', 'c1', 'msg', 'x', 'x', 1, 'p1', NULL, 30),"
                        "('d2', 'c1', 'msg', 'x', 'x', 2, 'p1', 5000, 30),"
                        // same payload, other type or other conversation: kept
                        "('d3', 'c1', 'att', 'x', 'x', 3, 'p1', NULL, NULL),"
                        "('d4', 'c2', 'msg', 'x', 'x', 4, 'p1', NULL, NULL),"
                        // empty payload ids are never merged
                        "('d5', 'c1', 'msg', 'x', 'x', 5, '', NULL, NULL),"
                        "('d6', 'c1', 'msg', 'x', 'x', 6, '', NULL, NULL),"
                        // expiry backfill
                        "('x1', 'c3', 'msg', 'x', 'x', 7, 'q1', 1000, 30),"
                        "('x2', 'c3', 'msg', 'x', 'x', 8, 'q2', 1000, 0),"
                        "('x3', 'c3', 'msg', 'x', 'x', 9, 'q3', NULL, 30);"
                        "ALTER TABLE contacts DROP COLUMN display_name_is_custom;"
                        "INSERT INTO contacts(contact_profile_id, display_name, created_at_ms, updated_at_ms) VALUES"
                        "('blank', '  ', 1, 5), ('same', 'Bo', 3, 3), ('edited', 'Cy', 1, 9);");
        raw->setUserVersion(43);
    }
    auto db = env.openStore();
    EXPECT_EQ(AppDb::lastPayloadDedupeRemoved(env.ctx), std::optional<int64_t>(1));
    auto raw = env.rawStore();
    EXPECT_EQ(raw->queryText("SELECT group_concat(event_id) FROM (SELECT event_id FROM events ORDER BY event_id)"),
        QStringLiteral("d1,d3,d4,d5,d6,x1,x2,x3"));
    // The backfill ran before the de-duplication, so d1 keeps no expiry.
    EXPECT_EQ(raw->queryText("SELECT read_at_ms || ',' || quote(expires_at_ms) FROM events WHERE event_id='d1'"),
        QStringLiteral("5000,NULL"));
    EXPECT_EQ(raw->queryText("SELECT group_concat(quote(expires_at_ms)) FROM (SELECT expires_at_ms FROM events "
                             "WHERE convo_id='c3' ORDER BY event_id)"),
        QStringLiteral("31000,NULL,NULL"));
    EXPECT_EQ(raw->queryText("SELECT group_concat(contact_profile_id || '=' || display_name_is_custom) FROM "
                             "(SELECT * FROM contacts ORDER BY contact_profile_id)"),
        QStringLiteral("blank=0,edited=1,same=0"));
}

TEST(AppDbUpgrade, PendingReceiptsRebuildKeepsQueuedReceipts)
{
    QTemporaryDir dir;
    auto db = SqlDatabase::openFile(dir.filePath("r.db"));
    // An index of another table holds one of the names, so the check fails
    // and the table is rebuilt.
    db->execScript("CREATE TABLE squat(x); CREATE INDEX pending_receipts_profile_idx ON squat(x);"
                   "CREATE TABLE pending_receipts (peer_device_id TEXT NOT NULL, payload_event_id TEXT NOT NULL, "
                   "peer_profile_id TEXT, convo_id TEXT, status TEXT NOT NULL, created_at_ms INTEGER NOT NULL, "
                   "updated_at_ms INTEGER NOT NULL, PRIMARY KEY (peer_device_id, payload_event_id));"
                   "INSERT INTO pending_receipts VALUES('d1', 'p1', 'u1', 'c1', 'read', 1, 2),"
                   "('d2', 'p2', NULL, NULL, 'delivered', 3, 4);");
    EXPECT_FALSE(app_db_schema::_pendingReceiptsIndexesPresent(*db));
    app_db_schema::_createPendingReceiptsSchema(*db);
    EXPECT_EQ(db->queryText("SELECT group_concat(peer_device_id || payload_event_id || status, ',') FROM "
                            "(SELECT * FROM pending_receipts ORDER BY peer_device_id)"),
        QStringLiteral("d1p1read,d2p2delivered"));
    EXPECT_FALSE(db->hasTable(QStringLiteral("pending_receipts_carry")));
}

TEST(AppDbOpen, QuarantineMovesTheFileAndItsCompanions)
{
    TestRuntime env;
    EXPECT_FALSE(runTask(AppDb::hasQuarantinedBackups(env.ctx)));
    for (const char* suffix : {"", "-wal", "-journal"}) {
        QFile f(env.dbPath() + suffix);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(suffix);
    }
    runTask(AppDb::quarantineLocalDatabaseFiles(env.ctx));
    const QString base = env.dbPath() + ".corrupt_backup_" + QString::number(env.nowMs());
    for (const char* suffix : {"", "-wal", "-journal"}) {
        EXPECT_FALSE(QFileInfo::exists(env.dbPath() + suffix)) << suffix;
        QFile moved(base + suffix);
        ASSERT_TRUE(moved.open(QIODevice::ReadOnly)) << suffix;
        EXPECT_EQ(moved.readAll(), QByteArray(suffix));
    }
    EXPECT_FALSE(runTask(AppDb::localDatabaseExists(env.ctx)));
    EXPECT_TRUE(runTask(AppDb::hasQuarantinedBackups(env.ctx)));
    EXPECT_FALSE(runTask(AppDb::tryRestoreQuarantinedDatabase(env.ctx)));
}

TEST(AppDbOperations, EachFailureGoesWhereItsOperationSays)
{
    TestRuntime env;
    QStringList log;
    env.ctx.diag().setSink([&log](const QString&, const QString& line) { log << line; });
    auto db = env.openStore();
    runTask(db->close());

    EXPECT_THROW(runTask(db->kv().localKvGet(QStringLiteral("k"))), SqlError);
    EXPECT_EQ(runTask(db->schemaVersionOnDisk()), -1);
    EXPECT_FALSE(runTask(db->looksEmpty()));
    EXPECT_TRUE(log.isEmpty()) << log.join('\n').toStdString();

    runTask(db->kv().localKvCounterInc(QStringLiteral("c")));
    ASSERT_EQ(log.size(), 1);
    EXPECT_TRUE(log[0].contains(QLatin1String("kv_counter_inc_failed"))) << log[0].toStdString();
    EXPECT_TRUE(log[0].contains(QLatin1String("database_closed"))) << log[0].toStdString();

    // A failure that arrives after its store object is gone touches nothing
    // of it and is not logged. The gate holds the store thread until then.
    auto db2 = env.openStore();
    auto keep = env.openStore(); // holds the shared connection while db2 goes
    env.rawStore()->execScript("DROP TABLE room_key_delivery;");
    std::promise<void> gate;
    auto blocker = db2->runInTransaction([open = gate.get_future().share()](AppDb::Txn&) { open.wait(); });
    auto late = db2->roomKeys().roomKeyRawReadyDevices(QStringLiteral("group:r"), 1);
    db2.reset();
    gate.set_value();
    runTask(std::move(blocker));
    EXPECT_TRUE(runTask(std::move(late)).isEmpty());
    EXPECT_EQ(log.size(), 1);
    // The same failure while its object lives is logged.
    EXPECT_TRUE(runTask(keep->roomKeys().roomKeyRawReadyDevices(QStringLiteral("group:r"), 1)).isEmpty());
    ASSERT_EQ(log.size(), 2);
    EXPECT_TRUE(log[1].contains(QLatin1String("room_raw_ready_failed"))) << log[1].toStdString();
}

// Local-state changes made inside a transaction on the store thread reach
// the interface thread as one event, later, with each conversation once.
TEST(AppDbChanges, LocalStateChangesFromTheStoreThreadArriveAsOneEvent)
{
    TestRuntime env;
    auto db = env.openStore();
    std::vector<QList<Change>> events;
    std::vector<QThread*> threads;
    QObject::connect(&env.ctx.changes(), &ChangeHub::changed, &env.ctx.changes(), [&](const QList<Change>& c) {
        events.push_back(c);
        threads.push_back(QThread::currentThread());
    });
    RuntimeContext* ctx = &env.ctx;
    std::atomic<QThread*> storeThread{nullptr};
    auto txn = startTask(db->runInTransaction([ctx, &storeThread](AppDb::Txn&) {
        for (const char* id : {" c1 ", "c2", "c1", "", "  ", "c3"}) {
            AppDb::noteLocalStateChanged(*ctx, QString::fromLatin1(id));
        }
        // The changes are raised once the job has committed; this runs after them.
        DbConnection::afterCurrentJob([&storeThread] { storeThread = QThread::currentThread(); });
    }));
    // The interface thread handles no event until the store thread is done,
    // so every change lands within this one turn.
    QElapsedTimer waited;
    waited.start();
    while (storeThread.load() == nullptr && waited.elapsed() < test::scaledWaitMs(10000)) {
        std::this_thread::yield();
    }
    ASSERT_NE(storeThread.load(), nullptr);
    EXPECT_TRUE(events.empty());
    TestRuntime::drainEvents();
    txn.await();
    ASSERT_EQ(events.size(), 1u);
    const QString what = QString::fromLatin1(AppDb::kLocalStateChange);
    EXPECT_EQ(events[0], (QList<Change>{{what, "c1"}, {what, "c2"}, {what, "c3"}}));
    EXPECT_NE(storeThread.load(), QThread::currentThread());
    EXPECT_EQ(threads[0], QThread::currentThread());
    runTask(db->close());
}

// Jobs started under a DeferredSync commit without their own sync (their
// writes still land), every job started outside one syncs again, and a job
// that fails leaves the connection syncing too: a connection left behind
// without syncs would make every later acknowledgement or sent copy
// premature.
TEST(AppDbDeferredSync, OnlyJobsStartedInsideTheScopeSkipTheirSync)
{
    TestRuntime env;
    auto db = env.openStore();
    const auto level = [](AppDb::Txn& txn) { return txn.db().queryInt("PRAGMA synchronous;").value_or(-1); };
    const int64_t normal = runTask(db->runInTransaction(level));
    ASSERT_GE(normal, 2);
    runTask(db->runInTransaction([](AppDb::Txn& txn) { txn.db().execScript("CREATE TABLE probe(k TEXT);"); }));

    std::optional<QCoro::Task<int64_t>> inside;
    std::optional<QCoro::Task<void>> failing;
    {
        const AppDb::DeferredSync deferred(db.get());
        inside.emplace(db->runInTransaction([level](AppDb::Txn& txn) {
            txn.db().execScript("INSERT INTO probe(k) VALUES('deferred');");
            return level(txn);
        }));
        failing.emplace(db->runInTransaction([](AppDb::Txn& txn) {
            txn.db().execScript("INSERT INTO probe(k) VALUES('failed');");
            throw std::runtime_error("refused");
        }));
    }
    EXPECT_EQ(runTask(std::move(*inside)), 1);
    EXPECT_THROW(runTask(std::move(*failing)), std::runtime_error);
    EXPECT_EQ(runTask(db->runInTransaction(level)), normal);
    EXPECT_EQ(runTask(db->runInTransaction([](AppDb::Txn& txn) {
        return txn.db().queryText("SELECT group_concat(k) FROM probe;").value_or(QString());
    })),
        QStringLiteral("deferred"));
}
