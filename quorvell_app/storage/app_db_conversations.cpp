// Conversation rows: ensure, touch, merge, settings, removal and unread counts.
#include "storage/app_db_conversations.h"

#include "storage/app_db_sql_p.h"

namespace quorvell {

using namespace app_db_sql;

namespace {

constexpr const char* kConvoGet = "SELECT * FROM conversations WHERE convo_id = ? LIMIT 1;";
constexpr const char* kConvoList = "SELECT * FROM conversations ORDER BY (archived_at_ms IS NOT NULL) ASC, "
                                   "(pinned_at_ms IS NULL) ASC, pinned_at_ms DESC, last_event_at_ms DESC LIMIT ?;";
constexpr const char* kEnsure1to1
    = "INSERT OR IGNORE INTO conversations(convo_id, kind, peer_profile_id, title, pinned_at_ms, muted, "
      "archived_at_ms, auto_delete_seconds, last_event_at_ms, created_at_ms, updated_at_ms) "
      "VALUES(?1, '1to1', ?1, NULL, NULL, 0, NULL, NULL, ?2, ?2, ?2);";
constexpr const char* kGroupUpdate
    = "UPDATE conversations SET kind = 'group', peer_profile_id = NULL, title = ?, updated_at_ms = ? "
      "WHERE convo_id = ?;";
constexpr const char* kGroupInsert
    = "INSERT OR IGNORE INTO conversations(convo_id, kind, peer_profile_id, title, pinned_at_ms, muted, "
      "archived_at_ms, auto_delete_seconds, last_event_at_ms, created_at_ms, updated_at_ms) "
      "VALUES(?1, 'group', NULL, ?2, NULL, 0, NULL, NULL, ?3, ?3, ?3);";
constexpr const char* kMergeSource
    = "SELECT convo_id, created_at_ms, last_event_at_ms FROM conversations WHERE convo_id = ? LIMIT 1;";
constexpr const char* kSetArchived
    = "UPDATE conversations SET archived_at_ms = ?, updated_at_ms = ? WHERE convo_id = ?;";
constexpr const char* kSetDisappear
    = "UPDATE conversations SET disappear_seconds = ?, updated_at_ms = ? WHERE convo_id = ?;";
constexpr const char* kSetTitle = "UPDATE conversations SET title = ?, updated_at_ms = ? WHERE convo_id = ?;";
constexpr const char* kSetPinned = "UPDATE conversations SET pinned_at_ms = ?, updated_at_ms = ? WHERE convo_id = ?;";
constexpr const char* kSetMuted = "UPDATE conversations SET muted = ?, muted_until_ms = ?, muted_mentions_only = 0, "
                                  "updated_at_ms = ? WHERE convo_id = ?;";
constexpr const char* kSetMute = "UPDATE conversations SET muted = ?, muted_until_ms = ?, muted_mentions_only = ?, "
                                 "updated_at_ms = ? WHERE convo_id = ?;";
constexpr const char* kSetAutoDelete
    = "UPDATE conversations SET auto_delete_seconds = ?, updated_at_ms = ? WHERE convo_id = ?;";
constexpr const char* kExpiredMutes
    = "SELECT convo_id FROM conversations WHERE muted = 1 AND muted_until_ms > 0 AND muted_until_ms <= ?;";
constexpr const char* kExpireMutes
    = "UPDATE conversations SET muted = 0, muted_until_ms = 0, muted_mentions_only = 0, updated_at_ms = ? "
      "WHERE muted = 1 AND muted_until_ms > 0 AND muted_until_ms <= ?;";
constexpr const char* kConvosForKey
    = "SELECT DISTINCT convo_id FROM events WHERE payload_event_id = ? OR event_id = ? LIMIT 16;";
constexpr const char* kCountMessages = "SELECT count(*) FROM events WHERE convo_id = ? AND "
                                       "type IN ('msg', 'att', 'sticker', 'call');";
constexpr const char* kDeleteEventsOfConvo = "DELETE FROM events WHERE convo_id = ?;";
constexpr const char* kDeleteDirectConvo = "DELETE FROM conversations WHERE convo_id = ? AND kind = '1to1';";
constexpr const char* kDeleteNamelessContact
    = "DELETE FROM contacts WHERE contact_profile_id = ? AND COALESCE(display_name_is_custom, 0) = 0 "
      "AND TRIM(COALESCE(display_name, '')) = '';";
constexpr const char* kEmptyNameless
    = "SELECT c.convo_id FROM conversations c "
      "LEFT JOIN contacts k ON k.contact_profile_id = c.convo_id "
      "LEFT JOIN profile_meta p ON p.profile_id = c.convo_id "
      "WHERE c.kind = '1to1' AND c.convo_id <> ? AND substr(c.convo_id, 1, 4) <> 'req:' "
      "AND substr(c.convo_id, 1, 6) <> 'group:' AND c.pinned_at_ms IS NULL AND c.created_at_ms < ? "
      "AND TRIM(COALESCE(k.display_name, '')) = '' AND COALESCE(k.display_name_is_custom, 0) = 0 "
      "AND TRIM(COALESCE(p.nickname, '')) = '' "
      "AND NOT EXISTS (SELECT 1 FROM events e WHERE e.convo_id = c.convo_id "
      "AND e.type IN ('msg', 'att', 'sticker', 'call')) "
      "ORDER BY c.created_at_ms ASC;";
constexpr const char* kDeleteOutboxOfConvo
    = "DELETE FROM outbox WHERE event_id_ref IN (SELECT event_id FROM events WHERE convo_id = ?);";
constexpr const char* kDeleteReactionsOfConvo = "DELETE FROM message_reactions WHERE convo_id = ?;";
constexpr const char* kDeleteGroupMembers = "DELETE FROM group_members WHERE group_id = ?;";
constexpr const char* kTombstone
    = "INSERT OR REPLACE INTO deletions(kind, target_id, deleted_at_ms) VALUES('convo', ?, ?);";
constexpr const char* kDeleteFolderLinks = "DELETE FROM chat_folder_members WHERE convo_id = ?;";

// The unread condition after "convo_id ..." for the sender filter.
QString unreadTail(const SenderFilter& f)
{
    QString sql = QStringLiteral(" AND read_at_ms IS NULL AND ") + QLatin1String(kMessageTypesIn);
    if (!f.empty()) {
        sql += QStringLiteral(" AND ") + f.condition;
    }
    return sql;
}

} // namespace

void AppDbConversations::ensure1to1(Txn& txn, const QString& convoId, int64_t nowMs)
{
    txn.db().exec(kEnsure1to1, convoId, nowMs);
}

void AppDbConversations::convoTouch(Txn& txn, const QString& convoId, int64_t atMs, int64_t nowMs)
{
    txn.db().exec(kTouch, atMs, nowMs, convoId);
}

void AppDbConversations::deleteConversationEvents(Txn& txn, const QString& convoId)
{
    auto& db = txn.db();
    db.exec(kDeleteOutboxOfConvo, convoId);
    db.exec(kDeleteReactionsOfConvo, convoId);
    db.exec(kDeleteEventsOfConvo, convoId);
}

QCoro::Task<std::optional<DbRow>> AppDbConversations::convoGet(QString convoId)
{
    // One row, asked before every history page: read on the caller's thread.
    return read("convo_get", [convoId](SqlDatabase& db) { return queryRowCached(db, kConvoGet, convoId); });
}

QCoro::Task<DbRows> AppDbConversations::convoList(int limit)
{
    return run("convo_list", [limit](SqlDatabase& db) {
        return queryRows(db, QLatin1String(kConvoList), static_cast<int64_t>(std::max(0, limit)));
    });
}

QCoro::Task<void> AppDbConversations::convoEnsure1to1(QString convoId)
{
    const int64_t now = clock()->nowMs();
    return run("convo_ensure_1to1", [convoId, now](SqlDatabase& db) { db.exec(kEnsure1to1, convoId, now); });
}

QCoro::Task<void> AppDbConversations::convoEnsureGroup(QString convoId, std::optional<QString> title)
{
    const int64_t now = clock()->nowMs();
    return transact("convo_ensure_group", [convoId, title, now](Txn& txn) {
        auto& db = txn.db();
        if (db.exec(kGroupUpdate, title, now, convoId) == 0) {
            db.exec(kGroupInsert, convoId, title, now);
        }
    });
}

QCoro::Task<void> AppDbConversations::convoTouch(QString convoId, int64_t atMs)
{
    const int64_t now = clock()->nowMs();
    return run("convo_touch", [convoId, atMs, now](SqlDatabase& db) { db.exec(kTouch, atMs, now, convoId); });
}

QCoro::Task<void> AppDbConversations::convoMerge(QString sourceConvoId, QString targetConvoId)
{
    if (sourceConvoId == targetConvoId) {
        return []() -> QCoro::Task<void> { co_return; }();
    }
    const int64_t now = clock()->nowMs();
    return transact("convo_merge", [sourceConvoId, targetConvoId, now](Txn& txn) {
        auto& db = txn.db();
        auto source = queryRow(db, QLatin1String(kMergeSource), sourceConvoId);
        if (!source) {
            return;
        }
        ensure1to1(txn, targetConvoId, now);
        db.exec(kMoveEvents, targetConvoId, sourceConvoId);
        db.exec(kTouch, source->integer(u"last_event_at_ms"), now, targetConvoId);
        db.exec(kDeleteConvo, sourceConvoId);
    });
}

QCoro::Task<void> AppDbConversations::convoSetArchived(bool archived, QString convoId)
{
    const int64_t now = clock()->nowMs();
    return run("convo_set_archived", [archived, convoId, now](SqlDatabase& db) {
        db.exec(kSetArchived, archived ? std::optional<int64_t>(now) : std::nullopt, now, convoId);
    });
}

QCoro::Task<void> AppDbConversations::convoSetDisappearSeconds(QString convoId, std::optional<int64_t> seconds)
{
    const int64_t now = clock()->nowMs();
    const std::optional<int64_t> stored = seconds && *seconds >= 1 ? seconds : std::nullopt;
    return run("convo_set_disappear",
        [convoId, stored, now](SqlDatabase& db) { db.exec(kSetDisappear, stored, now, convoId); });
}

QCoro::Task<void> AppDbConversations::convoSetTitle(QString convoId, std::optional<QString> title)
{
    const int64_t now = clock()->nowMs();
    return run("convo_set_title", [convoId, title, now](SqlDatabase& db) { db.exec(kSetTitle, title, now, convoId); });
}

QCoro::Task<void> AppDbConversations::convoSetPinned(QString convoId, bool pinned)
{
    const int64_t now = clock()->nowMs();
    return run("convo_set_pinned", [convoId, pinned, now](SqlDatabase& db) {
        db.exec(kSetPinned, pinned ? std::optional<int64_t>(now) : std::nullopt, now, convoId);
    });
}

QCoro::Task<void> AppDbConversations::convoSetMuted(QString convoId, bool muted)
{
    const int64_t now = clock()->nowMs();
    return run("convo_set_muted",
        [convoId, muted, now](SqlDatabase& db) { db.exec(kSetMuted, muted ? 1 : 0, muted ? -1 : 0, now, convoId); });
}

QCoro::Task<void> AppDbConversations::convoSetMute(QString convoId, bool mentionsOnly, int64_t untilMs)
{
    const int64_t now = clock()->nowMs();
    const bool muted = untilMs == -1 || untilMs > now;
    return run("convo_set_mute", [convoId, mentionsOnly, untilMs, muted, now](SqlDatabase& db) {
        db.exec(kSetMute, muted ? 1 : 0, untilMs, mentionsOnly ? 1 : 0, now, convoId);
    });
}

QCoro::Task<void> AppDbConversations::convoSetAutoDeleteSeconds(QString convoId, std::optional<int64_t> seconds)
{
    const int64_t now = clock()->nowMs();
    return run("convo_set_auto_delete",
        [convoId, seconds, now](SqlDatabase& db) { db.exec(kSetAutoDelete, seconds, now, convoId); });
}

QCoro::Task<QStringList> AppDbConversations::convoExpireMutes()
{
    const int64_t now = clock()->nowMs();
    return run("convo_expire_mutes", [now](SqlDatabase& db) {
        QStringList ids;
        bool any = false;
        {
            auto st = db.prepare(kExpiredMutes);
            st.bindAll(now);
            while (st.step()) {
                any = true;
                const QString id = st.optText(0).value_or(QString()).trimmed();
                if (!id.isEmpty()) {
                    ids << id;
                }
            }
        }
        if (any) {
            db.exec(kExpireMutes, now, now);
        }
        return ids;
    });
}

QCoro::Task<QSet<QString>> AppDbConversations::convoIdsForMessageKey(QString messageKey)
{
    const QString key = messageKey.trimmed();
    if (key.isEmpty()) {
        co_return QSet<QString>{};
    }
    auto ids = run("convo_ids_for_message_key", [key](SqlDatabase& db) {
        auto st = db.prepare(kConvosForKey);
        st.bindAll(key, key);
        const QStringList list = trimmedNonEmptyColumn(st);
        return QSet<QString>(list.begin(), list.end());
    });
    co_return co_await std::move(ids);
}

QCoro::Task<bool> AppDbConversations::removeEmptyDirectChat(QString convoId)
{
    const QString id = convoId.trimmed();
    if (id.isEmpty()) {
        co_return false;
    }
    auto removed = transact("remove_empty_direct_chat", [id](Txn& txn) {
        auto& db = txn.db();
        if (db.queryInt(kCountMessages, id).value_or(0) > 0) {
            return false;
        }
        db.exec(kDeleteEventsOfConvo, id);
        const bool deleted = db.exec(kDeleteDirectConvo, id) > 0;
        db.exec(kDeleteNamelessContact, id);
        db.exec(kDeleteRequest, id);
        return deleted;
    });
    co_return co_await std::move(removed);
}

QCoro::Task<QStringList> AppDbConversations::emptyNamelessDirectChatIds(int64_t createdBeforeMs, QString ownProfileId)
{
    return run("empty_nameless_direct_chats", [createdBeforeMs, ownProfileId](SqlDatabase& db) {
        auto st = db.prepare(kEmptyNameless);
        st.bindAll(ownProfileId, createdBeforeMs);
        return trimmedNonEmptyColumn(st);
    });
}

QCoro::Task<void> AppDbConversations::deleteConversationData(QString convoId)
{
    const int64_t now = clock()->nowMs();
    return transact("delete_conversation_data", [convoId, now](Txn& txn) {
        auto& db = txn.db();
        db.exec(kDeleteOutboxOfConvo, convoId);
        db.exec(kDeleteReactionsOfConvo, convoId);
        db.exec(kDeleteGroupMembers, convoId);
        db.exec(kDeleteEventsOfConvo, convoId);
        db.exec(kDeleteConvo, convoId);
        db.exec(kTombstone, convoId, now);
        db.exec(kDeleteFolderLinks, convoId);
    });
}

QCoro::Task<QHash<QString, int64_t>> AppDbConversations::countUnreadForConvos(
    QStringList convoIds, QStringList ownDeviceIds, QString currentDeviceId)
{
    if (convoIds.isEmpty()) {
        co_return QHash<QString, int64_t>{};
    }
    const SenderFilter filter = buildUnreadExcludedSenderFilter(ownDeviceIds, currentDeviceId);
    std::vector<QString> ids(convoIds.begin(), convoIds.end());
    auto counts = run("count_unread_for_convos", [ids = std::move(ids), filter](SqlDatabase& db) {
        QHash<QString, int64_t> out;
        for (const auto& chunk : AppDb::chunkIds(ids)) {
            const QString sql = QStringLiteral("SELECT convo_id, count(*) FROM events WHERE convo_id IN (")
                + marks(static_cast<qsizetype>(chunk.size())) + QStringLiteral(")") + unreadTail(filter)
                + QStringLiteral(" GROUP BY convo_id;");
            auto st = db.prepare(sql.toStdString());
            int i = 1;
            for (const auto& id : chunk) {
                st.bind(i++, id);
            }
            bindTexts(st, i, filter.values);
            while (st.step()) {
                const QString id = st.optText(0).value_or(QString());
                if (!id.isEmpty()) {
                    out[id] += st.int64(1);
                }
            }
        }
        return out;
    });
    co_return co_await std::move(counts);
}

QCoro::Task<int64_t> AppDbConversations::countUnreadForConvo(
    QString convoId, QStringList ownDeviceIds, QString currentDeviceId)
{
    const SenderFilter filter = buildUnreadExcludedSenderFilter(ownDeviceIds, currentDeviceId);
    return run("count_unread_for_convo", [convoId, filter](SqlDatabase& db) -> int64_t {
        const QString sql = QStringLiteral("SELECT count(*) FROM events WHERE convo_id = ?") + unreadTail(filter);
        auto st = db.prepare(sql.toStdString());
        st.bind(1, convoId);
        bindTexts(st, 2, filter.values);
        return st.step() ? st.optInt64(0).value_or(0) : 0;
    });
}

} // namespace quorvell
