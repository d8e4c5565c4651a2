// Rows answered as column maps.
#include "storage/db_row.h"

namespace quorvell {

const DbValue* DbRow::find(QStringView name) const
{
    for (const auto& [col, value] : _columns) {
        if (col == name) {
            return &value;
        }
    }
    return nullptr;
}

bool DbRow::isNull(QStringView name) const
{
    const DbValue* v = find(name);
    return !v || std::holds_alternative<std::monostate>(*v);
}

std::optional<QString> DbRow::optText(QStringView name) const
{
    const DbValue* v = find(name);
    if (!v) {
        return std::nullopt;
    }
    if (const auto* s = std::get_if<QString>(v)) {
        return *s;
    }
    if (const auto* i = std::get_if<int64_t>(v)) {
        return QString::number(*i);
    }
    if (const auto* d = std::get_if<double>(v)) {
        return QString::number(*d);
    }
    return std::nullopt;
}

std::optional<int64_t> DbRow::optInt(QStringView name) const
{
    const DbValue* v = find(name);
    if (!v) {
        return std::nullopt;
    }
    if (const auto* i = std::get_if<int64_t>(v)) {
        return *i;
    }
    if (const auto* d = std::get_if<double>(v)) {
        return static_cast<int64_t>(*d);
    }
    if (const auto* s = std::get_if<QString>(v)) {
        bool ok = false;
        const qint64 n = s->trimmed().toLongLong(&ok);
        if (ok) {
            return n;
        }
    }
    return std::nullopt;
}

namespace {

DbValue readDbValue(const SqlStatement& st, int col)
{
    switch (st.columnType(col)) {
    case SqlStatement::ColumnType::integer:
        return st.int64(col);
    case SqlStatement::ColumnType::real:
        return st.real(col);
    case SqlStatement::ColumnType::text:
        return st.text(col);
    case SqlStatement::ColumnType::blob:
        return st.blob(col);
    case SqlStatement::ColumnType::null:
        break;
    }
    return DbValue();
}

DbRow readDbRowNamed(const SqlStatement& st, const QStringList& names)
{
    DbRow row;
    row.reserve(names.size());
    for (int i = 0; i < names.size(); ++i) {
        row.append(names.at(i), readDbValue(st, i));
    }
    return row;
}

QStringList columnNames(const SqlStatement& st)
{
    QStringList names;
    const int n = st.columnCount();
    names.reserve(n);
    for (int i = 0; i < n; ++i) {
        names << st.columnName(i);
    }
    return names;
}

} // namespace

DbRow readDbRow(const SqlStatement& st)
{
    return readDbRowNamed(st, columnNames(st));
}

DbRows readDbRows(SqlStatement& st)
{
    DbRows rows;
    // The names once per statement run; every row shares them.
    const QStringList names = columnNames(st);
    while (st.step()) {
        rows.push_back(readDbRowNamed(st, names));
    }
    return rows;
}

} // namespace quorvell
