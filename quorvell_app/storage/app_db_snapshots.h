#pragma once

#include "core/json_fwd.h"
#include "storage/app_db_area.h"
#include "storage/db_row.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace quorvell {

// Table snapshots: a plain copy of the user-visible tables (conversations,
// events, contacts, rooms, receipts, sticker packs, ...) for backups and the
// desktop-link sync, as a JSON object from table name to a list of rows, each
// row an object from column name to null, an integer, a real, a boolean or a
// text.
//
// Only the fixed list of tables and columns below ever travels; import builds
// its statements from that list alone (quoted identifiers), never from the
// names found in a snapshot. Disappearing messages never leave the device.
class AppDbSnapshots : public AppDbArea {
public:
    explicit AppDbSnapshots(AppDb& db)
        : AppDbArea(db)
    {
    }

    struct TableColumns {
        const char* table;
        std::vector<const char*> columns;
    };
    // The snapshot tables with the columns each may carry, in snapshot order.
    static const std::vector<TableColumns>& snapshotTableColumns();

    // One entry per requested non-blank (trimmed) name. Throws
    // StoreStateError "Unsupported snapshot table: <name>" for a table not in
    // the list, and the row check's errors.
    QCoro::Task<Json> exportTables(QStringList tableNames);
    // Replaces each listed table's rows by the snapshot's, all tables in one
    // transaction; any failure leaves every table as it was.
    QCoro::Task<void> importTables(Json snapshot);
    // Throws StoreStateError "Invalid snapshot row for <t>", "Unsupported
    // snapshot column <t>.<c>" or "Invalid snapshot value for <t>.<c>".
    static void _validateSnapshotRow(
        const std::vector<const char*>& allowedColumns, const Json& row, const QString& table);
    // Removes again the conversations deleted on this device that an import
    // brought back; answers how many.
    QCoro::Task<int64_t> applyDeletionTombstones();
    // Rewrites stored image paths through the mapper (none or the same path:
    // unchanged); answers the number of rows changed.
    QCoro::Task<int64_t> rebaseImagePaths(std::function<std::optional<QString>(const QString&)> mapper);
};

} // namespace quorvell
