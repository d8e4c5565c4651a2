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

DbRow readDbRow(const SqlStatement& st)
{
    DbRow row;
    const int n = st.columnCount();
    for (int i = 0; i < n; ++i) {
        DbValue value;
        switch (st.columnType(i)) {
        case SqlStatement::ColumnType::integer:
            value = st.int64(i);
            break;
        case SqlStatement::ColumnType::real:
            value = st.real(i);
            break;
        case SqlStatement::ColumnType::text:
            value = st.text(i);
            break;
        case SqlStatement::ColumnType::blob:
            value = st.blob(i);
            break;
        case SqlStatement::ColumnType::null:
            break;
        }
        row.append(st.columnName(i), std::move(value));
    }
    return row;
}

DbRows readDbRows(SqlStatement& st)
{
    DbRows rows;
    while (st.step()) {
        rows.push_back(readDbRow(st));
    }
    return rows;
}

} // namespace quorvell
