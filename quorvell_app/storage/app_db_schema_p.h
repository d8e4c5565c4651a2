#pragma once

// The store's schema steps, private to the store: creation at the current
// version, the upgrade ladder from older versions and the repair that runs on
// every new physical connection. Each runs on the handle it is given.

#include "storage/sql_database.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace quorvell::app_db_schema {

// Makes every table and index of a new database.
void _createSchema(SqlDatabase& db);
// The upgrade ladder from a stored version 1 to 68; reports how many
// duplicate events the de-duplication step removed when it ran.
void runUpgradeLadder(SqlDatabase& db, int oldVersion, std::optional<int64_t>* dedupeRemoved = nullptr);
int64_t dedupeEventsByPayload(SqlDatabase& db);

// The repair on open: _ensureCriticalTables, then the four column routines,
// each ended by its own first failure.
void _repairOnOpen(SqlDatabase& db);
void _ensureCriticalTables(SqlDatabase& db);
void _ensureProfileMetaColumns(SqlDatabase& db);
void _ensureGroupSettingsCosmeticColumns(SqlDatabase& db);
void _ensureInboxQuarantineColumns(SqlDatabase& db);
void _ensureRoomKeySigningColumns(SqlDatabase& db);

void _createPendingReceiptsSchema(SqlDatabase& db);
bool _pendingReceiptsIndexesPresent(SqlDatabase& db);
void _createPendingCallSignalsTable(SqlDatabase& db);
void _ensureColumnExists(SqlDatabase& db, const QString& alterSql, const QString& column, const QString& table);
// _ensureColumnExists that ignores its failure.
void healColumn(SqlDatabase& db, const QString& table, const QString& column, const QString& alterSql);

// Helpers of the creation and upgrade steps.
inline void run(SqlDatabase& db, const char* statements)
{
    db.execScript(statements);
}

inline void ensureCol(SqlDatabase& db, const char* table, const char* column, const char* type)
{
    _ensureColumnExists(db,
        QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 %3")
            .arg(QLatin1String(table), QLatin1String(column), QLatin1String(type)),
        QLatin1String(column), QLatin1String(table));
}

} // namespace quorvell::app_db_schema
