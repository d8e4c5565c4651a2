#include "storage/sql_database.h"

#include "core/secret.h"

#include <sqlcipher/sqlite3.h>

#include <cstring>
#include <utility>

#include <dlfcn.h>

namespace quorvell {

namespace {

// Our own "closed" code: outside SQLite's range so it never collides.
constexpr int kClosedCode = 0x10000;

QString composeWhat(int code, int extendedCode, const QString& message)
{
    Q_UNUSED(extendedCode);
    return QStringLiteral("%1 (code %2: %3)").arg(message).arg(code).arg(QString::fromLatin1(SqlError::codeName(code)));
}

} // namespace

SqlError::SqlError(int code, int extendedCode, const QString& message)
    : std::runtime_error(composeWhat(code, extendedCode, message).toStdString())
    , _code(code)
    , _extendedCode(extendedCode)
    , _message(message)
{
}

SqlError SqlError::closed()
{
    return SqlError(kClosedCode, kClosedCode, QStringLiteral("database_closed: the store connection is closed"));
}

bool SqlError::isClosed() const
{
    return _code == kClosedCode;
}

bool SqlError::isBusy() const
{
    return _code == SQLITE_BUSY || _code == SQLITE_LOCKED;
}

const char* SqlError::codeName(int code)
{
    switch (code & 0xff) {
    case SQLITE_OK:
        return code == kClosedCode ? "DATABASE_CLOSED" : "SQLITE_OK";
    case SQLITE_ERROR:
        return "SQLITE_ERROR";
    case SQLITE_INTERNAL:
        return "SQLITE_INTERNAL";
    case SQLITE_PERM:
        return "SQLITE_PERM";
    case SQLITE_ABORT:
        return "SQLITE_ABORT";
    case SQLITE_BUSY:
        return "SQLITE_BUSY";
    case SQLITE_LOCKED:
        return "SQLITE_LOCKED";
    case SQLITE_NOMEM:
        return "SQLITE_NOMEM";
    case SQLITE_READONLY:
        return "SQLITE_READONLY";
    case SQLITE_INTERRUPT:
        return "SQLITE_INTERRUPT";
    case SQLITE_IOERR:
        return "SQLITE_IOERR";
    case SQLITE_CORRUPT:
        return "SQLITE_CORRUPT";
    case SQLITE_NOTFOUND:
        return "SQLITE_NOTFOUND";
    case SQLITE_FULL:
        return "SQLITE_FULL";
    case SQLITE_CANTOPEN:
        return "SQLITE_CANTOPEN";
    case SQLITE_PROTOCOL:
        return "SQLITE_PROTOCOL";
    case SQLITE_SCHEMA:
        return "SQLITE_SCHEMA";
    case SQLITE_TOOBIG:
        return "SQLITE_TOOBIG";
    case SQLITE_CONSTRAINT:
        return "SQLITE_CONSTRAINT";
    case SQLITE_MISMATCH:
        return "SQLITE_MISMATCH";
    case SQLITE_MISUSE:
        return "SQLITE_MISUSE";
    case SQLITE_RANGE:
        return "SQLITE_RANGE";
    case SQLITE_NOTADB:
        return "SQLITE_NOTADB";
    default:
        return "SQLITE_UNKNOWN";
    }
}

void throwSqlError(sqlite3* db, int rc)
{
    const int ext = db ? sqlite3_extended_errcode(db) : rc;
    QString msg = db ? QString::fromUtf8(sqlite3_errmsg(db)) : QString::fromUtf8(sqlite3_errstr(rc));
    if (msg.isEmpty()) {
        msg = QString::fromUtf8(sqlite3_errstr(rc));
    }
    throw SqlError(rc & 0xff, ext, msg);
}

// ---- SqlStatement ----

SqlStatement::SqlStatement(sqlite3* db, std::string_view sql)
    : _db(db)
{
    if (!db) {
        throw SqlError::closed();
    }
    const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &_stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(_stmt);
        _stmt = nullptr;
        throwSqlError(db, rc);
    }
}

SqlStatement::~SqlStatement()
{
    if (_stmt) {
        sqlite3_finalize(_stmt);
    }
}

SqlStatement::SqlStatement(SqlStatement&& o) noexcept
    : _db(o._db)
    , _stmt(std::exchange(o._stmt, nullptr))
{
}

SqlStatement& SqlStatement::operator=(SqlStatement&& o) noexcept
{
    if (this != &o) {
        if (_stmt) {
            sqlite3_finalize(_stmt);
        }
        _db = o._db;
        _stmt = std::exchange(o._stmt, nullptr);
    }
    return *this;
}

void SqlStatement::check(int rc) const
{
    if (rc != SQLITE_OK) {
        throwSqlError(_db, rc);
    }
}

SqlStatement& SqlStatement::bind(int index, SqlNull)
{
    check(sqlite3_bind_null(_stmt, index));
    return *this;
}

SqlStatement& SqlStatement::bindInt64(int index, int64_t value)
{
    check(sqlite3_bind_int64(_stmt, index, value));
    return *this;
}

SqlStatement& SqlStatement::bind(int index, double value)
{
    check(sqlite3_bind_double(_stmt, index, value));
    return *this;
}

SqlStatement& SqlStatement::bind(int index, const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    check(sqlite3_bind_text(_stmt, index, utf8.constData(), static_cast<int>(utf8.size()), SQLITE_TRANSIENT));
    return *this;
}

SqlStatement& SqlStatement::bindTextBytes(int index, const QByteArray& utf8)
{
    check(sqlite3_bind_text(_stmt, index, utf8.constData(), static_cast<int>(utf8.size()), SQLITE_TRANSIENT));
    return *this;
}

SqlStatement& SqlStatement::bindBlob(int index, const QByteArray& bytes)
{
    // A zero-length blob is still a blob, never NULL.
    check(sqlite3_bind_blob(
        _stmt, index, bytes.isEmpty() ? "" : bytes.constData(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT));
    return *this;
}

bool SqlStatement::step()
{
    const int rc = sqlite3_step(_stmt);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    sqlite3_reset(_stmt);
    throwSqlError(_db, rc);
}

void SqlStatement::run()
{
    while (step()) { }
}

void SqlStatement::reset()
{
    sqlite3_reset(_stmt);
    sqlite3_clear_bindings(_stmt);
}

int SqlStatement::columnCount() const
{
    return sqlite3_column_count(_stmt);
}

QString SqlStatement::columnName(int col) const
{
    return QString::fromUtf8(sqlite3_column_name(_stmt, col));
}

SqlStatement::ColumnType SqlStatement::columnType(int col) const
{
    switch (sqlite3_column_type(_stmt, col)) {
    case SQLITE_INTEGER:
        return ColumnType::integer;
    case SQLITE_FLOAT:
        return ColumnType::real;
    case SQLITE_TEXT:
        return ColumnType::text;
    case SQLITE_BLOB:
        return ColumnType::blob;
    default:
        return ColumnType::null;
    }
}

bool SqlStatement::isNull(int col) const
{
    return sqlite3_column_type(_stmt, col) == SQLITE_NULL;
}

int64_t SqlStatement::int64(int col) const
{
    return sqlite3_column_int64(_stmt, col);
}

double SqlStatement::real(int col) const
{
    return sqlite3_column_double(_stmt, col);
}

QByteArray SqlStatement::textBytes(int col) const
{
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(_stmt, col));
    const int n = sqlite3_column_bytes(_stmt, col);
    return p ? QByteArray(p, n) : QByteArray();
}

std::string_view SqlStatement::textView(int col) const
{
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(_stmt, col));
    const int n = sqlite3_column_bytes(_stmt, col);
    return p ? std::string_view(p, static_cast<size_t>(n)) : std::string_view();
}

QString SqlStatement::text(int col) const
{
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(_stmt, col));
    const int n = sqlite3_column_bytes(_stmt, col);
    return p ? QString::fromUtf8(p, n) : QString();
}

QByteArray SqlStatement::blob(int col) const
{
    const auto* p = static_cast<const char*>(sqlite3_column_blob(_stmt, col));
    const int n = sqlite3_column_bytes(_stmt, col);
    return p ? QByteArray(p, n) : QByteArray("");
}

std::optional<int64_t> SqlStatement::optInt64(int col) const
{
    if (isNull(col)) {
        return std::nullopt;
    }
    return int64(col);
}

std::optional<QString> SqlStatement::optText(int col) const
{
    if (isNull(col)) {
        return std::nullopt;
    }
    return text(col);
}

std::optional<QByteArray> SqlStatement::optTextBytes(int col) const
{
    if (isNull(col)) {
        return std::nullopt;
    }
    return textBytes(col);
}

std::optional<QByteArray> SqlStatement::optBlob(int col) const
{
    if (isNull(col)) {
        return std::nullopt;
    }
    return blob(col);
}

// ---- SqlDatabase ----

std::unique_ptr<SqlDatabase> SqlDatabase::openFile(const QString& path)
{
    return _open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
}

std::unique_ptr<SqlDatabase> SqlDatabase::openFileReadOnly(const QString& path)
{
    return _open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
}

std::unique_ptr<SqlDatabase> SqlDatabase::_open(const QString& path, int flags)
{
    sqlite3* db = nullptr;
    const QByteArray p = path.toUtf8();
    const int rc = sqlite3_open_v2(p.constData(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        QString msg = db ? QString::fromUtf8(sqlite3_errmsg(db)) : QString::fromUtf8(sqlite3_errstr(rc));
        const int ext = db ? sqlite3_extended_errcode(db) : rc;
        sqlite3_close_v2(db);
        throw SqlError(rc & 0xff, ext, msg);
    }
    sqlite3_extended_result_codes(db, 0);
    return std::unique_ptr<SqlDatabase>(new SqlDatabase(db, path));
}

CachedStatement::~CachedStatement()
{
    if (_st) {
        _st->reset();
    }
    if (_busy) {
        *_busy = false;
    }
}

CachedStatement SqlDatabase::cached(std::string_view sql)
{
    auto it = _statements.find(sql);
    if (it == _statements.end()) {
        if (_statements.size() >= kStatementCacheLimit) {
            return CachedStatement(std::make_unique<SqlStatement>(_db, sql));
        }
        auto statement = std::make_unique<SqlStatement>(_db, sql); // a failed prepare keeps nothing
        it = _statements.emplace(std::string(sql), KeptStatement{std::move(statement), false}).first;
    }
    KeptStatement& kept = it->second;
    if (kept.busy) {
        return CachedStatement(std::make_unique<SqlStatement>(_db, sql));
    }
    kept.busy = true;
    return CachedStatement(kept.statement.get(), &kept.busy);
}

SqlDatabase::~SqlDatabase()
{
    // Statements first: a handle closed under live statements lingers as a
    // zombie until they go.
    _statements.clear();
    if (_db) {
        sqlite3_close_v2(_db);
    }
}

void SqlDatabase::key(const SecretBuffer& passphrase)
{
    const int rc = sqlite3_key_v2(_db, nullptr, passphrase.data(), static_cast<int>(passphrase.size()));
    if (rc != SQLITE_OK) {
        throwSqlError(_db, rc);
    }
}

std::optional<SecretBuffer> SqlDatabase::derivedKeySpec() const
{
    // SQLCipher hands this to ATTACH without a KEY clause; it is exported but
    // not declared in its header, so it is looked up and its absence is only
    // a missed shortcut.
    using GetKey = void (*)(sqlite3*, int, void**, int*);
    const auto getKey = reinterpret_cast<GetKey>(dlsym(RTLD_DEFAULT, "sqlcipherCodecGetKey"));
    if (!getKey || !_db) {
        return std::nullopt;
    }
    void* spec = nullptr;
    int size = 0;
    getKey(_db, 0, &spec, &size);
    // x' + 32 key bytes and 16 salt bytes in hex + ': anything else (the
    // passphrase itself, nothing yet) is not a derived key.
    constexpr int kKeySpecSize = 3 + 2 * (32 + 16);
    const auto* text = static_cast<const char*>(spec);
    if (!text || size != kKeySpecSize || text[0] != 'x' || text[1] != '\'' || text[size - 1] != '\'') {
        return std::nullopt;
    }
    SecretBuffer out(static_cast<size_t>(size));
    std::memcpy(out.data(), text, static_cast<size_t>(size));
    return out;
}

void SqlDatabase::execScript(std::string_view sql)
{
    const std::string s(sql);
    char* err = nullptr;
    const int rc = sqlite3_exec(_db, s.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        QString msg = err ? QString::fromUtf8(err) : QString::fromUtf8(sqlite3_errstr(rc));
        sqlite3_free(err);
        throw SqlError(rc & 0xff, sqlite3_extended_errcode(_db), msg);
    }
}

int64_t SqlDatabase::changes() const
{
    return sqlite3_changes64(_db);
}

int64_t SqlDatabase::lastInsertRowId() const
{
    return sqlite3_last_insert_rowid(_db);
}

bool SqlDatabase::inTransaction() const
{
    return sqlite3_get_autocommit(_db) == 0;
}

int SqlDatabase::userVersion()
{
    return static_cast<int>(queryInt("PRAGMA user_version;").value_or(0));
}

void SqlDatabase::setUserVersion(int version)
{
    // PRAGMA takes no bound parameters; the value is our own integer.
    execScript("PRAGMA user_version = " + std::to_string(version) + ";");
}

bool SqlDatabase::hasTable(const QString& name)
{
    auto st = prepare("SELECT name FROM sqlite_master WHERE type='table' AND name=?;");
    st.bind(1, name);
    return st.step();
}

QStringList SqlDatabase::tableColumnsLower(const QString& table)
{
    // Table names here are the store's own constants, never outside input.
    auto st = prepare(("PRAGMA table_info(" + table + ");").toStdString());
    QStringList out;
    while (st.step()) {
        out << st.text(1).toLower();
    }
    return out;
}

} // namespace quorvell
