// Table snapshot export and import, deletion tombstones and path rebasing.
#include "storage/app_db_snapshots.h"

#include "core/json.h"
#include "storage/app_db_sql_p.h"
#include "storage/db_errors.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <map>

namespace quorvell {

using namespace app_db_sql;

namespace {

// Columns export drops before anything else.
const std::map<QString, QStringList>& excludedColumns()
{
    static const std::map<QString, QStringList> kExcluded = {
        {QStringLiteral("sticker_pack_stickers"),
            {QStringLiteral("blob_id"), QStringLiteral("blob_file_key_b64"), QStringLiteral("blob_access_token_b64"),
                QStringLiteral("blob_expires_at_ms")}},
        {QStringLiteral("conversations"), {QStringLiteral("disappear_seconds")}},
        {QStringLiteral("events"), {QStringLiteral("disappear_seconds"), QStringLiteral("expires_at_ms")}},
    };
    return kExcluded;
}

// The stored image paths a restore rebases, in order.
constexpr std::pair<const char*, const char*> kRebaseColumns[] = {
    {"contacts", "avatar_path"},
    {"profile_meta", "avatar_path"},
    {"profile_meta", "cover_path"},
    {"group_settings", "avatar_path"},
    {"message_reactions", "actor_avatar_path"},
};

constexpr const char* kTombstones = "SELECT kind, target_id FROM deletions WHERE kind = 'convo';";
constexpr const char* kConvoExists = "SELECT 1 FROM conversations WHERE convo_id = ? LIMIT 1;";
constexpr const char* kEventExists = "SELECT 1 FROM events WHERE convo_id = ? LIMIT 1;";
constexpr const char* kRemoveConvo[] = {
    "DELETE FROM outbox WHERE event_id_ref IN (SELECT event_id FROM events WHERE convo_id = ?);",
    "DELETE FROM events WHERE convo_id = ?;",
    "DELETE FROM message_reactions WHERE convo_id = ?;",
    "DELETE FROM conversations WHERE convo_id = ?;",
};

const AppDbSnapshots::TableColumns* findTable(const QString& name)
{
    for (const auto& t : AppDbSnapshots::snapshotTableColumns()) {
        if (name == QLatin1String(t.table)) {
            return &t;
        }
    }
    return nullptr;
}

QString quoted(const char* identifier)
{
    // Identifiers come from the fixed list only; quoting keeps them names.
    return QLatin1Char('"') + QLatin1String(identifier) + QLatin1Char('"');
}

[[noreturn]] void unsupportedTable(const QString& name)
{
    throw StoreStateError(QStringLiteral("Unsupported snapshot table: ") + name);
}

// The JSON value of one column of the current row; throws for a BLOB.
Json columnJson(const SqlStatement& st, int col, const QString& table, const QString& column)
{
    switch (st.columnType(col)) {
    case SqlStatement::ColumnType::integer:
        return Json(st.int64(col));
    case SqlStatement::ColumnType::real:
        return Json(st.real(col));
    case SqlStatement::ColumnType::text:
        return Json(st.text(col).toStdString());
    case SqlStatement::ColumnType::null:
        return Json(nullptr);
    case SqlStatement::ColumnType::blob:
        break;
    }
    throw StoreStateError(QStringLiteral("Invalid snapshot value for ") + table + QLatin1Char('.') + column);
}

void bindJson(SqlStatement& st, int index, const Json& v)
{
    if (v.is_null()) {
        st.bind(index, SqlNull{});
    } else if (v.is_boolean()) {
        st.bind(index, v.get<bool>());
    } else if (v.is_number_unsigned()) {
        st.bind(index, static_cast<int64_t>(v.get<uint64_t>()));
    } else if (v.is_number_integer()) {
        st.bind(index, v.get<int64_t>());
    } else if (v.is_number_float()) {
        st.bind(index, v.get<double>());
    } else {
        st.bind(index, QString::fromStdString(v.get<std::string>()));
    }
}

} // namespace

const std::vector<AppDbSnapshots::TableColumns>& AppDbSnapshots::snapshotTableColumns()
{
    static const std::vector<TableColumns> kTables = {
        {"conversations",
            {"convo_id", "kind", "peer_profile_id", "title", "pinned_at_ms", "muted", "muted_until_ms",
                "muted_mentions_only", "archived_at_ms", "auto_delete_seconds", "last_event_at_ms", "created_at_ms",
                "updated_at_ms"}},
        {"contacts",
            {"contact_profile_id", "display_name", "display_name_is_custom", "avatar_path", "contact_emoji",
                "created_at_ms", "updated_at_ms"}},
        {"events",
            {"event_id", "convo_id", "type", "sender_device_id", "ciphertext_b64", "local_ciphertext_b64",
                "created_at_ms", "local_state", "payload_event_id", "read_at_ms", "scheduled_at_ms"}},
        {"requests", {"contact_profile_id", "status", "created_at_ms", "updated_at_ms"}},
        {"blocked_profiles", {"blocked_profile_id", "created_at_ms"}},
        {"profile_meta",
            {"profile_id", "nickname", "avatar_path", "bio", "privacy_audience_json", "frame_id", "cover_id",
                "cover_path", "emoji_status", "premium_badge", "last_seen_at_ms", "updated_at_ms"}},
        {"message_reactions",
            {"event_id", "convo_id", "profile_id", "actor_name", "actor_avatar_path", "emoji", "created_at_ms",
                "updated_at_ms"}},
        {"group_members", {"group_id", "member_profile_id", "created_at_ms"}},
        {"group_settings",
            {"group_id", "owner_profile_id", "description", "avatar_path", "avatar_hash", "cover_id", "frame_id",
                "name_emoji", "parent_room_id", "room_kind", "allow_members_create_topics", "reactions_mode",
                "allow_text", "allow_media", "allow_add_members", "allow_pin_messages", "allow_change_group_info",
                "allow_change_tag", "join_approval_required", "slow_mode_seconds", "chat_history_visible",
                "pinned_message_event_id", "state_version", "membership_version", "created_at_ms", "updated_at_ms"}},
        {"group_memberships",
            {"group_id", "profile_id", "status", "role", "source_link_id", "tag", "created_at_ms", "updated_at_ms"}},
        {"group_admins", {"group_id", "profile_id", "created_at_ms"}},
        {"group_invite_links",
            {"link_id", "group_id", "slug", "created_by_profile_id", "expires_at_ms", "max_uses", "use_count",
                "requires_approval", "allowed_role", "is_revoked", "created_at_ms", "updated_at_ms"}},
        {"room_message_receipts",
            {"payload_event_id", "reader_profile_id", "reader_device_id", "status", "updated_at_ms"}},
        {"group_posting_state",
            {"group_id", "profile_id", "last_admitted_at_ms", "next_allowed_at_ms", "updated_at_ms"}},
        {"attachments",
            {"blob_id", "file_key_b64", "access_token_b64", "mime", "plaintext_size_bytes", "ciphertext_size_bytes",
                "expires_at_ms", "created_at_ms"}},
        {"sticker_packs",
            {"pack_id", "pack_version", "title", "description", "icon_sticker_id", "icon_emoji_hint", "featured_rank",
                "tags_json", "installed", "sticker_count", "updated_at_ms", "installed_at_ms", "share_mode"}},
        {"sticker_pack_stickers",
            {"pack_id", "pack_version", "sticker_id", "file_name", "local_path", "format", "animated", "emoji_hint",
                "label", "keywords_json", "sha256_b64", "size_bytes", "downloaded_at_ms", "last_accessed_at_ms"}},
    };
    return kTables;
}

void AppDbSnapshots::_validateSnapshotRow(
    const std::vector<const char*>& allowedColumns, const Json& row, const QString& table)
{
    if (!row.is_object()) {
        throw StoreStateError(QStringLiteral("Invalid snapshot row for ") + table);
    }
    for (const auto& [key, value] : row.items()) {
        const QString column = QString::fromStdString(key).trimmed();
        if (column.isEmpty()) {
            throw StoreStateError(QStringLiteral("Invalid snapshot row for ") + table);
        }
        const bool allowed = std::any_of(
            allowedColumns.begin(), allowedColumns.end(), [&](const char* c) { return column == QLatin1String(c); });
        if (!allowed) {
            throw StoreStateError(QStringLiteral("Unsupported snapshot column ") + table + QLatin1Char('.') + column);
        }
        const bool plain = value.is_null() || value.is_boolean() || value.is_number_integer() || value.is_number_float()
            || value.is_string();
        const bool fits = !value.is_number_unsigned()
            || value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
        if (!plain || !fits) {
            throw StoreStateError(QStringLiteral("Invalid snapshot value for ") + table + QLatin1Char('.') + column);
        }
    }
}

QCoro::Task<Json> AppDbSnapshots::exportTables(QStringList tableNames)
{
    std::vector<const TableColumns*> tables;
    QStringList names;
    for (const auto& raw : tableNames) {
        const QString name = raw.trimmed();
        if (name.isEmpty()) {
            continue;
        }
        const TableColumns* t = findTable(name);
        if (!t) {
            unsupportedTable(name);
        }
        tables.push_back(t);
        names << name;
    }
    auto exported = run("snapshot_export", [tables, names](SqlDatabase& db) {
        Json out = Json::object();
        for (size_t i = 0; i < tables.size(); ++i) {
            const auto& t = *tables[i];
            const QString name = names[static_cast<qsizetype>(i)];
            const auto ex = excludedColumns().find(name);
            const QStringList excluded = ex == excludedColumns().end() ? QStringList{} : ex->second;
            QString sql = QStringLiteral("SELECT * FROM ") + quoted(t.table);
            if (name == QLatin1String("events")) {
                sql += QStringLiteral(" WHERE disappear_seconds IS NULL OR disappear_seconds <= 0");
            }
            auto st = db.prepare(sql.toStdString());
            Json rows = Json::array();
            while (st.step()) {
                Json row = Json::object();
                for (int c = 0; c < st.columnCount(); ++c) {
                    const QString column = st.columnName(c);
                    if (!excluded.contains(column)) {
                        row[column.toStdString()] = columnJson(st, c, name, column);
                    }
                }
                _validateSnapshotRow(t.columns, row, name);
                rows.push_back(std::move(row));
            }
            out[name.toStdString()] = std::move(rows);
        }
        return out;
    });
    co_return co_await std::move(exported);
}

QCoro::Task<void> AppDbSnapshots::importTables(Json snapshot)
{
    if (!snapshot.is_object() || snapshot.empty()) {
        co_return;
    }
    auto import = transact("snapshot_import", [snapshot = std::move(snapshot)](Txn& txn) {
        auto& db = txn.db();
        for (const auto& [key, rows] : snapshot.items()) {
            const QString name = QString::fromStdString(key).trimmed();
            if (name.isEmpty()) {
                continue;
            }
            const TableColumns* t = findTable(name);
            if (!t) {
                unsupportedTable(name);
            }
            if (!rows.is_array()) {
                throw StoreStateError(QStringLiteral("Invalid snapshot row for ") + name);
            }
            for (const auto& row : rows) {
                _validateSnapshotRow(t->columns, row, name);
            }
            // The allowed columns this store's table has (an older or newer
            // store may lack one); a value for a missing column is dropped.
            const QStringList present = db.tableColumnsLower(QLatin1String(t->table));
            std::vector<const char*> columns;
            for (const char* c : t->columns) {
                if (present.contains(QLatin1String(c))) {
                    columns.push_back(c);
                }
            }
            db.execScript((QStringLiteral("DELETE FROM ") + quoted(t->table) + QLatin1Char(';')).toStdString());
            // One prepared statement per set of columns a row carries.
            std::map<uint64_t, SqlStatement> statements;
            std::vector<const Json*> values(columns.size());
            for (const auto& row : rows) {
                uint64_t mask = 0;
                std::fill(values.begin(), values.end(), nullptr);
                for (const auto& [k, v] : row.items()) {
                    const QString column = QString::fromStdString(k).trimmed();
                    for (size_t c = 0; c < columns.size(); ++c) {
                        if (column == QLatin1String(columns[c])) {
                            values[c] = &v;
                            mask |= uint64_t{1} << c;
                        }
                    }
                }
                if (mask == 0) {
                    continue; // nothing this table can hold
                }
                auto it = statements.find(mask);
                if (it == statements.end()) {
                    QStringList names;
                    for (size_t c = 0; c < columns.size(); ++c) {
                        if (mask & (uint64_t{1} << c)) {
                            names << quoted(columns[c]);
                        }
                    }
                    const QString sql = QStringLiteral("INSERT OR REPLACE INTO ") + quoted(t->table)
                        + QStringLiteral("(") + names.join(QLatin1Char(',')) + QStringLiteral(") VALUES(")
                        + marks(names.size()) + QStringLiteral(");");
                    it = statements.emplace(mask, db.prepare(sql.toStdString())).first;
                }
                auto& st = it->second;
                st.reset();
                int index = 1;
                for (size_t c = 0; c < columns.size(); ++c) {
                    if (values[c]) {
                        bindJson(st, index++, *values[c]);
                    }
                }
                st.run();
            }
        }
    });
    co_await std::move(import);
}

QCoro::Task<int64_t> AppDbSnapshots::applyDeletionTombstones()
{
    return run("apply_deletion_tombstones", [](SqlDatabase& db) -> int64_t {
        QStringList targets;
        {
            auto st = db.prepare(kTombstones);
            while (st.step()) {
                targets << st.optText(1).value_or(QString()).trimmed();
            }
        }
        int64_t removed = 0;
        for (const auto& id : targets) {
            if (id.isEmpty()) {
                continue;
            }
            if (!db.queryInt(kConvoExists, id) && !db.queryInt(kEventExists, id)) {
                continue;
            }
            for (const char* sql : kRemoveConvo) {
                db.exec(sql, id);
            }
            ++removed;
        }
        return removed;
    });
}

QCoro::Task<int64_t> AppDbSnapshots::rebaseImagePaths(std::function<std::optional<QString>(const QString&)> mapper)
{
    const auto alive = guard(); // this area may go while we wait
    int64_t total = 0;
    for (const auto& [table, column] : kRebaseColumns) {
        const QString select = QStringLiteral("SELECT DISTINCT ") + quoted(column) + QStringLiteral(" FROM ")
            + quoted(table) + QStringLiteral(" WHERE ") + quoted(column) + QStringLiteral(" IS NOT NULL AND ")
            + quoted(column) + QStringLiteral(" <> '';");
        auto read = run(
            "rebase_image_paths_read",
            [select](SqlDatabase& db) -> std::optional<QStringList> {
                auto st = db.prepare(select.toStdString());
                QStringList out;
                while (st.step()) {
                    out << st.optText(0).value_or(QString());
                }
                return out;
            },
            OnFailure::swallow); // an older store without the column: next column
        const auto values = co_await std::move(read);
        if (!alive) {
            co_return total;
        }
        if (!values) {
            continue;
        }
        std::vector<std::pair<QString, QString>> changes;
        for (const auto& raw : *values) {
            const QString old = raw.trimmed();
            if (old.isEmpty()) {
                continue;
            }
            const auto mapped = mapper(old);
            if (mapped && *mapped != old) {
                changes.emplace_back(old, *mapped);
            }
        }
        if (changes.empty()) {
            continue;
        }
        const QString update = QStringLiteral("UPDATE ") + quoted(table) + QStringLiteral(" SET ") + quoted(column)
            + QStringLiteral(" = ? WHERE ") + quoted(column) + QStringLiteral(" = ?;");
        auto write = run("rebase_image_paths_write", [update, changes](SqlDatabase& db) {
            int64_t n = 0;
            for (const auto& [from, to] : changes) {
                n += db.exec(update.toStdString(), to, from);
            }
            return n;
        });
        total += co_await std::move(write);
        if (!alive) {
            co_return total;
        }
    }
    co_return total;
}

} // namespace quorvell
