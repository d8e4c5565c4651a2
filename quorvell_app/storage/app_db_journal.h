#pragma once

#include "core/json_fwd.h"
#include "storage/app_db_area.h"
#include "storage/db_row.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace quorvell {

// One call attempt's row of `call_journal` (the call code converts its own
// record to and from this).
struct CallJournalRecord {
    QString callId;
    QString callAttemptId;
    QString convoId;
    QString peerProfileId;
    QString direction;
    QString scope;
    QString mediaType;
    QString result;
    int64_t startedAtMs = 0;
    std::optional<int64_t> connectedAtMs;
    int64_t endedAtMs = 0;
    int64_t durationMs = 0;
    std::optional<QString> endReason;
    std::optional<QString> failureCode;
    std::optional<QString> peerDisplayName;
    std::optional<QString> peerAvatarPath;
    bool didConnect = false;
    bool hadVideo = false;
    bool hadScreenShare = false;
    std::optional<QString> qualitySummaryJson;
    std::optional<QString> createdLocalEventId;
    std::optional<QString> syncedChatEventId;
    std::optional<int64_t> acknowledgedAtMs;
    // Kept by the store: the first write's time, and the last write's.
    int64_t createdAtMs = 0;
    int64_t updatedAtMs = 0;

    static CallJournalRecord fromDbRow(const DbRow& row);
    bool operator==(const CallJournalRecord&) const = default;
};

// Small side tables: the call journal, the official channel's feed and
// notices, the private desktop note per conversation, and the change
// signature of a conversation's attachments.
class AppDbJournal : public AppDbArea {
public:
    explicit AppDbJournal(AppDb& db)
        : AppDbArea(db)
    {
    }

    // Newest end first; one conversation's rows when the trimmed id is set.
    QCoro::Task<DbRows> callJournalList(std::optional<QString> convoId, int limit);
    QCoro::Task<std::optional<CallJournalRecord>> callJournalGetByAttemptId(QString callAttemptId);
    // Keeps the first creation time and never clears an acknowledgement.
    QCoro::Task<void> callJournalUpsert(CallJournalRecord entry);
    QCoro::Task<int64_t> callJournalMarkMissedAcknowledged(std::optional<QString> convoId);

    QCoro::Task<DbRows> officialFeedAll();
    // Rows: objects with "seq", "post_id", "raw", "sig", "read_at_ms"; a
    // stored seq stays as it is.
    QCoro::Task<void> officialFeedInsert(std::vector<Json> rows);
    QCoro::Task<int64_t> officialFeedMaxSeq();
    QCoro::Task<int64_t> officialFeedMarkAllRead(int64_t atMs);
    QCoro::Task<DbRows> officialNoticesAll();
    // Rows: objects with "id", "kind", "created_at_ms", "read_at_ms",
    // "resolved_at_ms", "detail".
    QCoro::Task<void> officialNoticesUpsert(std::vector<Json> rows);
    QCoro::Task<int64_t> officialNoticesMarkAllRead(int64_t atMs);

    // A blank note deletes the conversation's note; the text is kept as given.
    QCoro::Task<void> setDesktopRoomNote(QString note, QString convoId, int64_t atMs);
    QCoro::Task<QString> desktopRoomNote(QString convoId);

    // "<count>|<newest created_at_ms>|<sum of rowids>" over the
    // conversation's "att" events.
    QCoro::Task<QString> attachmentSignature(QString convoId);
};

} // namespace quorvell
