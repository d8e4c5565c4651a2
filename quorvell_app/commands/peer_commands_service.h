#pragma once

// The commands peers and the own devices send about messages that exist
// already: edits, reactions, clearing a chat's history, chat pins, typing,
// the QR introduction, and the own devices' mirrors of sent messages, read
// positions, receipts and reactions. Each kind is registered with the
// inbound router; who may send it is decided from the gathered facts before
// anything is applied. The sending side of edits, reactions, delete for
// everyone, clear history and pins lives here too.

#include "commands/chat_pins_logic.h"
#include "commands/peer_command_rules.h"
#include "commands/typing_state.h"
#include "core/json_fwd.h"
#include "inbound/inbound_command.h"
#include "messaging/content_commands.h"
#include "models/payload_events_v1.h"
#include "session/controller_timer.h"
#include "session/session_service.h"
#include "storage/app_db_delivery_records.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <deque>
#include <optional>
#include <vector>

namespace quorvell {

class ConversationsService;
class DeliveryService;
class InboundRouter;
class PeerCommandsHost;
class RuntimeContext;

// One delete-for-everyone command row as the screens hand it in.
struct DeleteForAllCommandRow {
    QString localState;
    QString senderDeviceId;
    QString text;
};

class PeerCommandsService : public QObject, public SessionService {
    Q_OBJECT
public:
    PeerCommandsService(RuntimeContext& ctx, PeerCommandsHost& host, InboundRouter& router, DeliveryService& delivery,
        ConversationsService& conversations);
    ~PeerCommandsService() override;

    const char* serviceName() const override { return "peer_commands"; }
    void startLocal() override;
    void stop() override;

    // The kinds this service applies.
    static const std::vector<InboundCommandKind>& handledKinds();
    QCoro::Task<void> handleCommand(InboundCommand command);

    // ---- Conversation timer ----
    QCoro::Task<void> _applyConvoTimerCommand(
        ConvoTimerCommand command, int64_t nowMs, bool own, QString senderProfileId);
    QCoro::Task<int64_t> _disappearSetAtMs(QString convoId);

    // ---- Clear history ----
    static QString _conversationHistoryClearCutoffPrefKey(const QString& convoId);
    std::optional<int64_t> _conversationHistoryClearCutoffMs(const QString& convoId) const;
    bool _shouldDropConversationEventByClearCutoff(const QString& convoId, int64_t createdAtMs) const;
    QCoro::Task<void> _applyConversationHistoryClear(QString convoId, int64_t cutoffMs);
    // Clears here and asks every other side to clear up to the same time.
    QCoro::Task<void> clearChatHistoryEverywhere(QString convoId, std::optional<QString> directPeerProfileId);

    // ---- Edits ----
    QCoro::Task<bool> _applyMessageEditLocal(QString convoId, std::vector<MsgMentionV1> mentions,
        QString payloadEventId, bool own, QString newText, std::optional<QString> editingSenderDeviceId,
        std::optional<QString> editingSenderProfileId);
    QCoro::Task<void> _markMessageEdited(QString convoId, QString payloadEventId);
    QCoro::Task<bool> editTextMessage(
        QString convoId, std::vector<MsgMentionV1> mentions, QString payloadEventId, QString newText);

    // ---- Reactions ----
    QCoro::Task<void> toggleMessageReaction(QString convoId, QString emoji, QString payloadEventId);
    QCoro::Task<void> broadcastReactionUpdate(QString convoId, QString emoji, QString payloadEventId, bool removed);

    // Reactions of a batch of messages with the name and picture to show,
    // newest change first; only messages with reactions appear. The result
    // also replaces what the cache holds for those ids.
    QCoro::Task<QHash<QString, QList<MessageReaction>>> loadMessageReactions(QStringList ids);
    QHash<QString, QList<MessageReaction>> cachedReactionsFor(const QStringList& ids) const;

    // ---- Delete for everyone ----
    QCoro::Task<QSet<QString>> authorizeDeleteForAll(QString convoId, std::vector<DeleteForAllCommandRow> commands);

    // ---- Chat pins (kept in the encrypted store: their previews are
    // message text) ----
    QCoro::Task<std::vector<PinnedRef>> loadChatPins(QString convoId);
    QCoro::Task<int64_t> chatPinsRevision(QString convoId);
    QCoro::Task<void> rememberChatPins(QString convoId, std::vector<PinnedRef> pins, int64_t revision);
    QCoro::Task<int64_t> broadcastChatPins(QString convoId, std::vector<PinnedRef> pins);
    QCoro::Task<void> _sendChatPinsCommand(QString storageKey, std::vector<PinnedRef> pins, int64_t revision);
    // Sends the stored pins again when the last send was partial, older or
    // went to other devices; when a chat is opened and after a reconnect.
    QCoro::Task<void> maybeResendChatPins(QString convoId);
    QCoro::Task<QString> _chatPinsRecipientsKey(QString convoId);
    QCoro::Task<bool> _adoptInboundChatPins(
        int64_t timeMs, PinSyncCommand command, QString convoId, bool isOwn = false, QString senderProfileId = {});
    QCoro::Task<void> dropLocalChatPinsBefore(QString convoId, int64_t cutoffMs);
    // The pins of messages that are gone (the disappearing sweep's call).
    QCoro::Task<void> dropLocalChatPinsFor(QString convoId, QSet<QString> payloadEventIds);
    // Moves pins written to the plain preferences by earlier builds into
    // the encrypted store.
    QCoro::Task<int> _migratePlainChatPins();

    // ---- Typing ----
    void _setConversationTyping(
        QString convoId, bool typing, int64_t expiresAtMs, bool notify, QString senderProfileId);
    // A message from the peer arrived: its typing ends.
    void clearConversationTyping(const QString& convoId);
    bool isConversationTyping(const QString& convoId);
    QStringList conversationTypingProfileIds(const QString& convoId);
    std::optional<QString> conversationTypingProfileId(const QString& convoId) const;
    QCoro::Task<void> sendTypingState(QString convoId, QString recipientProfileId, bool start, bool durable = false);
    bool typingSweepActive() const { return _typingSweep.isActive(); }

    // ---- QR pairing ----
    // A pairing this device started with the profile: its introduction is
    // honoured once, while pending, when it carries the nonce.
    QString beginQrPairing(const QString& profileId);
    void cancelQrPairing(const QString& profileId);

private:
    QCoro::Task<std::optional<QString>> _authenticatedCommandSenderProfileId(
        QString senderDeviceId, QString senderProfileId);
    QCoro::Task<void> _handleEdit(InboundCommand command);
    QCoro::Task<void> _handleReaction(InboundCommand command);
    QCoro::Task<void> _handleClearHistory(InboundCommand command);
    QCoro::Task<void> _handlePinSync(InboundCommand command);
    QCoro::Task<void> _handleTyping(InboundCommand command);
    QCoro::Task<void> _handleQrPairing(InboundCommand command);
    QCoro::Task<void> _handleSelfMirrorRead(InboundCommand command);
    QCoro::Task<void> _handleSelfMirrorReceipt(InboundCommand command);
    QCoro::Task<void> _handleSelfMirrorMsg(InboundCommand command);
    QCoro::Task<void> _handleSelfMirrorReaction(InboundCommand command);
    QCoro::Task<void> _handleSelfMirrorAtt(InboundCommand command);
    QCoro::Task<void> _handleSelfMirrorSticker(InboundCommand command);
    QCoro::Task<void> _handleSelfMirrorConvo(InboundCommand command);
    QCoro::Task<void> _handleSelfMirrorFolder(InboundCommand command);
    QCoro::Task<void> _handleConvoTimer(InboundCommand command);
    QCoro::Task<bool> _selfMirrorPayloadAlreadyApplied(QString convoId, QString payloadEventId);
    // Stores one mirrored own message unless it is there already; the
    // direct chat is made and touched.
    QCoro::Task<bool> _insertMirroredRow(QString convoId, QString rowId, QString type, QString device,
        E2eEventPtr event, QString payloadEventId, int64_t createdAtMs, std::optional<int64_t> exp);
    void _rejected(
        const char* area, const CommandAuthorization& result, const InboundCommand& command, const QString& convo);
    void _parkIfDeferrable(const CommandAuthorization& result, const InboundCommand& command, const QString& roomId);
    void _changed(const QString& convoId);
    void _refreshTypingSweepTimer();
    int64_t _now() const;

    RuntimeContext& _ctx;
    PeerCommandsHost& _host;
    InboundRouter& _router;
    DeliveryService& _delivery;
    ConversationsService& _conversations;
    bool _stopped = false;
    bool _registered = false;

    TypingState _typing;
    ControllerTimer _typingSweep;

    // Conversation, sender device and target joined by "|": targets a
    // delete command was found to own.
    QHash<QString, bool> _deleteAuthorized;
    std::deque<QString> _deleteAuthorizedOrder;

    struct PendingQrPairing {
        QString nonce;
        int64_t expiresAtMs = 0;
    };
    QHash<QString, PendingQrPairing> _qrPairings;
    QHash<QString, QList<MessageReaction>> _messageReactionsCache;
    QSet<QString> _pinsResendInFlight;
};

} // namespace quorvell
