#include "storage/sql_database.h"

#include "core/secret.h"

#include <QTemporaryDir>

#include <sqlcipher/sqlite3.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace quorvell;

namespace {

std::unique_ptr<SqlDatabase> openScratch(const QTemporaryDir& dir)
{
    auto db = SqlDatabase::openFile(dir.filePath(QStringLiteral("cache.db")));
    db->execScript("CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES(1,'a'),(2,'b'),(3,'c');");
    return db;
}

// Statements of the connection that are still mid-run (a read left open).
int busyStatements(SqlDatabase& db)
{
    int busy = 0;
    for (sqlite3_stmt* st = sqlite3_next_stmt(db.handle(), nullptr); st; st = sqlite3_next_stmt(db.handle(), st)) {
        busy += sqlite3_stmt_busy(st) ? 1 : 0;
    }
    return busy;
}

int liveStatements(SqlDatabase& db)
{
    int n = 0;
    for (sqlite3_stmt* st = sqlite3_next_stmt(db.handle(), nullptr); st; st = sqlite3_next_stmt(db.handle(), st)) {
        ++n;
    }
    return n;
}

constexpr const char* kByKey = "SELECT v FROM t WHERE k = ?1 OR ?1 IS NULL ORDER BY k;";

} // namespace

TEST(SqlStatementCache, ALeaseEndsResetWithItsBindingsCleared)
{
    QTemporaryDir dir;
    auto db = openScratch(dir);
    {
        auto st = db->cached(kByKey);
        st->bind(1, 2);
        ASSERT_TRUE(st->step()); // stopped mid-run on purpose
        EXPECT_EQ(st->text(0), "b");
        EXPECT_EQ(busyStatements(*db), 1);
    }
    EXPECT_EQ(busyStatements(*db), 0);
    // The next lease is the same statement, with no value left bound: ?1 is
    // NULL, so every row comes back.
    auto st = db->cached(kByKey);
    int rows = 0;
    while (st->step()) {
        ++rows;
    }
    EXPECT_EQ(rows, 3);
    EXPECT_EQ(db->cachedStatementCount(), 1u);
}

TEST(SqlStatementCache, ANestedUseOfOneTextGetsAStatementOfItsOwn)
{
    QTemporaryDir dir;
    auto db = openScratch(dir);
    auto outer = db->cached(kByKey);
    outer->bind(1, SqlNull{});
    QStringList seen;
    while (outer->step()) {
        auto inner = db->cached(kByKey);
        inner->bind(1, 3);
        ASSERT_TRUE(inner->step());
        seen << outer->text(0) + inner->text(0);
    }
    EXPECT_EQ(seen, QStringList({"ac", "bc", "cc"}));
    EXPECT_EQ(db->cachedStatementCount(), 1u);
}

TEST(SqlStatementCache, FailedPreparesKeepNothingAndTheCacheIsBounded)
{
    QTemporaryDir dir;
    auto db = openScratch(dir);
    EXPECT_THROW(db->cached("SELECT nope FROM t;"), SqlError);
    EXPECT_EQ(db->cachedStatementCount(), 0u);
    for (size_t i = 0; i < SqlDatabase::kStatementCacheLimit + 10; ++i) {
        const std::string sql = "SELECT " + std::to_string(i) + ";";
        auto st = db->cached(sql);
        ASSERT_TRUE(st->step());
        EXPECT_EQ(st->int64(0), static_cast<int64_t>(i));
    }
    EXPECT_EQ(db->cachedStatementCount(), SqlDatabase::kStatementCacheLimit);
    // Texts past the limit were finalised with their leases.
    EXPECT_EQ(liveStatements(*db), static_cast<int>(SqlDatabase::kStatementCacheLimit));
    db->clearStatementCache();
    EXPECT_EQ(liveStatements(*db), 0);
}

TEST(SqlDatabaseKey, TheDerivedKeyOpensTheSameFileAndAWrongOneDoesNot)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("keyed.db"));
    auto writer = SqlDatabase::openFile(path);
    EXPECT_FALSE(writer->derivedKeySpec().has_value()) << "an unkeyed connection has no key";
    writer->key(SecretBuffer(QByteArray("pass phrase")));
    writer->execScript("PRAGMA journal_mode = WAL; CREATE TABLE t(v TEXT); INSERT INTO t VALUES('kept');");
    std::optional<SecretBuffer> spec = writer->derivedKeySpec();
    ASSERT_TRUE(spec.has_value());

    auto reader = SqlDatabase::openFileReadOnly(path);
    reader->key(*spec);
    EXPECT_EQ(reader->queryText("SELECT v FROM t;"), QStringLiteral("kept"));
    EXPECT_THROW(reader->execScript("INSERT INTO t VALUES('no');"), SqlError) << "the reader wrote";

    // The same key from the passphrase reads it too: the file is as before.
    auto byPassphrase = SqlDatabase::openFileReadOnly(path);
    byPassphrase->key(SecretBuffer(QByteArray("pass phrase")));
    EXPECT_EQ(byPassphrase->queryText("SELECT v FROM t;"), QStringLiteral("kept"));

    // Another file's derived key (another salt) reads nothing here.
    auto other = SqlDatabase::openFile(dir.filePath(QStringLiteral("other.db")));
    other->key(SecretBuffer(QByteArray("pass phrase")));
    other->execScript("CREATE TABLE u(v);");
    auto wrong = SqlDatabase::openFileReadOnly(path);
    wrong->execScript("PRAGMA cipher_log_level = NONE;"); // the failure is expected
    wrong->key(*other->derivedKeySpec());
    EXPECT_THROW(wrong->queryText("SELECT v FROM t;"), SqlError);
}
