#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace quorvell {

class SecretBuffer;

// A failure reported by SQLite (or by the store's own connection handling).
// what() is "<message> (code <n>: <NAME>)", e.g. "database is locked (code 5:
// SQLITE_BUSY)": callers classify busy and unreadable-file failures by that
// text, so it always names both the number and the symbolic code.
class SqlError : public std::runtime_error {
public:
    SqlError(int code, int extendedCode, const QString& message);

    int code() const { return _code; }
    int extendedCode() const { return _extendedCode; }
    const QString& message() const { return _message; }

    // The error of any use of a connection after it was closed; its text
    // holds "database_closed".
    static SqlError closed();
    bool isClosed() const;
    // SQLITE_BUSY or SQLITE_LOCKED: another connection holds a lock.
    bool isBusy() const;

    static const char* codeName(int code);

private:
    int _code;
    int _extendedCode;
    QString _message;
};

// Binds NULL.
struct SqlNull { };

// One prepared statement. Move-only; finalised on destruction. Parameters are
// 1-based like SQLite's; columns 0-based.
class SqlStatement {
public:
    SqlStatement(sqlite3* db, std::string_view sql);
    ~SqlStatement();
    SqlStatement(SqlStatement&& o) noexcept;
    SqlStatement& operator=(SqlStatement&& o) noexcept;
    SqlStatement(const SqlStatement&) = delete;
    SqlStatement& operator=(const SqlStatement&) = delete;

    SqlStatement& bind(int index, SqlNull);
    SqlStatement& bind(int index, std::nullptr_t) { return bind(index, SqlNull{}); }
    SqlStatement& bindInt64(int index, int64_t value);
    template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) SqlStatement& bind(int index, T value)
    {
        return bindInt64(index, static_cast<int64_t>(value));
    }
    // Booleans are stored as 1 and 0.
    SqlStatement& bind(int index, bool value) { return bindInt64(index, value ? 1 : 0); }
    SqlStatement& bind(int index, double value);
    SqlStatement& bind(int index, const QString& text);
    SqlStatement& bind(int index, const char* text) { return bind(index, QString::fromUtf8(text)); }
    // Raw bytes bound as TEXT (base64 key material kept out of QString).
    SqlStatement& bindTextBytes(int index, const QByteArray& utf8);
    SqlStatement& bindBlob(int index, const QByteArray& bytes);
    template <class T> SqlStatement& bind(int index, const std::optional<T>& value)
    {
        return value ? bind(index, *value) : bind(index, SqlNull{});
    }

    // Binds each argument to the next parameter, starting at 1.
    template <class... A> SqlStatement& bindAll(const A&... args)
    {
        int i = 0;
        (bind(++i, args), ...);
        return *this;
    }

    // Advances; true when a row is ready, false when done. Throws SqlError.
    bool step();
    // Steps to the end, ignoring rows.
    void run();
    void reset();

    // The storage class of a column's value in the current row.
    enum class ColumnType { null, integer, real, text, blob };
    int columnCount() const;
    QString columnName(int col) const;
    ColumnType columnType(int col) const;
    bool isNull(int col) const;
    int64_t int64(int col) const;
    double real(int col) const;
    QString text(int col) const;
    QByteArray textBytes(int col) const;
    // The UTF-8 text of a column, valid until the statement steps or resets.
    std::string_view textView(int col) const;
    QByteArray blob(int col) const;
    std::optional<int64_t> optInt64(int col) const;
    std::optional<QString> optText(int col) const;
    std::optional<QByteArray> optTextBytes(int col) const;
    std::optional<QByteArray> optBlob(int col) const;

private:
    void check(int rc) const;
    sqlite3* _db = nullptr;
    sqlite3_stmt* _stmt = nullptr;
};

// A statement lent from a connection's cache of prepared statements (see
// SqlDatabase::cached): reset, with its bindings cleared, when the lease
// ends, so the next use starts clean and no read stays open in between.
class CachedStatement {
public:
    CachedStatement(CachedStatement&& o) noexcept
        : _st(std::exchange(o._st, nullptr))
        , _busy(std::exchange(o._busy, nullptr))
        , _own(std::move(o._own))
    {
    }
    CachedStatement& operator=(CachedStatement&&) = delete;
    CachedStatement(const CachedStatement&) = delete;
    CachedStatement& operator=(const CachedStatement&) = delete;
    ~CachedStatement();

    SqlStatement& operator*() const { return *_st; }
    SqlStatement* operator->() const { return _st; }

private:
    friend class SqlDatabase;
    // A lease of a cached statement (busy marks it lent out).
    CachedStatement(SqlStatement* st, bool* busy)
        : _st(st)
        , _busy(busy)
    {
    }
    // A statement of its own, finalised with the lease.
    explicit CachedStatement(std::unique_ptr<SqlStatement> own)
        : _st(own.get())
        , _own(std::move(own))
    {
    }
    SqlStatement* _st = nullptr;
    bool* _busy = nullptr;
    std::unique_ptr<SqlStatement> _own;
};

// One open SQLite/SQLCipher connection. Not thread-safe: the store uses one
// only on its own worker thread.
class SqlDatabase {
public:
    // The most statements one connection keeps prepared; texts beyond it are
    // prepared per use (the cache is for the store's constant statements).
    static constexpr size_t kStatementCacheLimit = 64;

    // Opens (creating when missing) the file at path. Throws SqlError.
    static std::unique_ptr<SqlDatabase> openFile(const QString& path);
    // Opens the existing file at path for reading only. Throws SqlError.
    static std::unique_ptr<SqlDatabase> openFileReadOnly(const QString& path);
    ~SqlDatabase();
    SqlDatabase(const SqlDatabase&) = delete;
    SqlDatabase& operator=(const SqlDatabase&) = delete;

    sqlite3* handle() const { return _db; }
    const QString& path() const { return _path; }

    // Keys the connection with a text passphrase through sqlite3_key_v2, so
    // the secret never appears in statement text.
    void key(const SecretBuffer& passphrase);
    // The key this connection derived from its passphrase, with the file's
    // salt, in SQLCipher's raw form (x'<key><salt>' in hex): keying a second
    // connection to the same file with it skips the deliberately slow
    // passphrase derivation. None before the first read of a keyed file, or
    // when this SQLCipher can't tell it. Wipe it after use.
    std::optional<SecretBuffer> derivedKeySpec() const;

    // Runs one or more statements without parameters.
    void execScript(std::string_view sql);

    SqlStatement prepare(std::string_view sql) const { return SqlStatement(_db, sql); }

    // The statement for this text, prepared on first use and kept with this
    // connection until it closes. A text already lent out (a nested use of
    // the same statement) gets a statement of its own for that use.
    CachedStatement cached(std::string_view sql);
    // Finalises every kept statement. The destructor does it before the
    // handle closes; no lease may be open.
    void clearStatementCache() { _statements.clear(); }
    size_t cachedStatementCount() const { return _statements.size(); }

    // Prepares, binds and runs one statement to its end; answers the number
    // of rows it changed.
    template <class... A> int64_t exec(std::string_view sql, const A&... args)
    {
        auto st = prepare(sql);
        st.bindAll(args...);
        st.run();
        return changes();
    }

    // The first column of the first row, or nullopt when there is no row or
    // it is NULL.
    template <class... A> std::optional<int64_t> queryInt(std::string_view sql, const A&... args)
    {
        auto st = prepare(sql);
        st.bindAll(args...);
        if (!st.step()) {
            return std::nullopt;
        }
        return st.optInt64(0);
    }
    template <class... A> std::optional<QString> queryText(std::string_view sql, const A&... args)
    {
        auto st = prepare(sql);
        st.bindAll(args...);
        if (!st.step()) {
            return std::nullopt;
        }
        return st.optText(0);
    }

    int64_t changes() const;
    int64_t lastInsertRowId() const;
    bool inTransaction() const;

    int userVersion();
    void setUserVersion(int version);
    bool hasTable(const QString& name);
    // Column names of a table (PRAGMA table_info), lower-cased; empty for a
    // missing table.
    QStringList tableColumnsLower(const QString& table);

    // Per-connection memo for "made sure of" checks (e.g. the key-value
    // table): set only outside a transaction, so a rollback can't leave it
    // stale.
    bool flag(const std::string& name) const { return _flags.count(name) != 0; }
    void setFlag(const std::string& name) { _flags[name] = true; }

private:
    static std::unique_ptr<SqlDatabase> _open(const QString& path, int flags);
    SqlDatabase(sqlite3* db, QString path)
        : _db(db)
        , _path(std::move(path))
    {
    }
    struct StringHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    struct KeptStatement {
        std::unique_ptr<SqlStatement> statement;
        bool busy = false;
    };
    sqlite3* _db;
    QString _path;
    std::unordered_map<std::string, bool> _flags;
    // Node-based: a lease's pointers stay valid while other texts are added.
    std::unordered_map<std::string, KeptStatement, StringHash, std::equal_to<>> _statements;
};

// Throws the connection's current error as SqlError.
[[noreturn]] void throwSqlError(sqlite3* db, int rc);

} // namespace quorvell
