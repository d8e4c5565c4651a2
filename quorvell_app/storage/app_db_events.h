#pragma once

#include "storage/app_db_area.h"
#include "storage/db_row.h"
#include "storage/event_page.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace quorvell {

// A new timeline row for insertEvent.
struct EventInsert {
    QString eventId;
    QString convoId;
    QString type; // "msg", "att", "sticker", "call", "sys"
    QString senderDeviceId;
    QString ciphertextB64;
    int64_t createdAtMs = 0;
    QString localState; // "received" for incoming events
    std::optional<QString> localCiphertextB64;
    std::optional<QString> payloadEventId;
    std::optional<int64_t> readAtMs;
    std::optional<int64_t> scheduledAtMs;
    std::optional<int64_t> disappearSeconds; // stored only above 0
    std::optional<int64_t> expiresAtMs; // stored only above 0
};

// The sealed content of an event rewritten in place (edits, final call rows).
struct EventEnvelope {
    QString eventId;
    QString ciphertextB64;
    std::optional<QString> localCiphertextB64;
    int64_t createdAtMs = 0;
    QString localState;
    std::optional<QString> payloadEventId;
};

// The newest unread incoming message of a conversation.
struct UnreadIncoming {
    QString payloadEventId;
    QString senderDeviceId;
    bool operator==(const UnreadIncoming&) const = default;
};

// One disappeared message for recordDisappearedPayloads.
struct DisappearedPayload {
    QString convoId;
    QString payloadEventId;
};

// Timeline rows (`events`) and reactions: storing, deleting, clearing and
// pruning history, history pages and cursors, scheduled sends, read marking
// and the disappearing-message sweep.
//
// Pages run newest first: created_at_ms descending, then rowid descending,
// so a cursor (time, event id) continues exactly after its row even when many
// rows share one creation time.
class AppDbEvents : public AppDbArea {
public:
    explicit AppDbEvents(AppDb& db)
        : AppDbArea(db)
    {
    }

    static constexpr int kDueScheduledLimit = 25;
    static constexpr int kNewestWindowLimit = 5000;
    static constexpr int kRoomSystemEventsLimit = 200;
    static constexpr int kDisappearingMediaLimit = 20000;

    // ---- Records (insert, delete, clear, reactions) ----

    // Insert-or-ignore on the event id. An own event (state other than
    // "received") raises the store's outgoing-insert counters first, also
    // when the row already exists. Never touches the conversation.
    QCoro::Task<void> insertEvent(EventInsert event);
    // The same, with `alsoInTransaction` run on the insert's transaction
    // (before the insert): the row and what belongs with it commit together.
    QCoro::Task<void> insertEventWith(EventInsert event, std::function<void(Txn&)> alsoInTransaction);
    // Deletes the events with their outbox rows and reactions, in chunks of
    // 500, in one transaction.
    QCoro::Task<void> deleteEventsByIds(QStringList eventIds);
    // Removes the conversation's events created at or before the time
    // (inclusive); its activity time becomes the newest remaining event's.
    QCoro::Task<void> clearConversationHistoryUpTo(QString convoId, int64_t upToMs);
    // The same for events created strictly before the time.
    QCoro::Task<void> pruneConversationEventsOlderThan(QString convoId, int64_t beforeMs);
    QCoro::Task<std::optional<int64_t>> payloadEventCreatedAtMs(QString convoId, QString payloadEventId);
    QCoro::Task<bool> eventExistsForPayload(QString convoId, QString payloadEventId);
    // History for a linked device: never a "dev:" conversation; newest first.
    QCoro::Task<DbRows> listRecentEventsForPeerSync(std::optional<int64_t> cursorTimeMs,
        std::optional<QString> cursorEventId, std::optional<QString> convoId, int limit);
    QCoro::Task<DbRows> listDueScheduledDirectEvents(int64_t nowMs);
    QCoro::Task<DbRows> listDueScheduledGroupEvents(int64_t nowMs);
    // "scheduled" -> "sent" for a handed-over scheduled direct message.
    QCoro::Task<void> markScheduledDirectUploaded(QString eventId);
    // One reaction per profile per message; false when nothing changed.
    QCoro::Task<bool> messageReactionUpsert(QString eventId, QString convoId, QString profileId, QString emoji,
        std::optional<QString> actorName, std::optional<QString> actorAvatarPath);
    QCoro::Task<std::optional<DbRow>> messageReactionGetForProfile(QString eventId, QString profileId);
    QCoro::Task<void> messageReactionDelete(QString eventId, QString profileId);

    // ---- Queries ----

    QCoro::Task<std::optional<DbRow>> eventGet(QString eventId);
    QCoro::Task<DbRows> eventsByPayloadEventId(QString convoId, QString payloadEventId);
    // A page of history, newest first, before the cursor when one is given
    // (see the class comment).
    QCoro::Task<DbRows> listEvents(QString convoId, int limit, std::optional<int64_t> beforeCreatedAtMs = std::nullopt,
        std::optional<QString> beforeEventId = std::nullopt);
    // The same page with only the columns the timeline shows, as typed rows
    // (see EventPage): the history screens' reader.
    QCoro::Task<EventPage> listEventPage(QString convoId, int limit,
        std::optional<int64_t> beforeCreatedAtMs = std::nullopt, std::optional<QString> beforeEventId = std::nullopt);
    // The newest 5,000 rows, oldest first, as typed rows with the columns a
    // page shows except the scheduled time. Read on the store thread: a
    // window this large would hold up the caller's thread.
    QCoro::Task<EventPage> listNewestEventsChronological(QString convoId);
    QCoro::Task<DbRows> listRoomSystemEvents(QString convoId);
    QCoro::Task<QStringList> eventIdsInConvo(QString convoId, QStringList eventIds);
    QCoro::Task<QSet<QString>> listDisappearedPayloadIds(QString convoId);
    QCoro::Task<DbRows> listDisappearingMediaEvents();
    QCoro::Task<std::optional<int64_t>> earliestOwnEventAtMsForConvoAfter(
        int64_t afterMs, QString convoId, QString senderDeviceId);
    QCoro::Task<std::optional<int64_t>> latestOwnEventAtMsForConvo(QString convoId, QString senderDeviceId);
    QCoro::Task<int64_t> countEvents();
    QCoro::Task<std::optional<int64_t>> countEventsOrNull();
    QCoro::Task<int64_t> countEventsAtOrAfter(QString convoId, int64_t atMs);
    // The creation time of the n-th event strictly after the time (oldest
    // first), or none.
    QCoro::Task<std::optional<int64_t>> createdAtOfNthNewer(int64_t afterMs, QString convoId, int64_t n);
    QCoro::Task<void> updateEventEnvelope(EventEnvelope envelope);
    QCoro::Task<void> updateEventLocalCiphertext(QString eventId, std::optional<QString> localCiphertextB64);
    // Takes the message off the schedule; raises the conversation's state
    // change when a row changed.
    QCoro::Task<void> eventSetScheduledAt(QString eventId);

    // ---- Read marking and disappearing messages ----

    QCoro::Task<DbRows> listUnreadIncomingForConvo(
        QString convoId, QStringList ownDeviceIds, int limit, QString thisDeviceId);
    QCoro::Task<std::optional<UnreadIncoming>> latestUnreadIncomingForConvo(
        QString convoId, QStringList ownDeviceIds, QString thisDeviceId);
    // Sets the read time of unread listed events (any type), then arms their
    // expiry.
    QCoro::Task<void> markEventsReadByIds(QStringList eventIds, int64_t readAtMs);
    QCoro::Task<int64_t> readThroughAnchorMs(QString convoId, QStringList ownDeviceIds, QString thisDeviceId);
    QCoro::Task<int64_t> markIncomingReadThrough(
        QString convoId, QStringList ownDeviceIds, int64_t readAtMs, QString thisDeviceId, int64_t throughMs);
    QCoro::Task<int64_t> armDisappearingExpiryForEvents(QStringList eventIds);
    QCoro::Task<int64_t> armDisappearingExpiryForConvo(QString convoId);
    QCoro::Task<std::optional<int64_t>> nextDisappearingExpiryMs();
    QCoro::Task<DbRows> listExpiredEvents(int limit, int64_t nowMs);
    // Never fails towards the caller.
    QCoro::Task<void> recordDisappearedPayloads(std::vector<DisappearedPayload> items, int64_t atMs);
    QCoro::Task<void> pruneDisappearedPayloads(int64_t beforeMs);

    // ---- On the caller's transaction ----

    // Deletes the listed events with their outbox rows and reactions, 500 ids
    // per statement.
    static void deleteEventRows(Txn& txn, const std::vector<QString>& eventIds);

private:
    QCoro::Task<void> _removeConvoEvents(const char* name, QString convoId, int64_t atMs, bool inclusive);
};

} // namespace quorvell
