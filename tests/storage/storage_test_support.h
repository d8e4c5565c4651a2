#pragma once

#include "storage/app_db.h"
#include "storage/app_db_keys.h"
#include "storage/app_db_kv.h"
#include "storage/app_db_receipts.h"
#include "storage/app_db_room_keys.h"
#include "storage/app_db_sessions.h"
#include "storage/sql_database.h"
#include "support/test_runtime.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>

namespace quorvell {

// Reaches the store's private steps that the tests drive one by one.
struct AppDbTestPeer {
    static QCoro::Task<void> ensureRoomTopics(AppDb& db) { return db._ensureRoomTopics(); }
    static QCoro::Task<void> ensureDesktopRoomNotes(AppDb& db) { return db._ensureDesktopRoomNotes(); }
    static QString escapeSqlString(const QString& text) { return AppDb::_escapeSqlString(text); }
    static QCoro::Task<void> archiveSessionV3BeforeDelete(AppDb& db, QString peerDeviceId)
    {
        return db.sessions()._archiveSessionV3BeforeDelete(std::move(peerDeviceId));
    }
};

} // namespace quorvell

namespace quorvell::test {

// The single integer a query on a fresh raw connection answers; -1 for none.
inline int64_t count(TestRuntime& env, const char* sql)
{
    return env.rawStore()->queryInt(sql).value_or(-1);
}

// Everything in the schema that matters to a reader: per table its columns
// (name, type, not null, default, key position) in name order, per index its
// table, uniqueness and key columns with direction and collation.
struct SchemaDump {
    std::map<std::string, std::set<std::string>> tables;
    std::map<std::string, std::string> indexes;
};

inline SchemaDump dumpSchema(SqlDatabase& db)
{
    SchemaDump d;
    auto t
        = db.prepare("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name;");
    QStringList tables;
    while (t.step()) {
        tables << t.text(0);
    }
    for (const auto& name : tables) {
        auto c = db.prepare(("PRAGMA table_info(" + name + ");").toStdString());
        auto& cols = d.tables[name.toStdString()];
        while (c.step()) {
            cols.insert(QStringLiteral("%1 %2 nn=%3 d=%4 pk=%5")
                            .arg(c.text(1), c.text(2).toUpper())
                            .arg(c.int64(3))
                            .arg(c.isNull(4) ? QStringLiteral("<null>") : c.text(4))
                            .arg(c.int64(5))
                            .toStdString());
        }
        auto il = db.prepare(("PRAGMA index_list(" + name + ");").toStdString());
        while (il.step()) {
            const QString idx = il.text(1);
            if (idx.startsWith(QLatin1String("sqlite_autoindex"))) {
                continue;
            }
            QString desc = name + QStringLiteral(" unique=") + QString::number(il.int64(2)) + QStringLiteral(" (");
            auto ix = db.prepare(("PRAGMA index_xinfo(" + idx + ");").toStdString());
            while (ix.step()) {
                if (ix.int64(5) == 0) {
                    continue; // not a key column
                }
                desc += ix.text(2) + (ix.int64(3) ? QStringLiteral(" DESC ") : QStringLiteral(" ASC ")) + ix.text(4)
                    + QStringLiteral(";");
            }
            d.indexes[idx.toStdString()] = (desc + QStringLiteral(")")).toStdString();
        }
    }
    return d;
}

inline QStringList userTables(SqlDatabase& db)
{
    auto st
        = db.prepare("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name;");
    QStringList out;
    while (st.step()) {
        out << st.text(0);
    }
    return out;
}

} // namespace quorvell::test
