#pragma once

#include "storage/app_db_area.h"
#include "storage/db_row.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace quorvell {

// The conversation list: direct, room and request rows of `conversations`,
// their activity time, pin, mute, archive, title and timers, unread counts,
// whole-conversation deletion with its tombstone, and custom chat folders.
class AppDbConversations : public AppDbArea {
public:
    explicit AppDbConversations(AppDb& db)
        : AppDbArea(db)
    {
    }

    static constexpr int kDefaultListLimit = 200;
    static constexpr int kMessageKeyConvoLimit = 16;

    // ---- Rows ----

    QCoro::Task<std::optional<DbRow>> convoGet(QString convoId);
    // Not archived first; pinned first (newest pin first); then newest
    // activity; at most `limit` rows.
    QCoro::Task<DbRows> convoList(int limit = kDefaultListLimit);
    // Makes sure of the direct conversation of a peer; an existing row stays
    // as it is.
    QCoro::Task<void> convoEnsure1to1(QString convoId);
    QCoro::Task<void> convoEnsureGroup(QString convoId, std::optional<QString> title);
    // Raises the activity time (never lowers it); stamps updated_at_ms.
    QCoro::Task<void> convoTouch(QString convoId, int64_t atMs);
    // Moves a placeholder conversation's events into the target and drops
    // the placeholder row, in one transaction; nothing when the source row is
    // missing or the ids are equal.
    QCoro::Task<void> convoMerge(QString sourceConvoId, QString targetConvoId);
    QCoro::Task<void> convoSetArchived(bool archived, QString convoId);
    // At least 1 stores the seconds; none, 0 or less stores NULL.
    QCoro::Task<void> convoSetDisappearSeconds(QString convoId, std::optional<int64_t> seconds);
    QCoro::Task<void> convoSetTitle(QString convoId, std::optional<QString> title);
    QCoro::Task<void> convoSetPinned(QString convoId, bool pinned);
    QCoro::Task<void> convoSetMuted(QString convoId, bool muted);
    // untilMs: -1 without end, a later time: until then; anything else unmutes.
    QCoro::Task<void> convoSetMute(QString convoId, bool mentionsOnly, int64_t untilMs);
    QCoro::Task<void> convoSetAutoDeleteSeconds(QString convoId, std::optional<int64_t> seconds);
    // Ends the timed mutes that ran out; answers their ids.
    QCoro::Task<QStringList> convoExpireMutes();
    // The conversations holding a message (payload or event id), at most 16.
    QCoro::Task<QSet<QString>> convoIdsForMessageKey(QString messageKey);

    // ---- Removal ----

    // Removes a direct chat that holds no message (its other events, row,
    // nameless contact and request go with it); true when the row went.
    QCoro::Task<bool> removeEmptyDirectChat(QString convoId);
    QCoro::Task<QStringList> emptyNamelessDirectChatIds(int64_t createdBeforeMs, QString ownProfileId);
    // Deletes the conversation with its events, their outbox rows, its
    // reactions, room members and folder links, and records a "convo"
    // tombstone, in one transaction.
    QCoro::Task<void> deleteConversationData(QString convoId);

    // ---- Unread counts ----

    // Unread incoming messages per conversation (absent: none).
    QCoro::Task<QHash<QString, int64_t>> countUnreadForConvos(
        QStringList convoIds, QStringList ownDeviceIds, QString currentDeviceId);
    QCoro::Task<int64_t> countUnreadForConvo(QString convoId, QStringList ownDeviceIds, QString currentDeviceId);

    // ---- Custom folders ----

    QCoro::Task<DbRows> folderListCustom();
    QCoro::Task<void> folderUpsert(QString id, QString name, std::optional<QString> emoji, int64_t position);
    QCoro::Task<void> folderSetMembers(QString folderId, QStringList convoIds);
    QCoro::Task<void> folderDelete(QString folderId);
    QCoro::Task<QStringList> folderMemberConvoIds(QString folderId);
    QCoro::Task<void> folderRemoveConvoEverywhere(QString convoId);

    // ---- On the caller's transaction ----

    // Insert-or-ignore of a direct conversation row with all times = now.
    static void ensure1to1(Txn& txn, const QString& convoId, int64_t nowMs);
    // convoTouch on the caller's transaction.
    static void convoTouch(Txn& txn, const QString& convoId, int64_t atMs, int64_t nowMs);
    // Deletes the outbox rows, reactions and events of one conversation.
    static void deleteConversationEvents(Txn& txn, const QString& convoId);
};

} // namespace quorvell
