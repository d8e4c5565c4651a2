// Custom chat folders and their member conversations.
#include "storage/app_db_conversations.h"

#include "storage/app_db_sql_p.h"

namespace quorvell {

using namespace app_db_sql;

namespace {

constexpr const char* kFolderList = "SELECT * FROM chat_folders ORDER BY position ASC, created_at_ms ASC;";
constexpr const char* kFolderUpsert
    = "INSERT OR REPLACE INTO chat_folders(id, name, emoji, position, created_at_ms) VALUES(?, ?, ?, ?, ?);";
constexpr const char* kFolderMembersDelete = "DELETE FROM chat_folder_members WHERE folder_id = ?;";
constexpr const char* kMemberInsert = "INSERT OR IGNORE INTO chat_folder_members(folder_id, convo_id) VALUES(?, ?);";
constexpr const char* kFolderDelete = "DELETE FROM chat_folders WHERE id = ?;";
constexpr const char* kMemberIds = "SELECT convo_id FROM chat_folder_members WHERE folder_id = ?;";
constexpr const char* kRemoveEverywhere = "DELETE FROM chat_folder_members WHERE convo_id = ?;";

} // namespace

QCoro::Task<DbRows> AppDbConversations::folderListCustom()
{
    return run("folder_list", [](SqlDatabase& db) { return queryRows(db, QLatin1String(kFolderList)); });
}

QCoro::Task<void> AppDbConversations::folderUpsert(
    QString id, QString name, std::optional<QString> emoji, int64_t position)
{
    const int64_t now = clock()->nowMs();
    return run("folder_upsert",
        [id, name, emoji, position, now](SqlDatabase& db) { db.exec(kFolderUpsert, id, name, emoji, position, now); });
}

QCoro::Task<void> AppDbConversations::folderSetMembers(QString folderId, QStringList convoIds)
{
    return transact("folder_set_members", [folderId, convoIds](Txn& txn) {
        auto& db = txn.db();
        db.exec(kFolderMembersDelete, folderId);
        for (const auto& id : convoIds) {
            if (!id.trimmed().isEmpty()) {
                db.exec(kMemberInsert, folderId, id);
            }
        }
    });
}

QCoro::Task<void> AppDbConversations::folderDelete(QString folderId)
{
    return transact("folder_delete", [folderId](Txn& txn) {
        txn.db().exec(kFolderMembersDelete, folderId);
        txn.db().exec(kFolderDelete, folderId);
    });
}

QCoro::Task<QStringList> AppDbConversations::folderMemberConvoIds(QString folderId)
{
    return run("folder_member_ids", [folderId](SqlDatabase& db) {
        auto st = db.prepare(kMemberIds);
        st.bindAll(folderId);
        QStringList out;
        while (st.step()) {
            const QString id = st.optText(0).value_or(QString());
            if (!id.isEmpty()) {
                out << id;
            }
        }
        return out;
    });
}

QCoro::Task<void> AppDbConversations::folderRemoveConvoEverywhere(QString convoId)
{
    return run("folder_remove_convo", [convoId](SqlDatabase& db) { db.exec(kRemoveEverywhere, convoId); });
}

} // namespace quorvell
