#pragma once

// Small helpers the table areas share: id-list cleaning, IN-list binding and
// the own-device sender filter of the unread queries.

#include "storage/db_row.h"
#include "storage/sql_database.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace quorvell::app_db_sql {

// The message types that can be unread and that count as messages.
inline constexpr const char* kMessageTypesIn = "type IN ('msg', 'att', 'sticker', 'call')";

// Statements more than one area runs.
inline constexpr const char* kConvoOfEvent = "SELECT convo_id FROM events WHERE event_id = ? LIMIT 1;";
inline constexpr const char* kTouch = "UPDATE conversations SET last_event_at_ms = MAX(last_event_at_ms, ?), "
                                      "updated_at_ms = ? WHERE convo_id = ?;";
inline constexpr const char* kMoveEvents = "UPDATE events SET convo_id = ? WHERE convo_id = ?;";
inline constexpr const char* kDeleteConvo = "DELETE FROM conversations WHERE convo_id = ?;";
inline constexpr const char* kDeleteRequest = "DELETE FROM requests WHERE contact_profile_id = ?;";
inline constexpr const char* kKvGet = "SELECT v FROM local_kv WHERE k = ?;";
inline constexpr const char* kKvPut = "INSERT OR REPLACE INTO local_kv(k, v) VALUES(?, ?);";
inline constexpr const char* kKvDelete = "DELETE FROM local_kv WHERE k = ?;";

// The text trimmed; none when absent or blank.
inline std::optional<QString> trimmedOrNone(const std::optional<QString>& v)
{
    if (!v) {
        return std::nullopt;
    }
    const QString t = v->trimmed();
    return t.isEmpty() ? std::nullopt : std::optional<QString>(t);
}

// The first column of every row, trimmed; blank ones dropped.
inline QStringList trimmedNonEmptyColumn(SqlStatement& st)
{
    QStringList out;
    while (st.step()) {
        const QString id = st.optText(0).value_or(QString()).trimmed();
        if (!id.isEmpty()) {
            out << id;
        }
    }
    return out;
}

// Each id trimmed; empty ones and repeats dropped; first occurrence order.
inline QStringList trimmedUnique(const QStringList& ids)
{
    QStringList out;
    QSet<QString> seen;
    for (const auto& raw : ids) {
        const QString id = raw.trimmed();
        if (!id.isEmpty() && !seen.contains(id)) {
            seen.insert(id);
            out << id;
        }
    }
    return out;
}

// Binds the texts to consecutive parameters from `first`; answers the next
// free parameter index.
inline int bindTexts(SqlStatement& st, int first, const QStringList& values)
{
    for (const auto& v : values) {
        st.bind(first++, v);
    }
    return first;
}

// "?,?,...,?" with n marks, joined by `sep`.
inline QString marks(qsizetype n, const QString& sep = QStringLiteral(","))
{
    QStringList m;
    m.reserve(n);
    for (qsizetype i = 0; i < n; ++i) {
        m << QStringLiteral("?");
    }
    return m.join(sep);
}

// This device's id (trimmed, when not empty) first, then each listed own
// device id trimmed; empty ones and repeats dropped.
inline QStringList normalizeUnreadExcludedSenderDeviceIds(const QStringList& ownDeviceIds, const QString& thisDeviceId)
{
    QStringList all;
    all << thisDeviceId;
    all << ownDeviceIds;
    return trimmedUnique(all);
}

// "sender_device_id NOT IN (?,...)" with its values; no condition for an
// empty list.
struct SenderFilter {
    QString condition;
    QStringList values;
    bool empty() const { return condition.isEmpty(); }
};

inline SenderFilter buildUnreadExcludedSenderFilter(const QStringList& ownDeviceIds, const QString& thisDeviceId)
{
    SenderFilter f;
    f.values = normalizeUnreadExcludedSenderDeviceIds(ownDeviceIds, thisDeviceId);
    if (!f.values.isEmpty()) {
        f.condition = QStringLiteral("sender_device_id NOT IN (") + marks(f.values.size()) + QStringLiteral(")");
    }
    return f;
}

// Runs one query and answers its rows.
template <class... A> DbRows queryRows(SqlDatabase& db, const QString& sql, const A&... args)
{
    auto st = db.prepare(sql.toStdString());
    st.bindAll(args...);
    return readDbRows(st);
}

template <class... A> std::optional<DbRow> queryRow(SqlDatabase& db, const QString& sql, const A&... args)
{
    auto st = db.prepare(sql.toStdString());
    st.bindAll(args...);
    if (!st.step()) {
        return std::nullopt;
    }
    return readDbRow(st);
}

// The same for one of the store's constant statements, kept prepared on the
// connection.
template <class... A> DbRows queryRowsCached(SqlDatabase& db, const char* sql, const A&... args)
{
    auto st = db.cached(sql);
    st->bindAll(args...);
    return readDbRows(*st);
}

template <class... A> std::optional<DbRow> queryRowCached(SqlDatabase& db, const char* sql, const A&... args)
{
    auto st = db.cached(sql);
    st->bindAll(args...);
    if (!st->step()) {
        return std::nullopt;
    }
    return readDbRow(*st);
}

} // namespace quorvell::app_db_sql
