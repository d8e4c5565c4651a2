#pragma once

#include "storage/sql_database.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace quorvell {

// One value of a stored row, by SQLite storage class: NULL, INTEGER, REAL,
// TEXT or BLOB.
using DbValue = std::variant<std::monostate, int64_t, double, QString, QByteArray>;

// One row as the store answers it: column names with their values, in the
// order of the statement's columns. Readers ask by column name.
class DbRow {
public:
    using Column = std::pair<QString, DbValue>;

    DbRow() = default;

    void reserve(qsizetype columns) { _columns.reserve(static_cast<size_t>(columns)); }
    void append(QString name, DbValue value) { _columns.emplace_back(std::move(name), std::move(value)); }
    const std::vector<Column>& columns() const { return _columns; }
    bool empty() const { return _columns.empty(); }

    // The value of a column, or nullptr when the row has no such column.
    const DbValue* find(QStringView name) const;
    bool has(QStringView name) const { return find(name) != nullptr; }
    // True for a missing column and for NULL.
    bool isNull(QStringView name) const;
    // Text of a TEXT value (an INTEGER or REAL in its decimal form); none for
    // NULL, a BLOB or a missing column.
    std::optional<QString> optText(QStringView name) const;
    QString text(QStringView name) const { return optText(name).value_or(QString()); }
    // An INTEGER (a REAL truncated, a TEXT holding a whole number); none
    // otherwise.
    std::optional<int64_t> optInt(QStringView name) const;
    int64_t integer(QStringView name, int64_t fallback = 0) const { return optInt(name).value_or(fallback); }

    bool operator==(const DbRow&) const = default;

private:
    std::vector<Column> _columns;
};

using DbRows = std::vector<DbRow>;

// The current row of a statement, every column.
DbRow readDbRow(const SqlStatement& st);
// Steps the statement to its end and collects every row.
DbRows readDbRows(SqlStatement& st);

} // namespace quorvell
