#pragma once

// The conversations service of one account: the conversation list (built
// from the store in one pass of batched reads, reused for a short time and
// dropped by changes), history paging over the stored events, read marking
// (read times, "read" receipts, the read position for the own other devices)
// and the plain text of stored events for previews and search.

#include "conversations/chat_search.h"
#include "conversations/conversation_list_cache.h"
#include "conversations/conversation_records.h"
#include "core/async.h"
#include "models/e2e_payload_v1.h"
#include "session/controller_timer.h"
#include "session/session_service.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>

namespace quorvell {

class AppDb;
class ContentCryptoProvider;
class ConversationsHost;
class RuntimeContext;
struct Change;

struct ConversationListState {
    std::optional<QList<Conversation>> cache;
    int64_t cacheAtMs = 0;
    std::optional<SharedTask<QList<Conversation>>> inFlight;
    QList<Conversation> lastConversations;
    QList<Conversation> conversationsWithTopics;
    int64_t lastMaintenanceAtMs = 0;
};

struct ReadMarkState {
    std::map<QString, SharedTask<void>> inFlight;
    // conversation -> bound (-1: no bound)
    QHash<QString, int64_t> pending;
    // Edited payload ids per conversation, oldest cached first.
    QHash<QString, QSet<QString>> editedCache;
    QStringList editedCacheOrder;
};

class ConversationsService : public QObject, public SessionService {
    Q_OBJECT
public:
    // The topics the service raises: "conversation:<id>" for that
    // conversation's messages or their states, "conversations" for the list.
    static constexpr const char* kConversationChange = "conversation";
    static constexpr const char* kConversationsChange = "conversations";

    ConversationsService(RuntimeContext& ctx, ConversationsHost& host);
    ~ConversationsService() override;

    const char* serviceName() const override { return "conversations"; }
    // Stopping cancels the list cache's delayed drop.
    void stop() override;

    // One change event of the runtime's hub: drops the list, paced.
    void onChanges(const QList<Change>& changes);
    // The store changed a message state of the conversation: its preview's
    // epoch moves on.
    void bumpConvoPreviewEpochForState(const QString& convoId);
    int64_t convoPreviewEpoch(const QString& convoId) const;

    // ---- The conversation list (conversations_service.cpp) ----
    QCoro::Task<QList<Conversation>> listConversations();
    bool isSavedMessagesConvo(const QString& convoId) const;
    std::optional<Conversation> cachedConversation(const QString& convoId) const;
    std::optional<Conversation> conversationIncludingTopics(const QString& convoId) const;
    const QList<Conversation>& lastConversations() const { return _convoList.lastConversations; }
    const ConversationListCache& listCache() const { return _listCache; }

    // ---- History paging (conversations_history.cpp) ----
    QCoro::Task<QList<ChatEvent>> loadEvents(QString convoId, bool applyRetention = true,
        std::optional<int64_t> atOrBeforeMs = std::nullopt, int limit = 200);
    QCoro::Task<QList<ChatEvent>> loadEventsAll(QString convoId);
    QCoro::Task<QList<ChatEvent>> loadOlderEvents(QString convoId, int64_t cursorMs, QString cursorEventId);
    QCoro::Task<int64_t> chatEventsNewerCount(int64_t afterMs, QString convoId);
    QCoro::Task<std::optional<int64_t>> chatNewerBoundMs(int64_t afterMs, QString convoId, int64_t n);
    QCoro::Task<std::optional<int64_t>> chatEventCreatedAtMs(QString convoId, QString messageId);
    QCoro::Task<std::optional<int64_t>> chatEventWindowNeeded(QString convoId, QString messageId);
    QCoro::Task<bool> chatEventExists(QString convoId, QString messageId);
    QCoro::Task<std::optional<ChatEvent>> chatEventForPayloadId(QString convoId, QString payloadEventId);

    // ---- Read marking (conversations_read.cpp) ----
    QCoro::Task<void> markChatRead(QString convoId, std::optional<int64_t> upToCreatedAtMs = std::nullopt);
    QCoro::Task<int64_t> unreadCountForConvo(QString convoId);
    QCoro::Task<QList<UnreadRowRef>> unreadIncomingForConvo(QString convoId);
    // Sends the read positions parked by the background fetch to the own
    // other devices (the return to the foreground); the leading underscore
    // is the name the session's other families know it by.
    QCoro::Task<void> _flushParkedReadWatermarks();

    // ---- Stored events' text (conversations_stored_events.cpp) ----
    // The one-line text of a stored event; "…" when there is none.
    QCoro::Task<QString> decryptPlainAsync(ChatEvent event);
    QCoro::Task<E2eEventPtr> payloadEventForChatEvent(ChatEvent event);
    QCoro::Task<QSet<QString>> editedPayloadIds(QString convoId);
    // The edited ids of a conversation as the edit marker just stored them.
    void noteEditedPayloadIds(const QString& convoId, const QSet<QString>& ids);

    // ---- Conversation state (conversations_state.cpp) ----
    // The official channel is never archived, pinned in the list or muted.
    static constexpr const char* kOfficialConvoId = "quorvell:official";
    struct ChatMute {
        bool mentionsOnly = false;
        int64_t untilMs = 0;
        bool operator==(const ChatMute&) const = default;
    };
    // Each writes the row (also when nothing changes), mirrors the flag to
    // the own devices without waiting and raises the conversation's change.
    QCoro::Task<void> setChatArchived(QString convoId, bool archived);
    QCoro::Task<void> setChatPinned(QString convoId, bool pinned);
    QCoro::Task<void> setChatMuted(QString convoId, bool muted);
    // Until -1: without end; a later time: until then; 0 unmutes. Not
    // mirrored.
    QCoro::Task<void> setChatMute(QString convoId, bool mentionsOnly, int64_t untilMs);
    // The stored flag; its end time is not consulted.
    QCoro::Task<bool> isChatMuted(QString convoId);
    QCoro::Task<ChatMute> getChatMute(QString convoId);

    // ---- Retention and auto-delete (conversations_retention.cpp) ----
    // A local retention period per conversation: older events leave this
    // device. Mirrored to the own devices, never sent to the peer.
    QCoro::Task<std::optional<int64_t>> getChatAutoDeleteSeconds(QString convoId);
    QCoro::Task<void> setChatAutoDeleteSeconds(std::optional<int64_t> seconds, QString convoId);
    // The conversation screen's sweep; failures are swallowed.
    QCoro::Task<void> applyConversationRetention(QString convoId);
    // One conversation (by its storage id); store failures reach the caller.
    QCoro::Task<void> _applyAutoDeleteRetentionForConvo(QString convoId);
    // Conversation maintenance's pass over the list; each id once.
    QCoro::Task<void> _applyRetentionForConvoRows(DbRows rows);
    static constexpr int kRetentionListLimit = 100'000;

    // ---- Disappearing messages (conversations_disappearing.cpp) ----
    // Arms the one wake of the sweep for the earliest expiry (between 1 s
    // and 300 s from now); without blocking the caller.
    void _kickDisappearingSweep();
    // Deletes expired events, at most 20 batches of 500; one sweep at a
    // time. Returns how many were deleted.
    QCoro::Task<int> runDisappearingSweep();
    bool disappearWakeArmed() const { return _disappearWake.isActive(); }
    // How far ahead the pending wake was set.
    int64_t disappearWakeDelayMs() const { return _disappearWakeDelayMs; }

    // ---- In-chat search (conversations_search.cpp) ----
    // Every occurrence of the query in the newest `scanLimit` events, at
    // most `limit`, oldest first; decryption runs on a worker and its texts
    // are cached across searches. `isCancelled` is asked before each event;
    // a cancelled search answers nothing.
    QCoro::Task<QList<ChatSearchHit>> searchChatMatches(
        QString convoId, std::function<bool()> isCancelled, QString query, int scanLimit, int limit = 1000);
    const ChatSearchTextCache& searchPlainTextCache() const { return _searchPlainTextCache; }

private:
    void _raiseChange(const char* what, const QString& id = QString());
    void _mirrorConvoState(
        const QString& convoId, std::optional<bool> archived, std::optional<bool> muted, std::optional<bool> pinned);
    AppDb* _store() const;
    ContentCryptoProvider* _crypto() const;

    QCoro::Task<QList<Conversation>> _loadConversationsFromDb();
    QCoro::Task<QList<Conversation>> _loadAndFoldConversations();
    QCoro::Task<void> _runConversationMaintenance();
    QStringList _ownDeviceIdsForUnreadQueries() const;

    QCoro::Task<QString> _canonicalChatConvoIdForLoad(QString convoId);

    QCoro::Task<void> _markChatReadLoop(QString convoId, int64_t bound);
    QCoro::Task<void> _markChatReadOnce(QString convoId, int64_t bound);
    QCoro::Task<void> _mirrorReadWatermarkToOwnDevices(QString convoId, int64_t upToMs);
    // Whether the position went out (parked in the background, or a failed
    // send: false).
    QCoro::Task<bool> _sendReadWatermarkToOwnDevices(QString convoId, int64_t upToMs);
    QCoro::Task<void> _parkReadWatermarkForOwnDevices(QString convoId, int64_t upToMs);

    QString _renderFirstEvent(const E2ePayloadV1& payload) const;

    RuntimeContext& _ctx;
    ConversationsHost& _host;
    ConversationListState _convoList;
    ReadMarkState _readMarks;
    ChatSearchTextCache _searchPlainTextCache;
    QCoro::Task<void> _armDisappearWake();
    ControllerTimer _disappearWake;
    bool _disappearSweepRunning = false;
    // While the server holds expiry back, expired rows stay: the wake backs
    // off instead of firing every second.
    int64_t _heldSweepDelayMs = 0;
    int64_t _disappearWakeDelayMs = 0;
    // Per conversation, how often the store changed a message state.
    QHash<QString, int64_t> _convoPreviewEpochs;
    // After the rows its drop clears.
    ConversationListCache _listCache;
};

} // namespace quorvell
